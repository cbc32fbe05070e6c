// The command routes' machinery: strict decoding of a request body into a
// record, the error answer with its secrets redacted, and the answer of a
// daemon that cannot run commands yet. The group-file routes use it too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/internal/api.h"

namespace control::internal {

// The keys of a request record, each with where its value goes. A key the
// record lacks is refused; a JSON null leaves the field as it is.
class Fields {
 public:
  Fields& Text(std::string key, std::string* out);
  Fields& Bool(std::string key, bool* out);
  Fields& OptionalBool(std::string key, std::optional<bool>* out);
  Fields& Int(std::string key, int* out);

  base::Status Fill(const Json& object) const;

 private:
  struct Field {
    std::string key;
    std::function<base::Status(const Json&)> set;
  };
  std::vector<Field> fields_;
};

// Reads the body (at most kMaxCommandBody bytes; past it the error is
// http::ErrBodyTooLarge) and decodes exactly one JSON object into fields.
// A JSON null leaves the record as it is; an empty body does too when
// empty_ok, else fails "the request has no body". When raw is given it
// receives the first value whenever that parsed, even if filling failed, so
// that the caller can find the request's secrets.
base::Status DecodeBody(http::Request& r, const Fields& fields, bool empty_ok, Json* raw = nullptr);

// The string values of keys in a parsed body (empty when it is no object).
std::vector<std::string> SecretsOf(const Json& raw, const std::vector<std::string>& keys);

// The error answer: 413 when the body was too large, else status, with
// "error" = "<what>: <error>" and the hosted service's reason, each with
// every secret redacted.
void WriteCommandError(http::ResponseWriter& w, std::string_view what, int status,
                       const base::Error& err, const std::vector<std::string>& secrets);
// 200 {} on success, else the error answer with CommandStatus.
void WriteCommandResult(http::ResponseWriter& w, std::string_view what, const base::Status& st,
                        const std::vector<std::string>& secrets);
// 503 "<what>: the daemon is not ready to run commands".
void WriteUnavailable(http::ResponseWriter& w, std::string_view what);

// The status document's bytes, at most kMaxStatusDoc, one JSON object.
base::Result<std::string> ReadStatusDoc(http::Request& r);

// The command routes, in their order.
void RegisterCommands(Routes& routes, const std::shared_ptr<const Api>& api);

}  // namespace control::internal
