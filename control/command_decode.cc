// Strict decoding of command bodies, the error answers and the request
// checks shared by the command routes.
#include <limits>
#include <utility>

#include "accounts/errors.h"
#include "base/text.h"
#include "control/command_api.h"
#include "control/internal/commands.h"
#include "hosted/errors.h"
#include "http/body.h"
#include "store/store.h"

namespace control {

// base::Is looks through the whole chain, so a wrapped sentinel still picks its status and an
// operation may add context to it. The tests run in order, so an error that carries both
// ErrForbidden and store::ErrNotFound answers 403.
int CommandStatus(const base::Error& err) {
  if (base::Is(err, ErrAlreadyEnrolled) || base::Is(err, ErrNotEnrolled))
    return http::kStatusConflict;
  if (base::Is(err, ErrForbidden)) return http::kStatusForbidden;
  if (base::Is(err, store::ErrNotFound)) return http::kStatusNotFound;
  return http::kStatusInternalServerError;
}

// Takes the message by value and edits that copy in place, one secret at a time in the order
// given.
std::string Redact(std::string message, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // find on an empty string matches at every position, so an empty secret would fill the message
    // with markers.
    if (secret.empty()) continue;
    // The search resumes behind the marker just written. Otherwise a secret such as "red" would be
    // found again inside "[redacted]" and the loop would never end.
    for (size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + kRedacted.size())) {
      message.replace(at, secret.size(), kRedacted);
    }
  }
  return message;
}

// Works down by lane: the purpose first, since it applies to both lanes, then the github lane,
// then the hosted lane split by whether an account token is there. The first broken rule is the
// one reported.
base::Status ValidateEnroll(const EnrollRequest& req) {
  if (!req.Purpose.empty() && req.Purpose != kPurposePlace && req.Purpose != kPurposeAlwaysOn) {
    return base::Failf("{} is not a purpose: a network is {} or {}", base::Quote(req.Purpose),
                       base::Quote(kPurposePlace), base::Quote(kPurposeAlwaysOn));
  }
  // An absent control_plane means the github lane, so a body with just a token passes. Hosted keys
  // are refused here rather than ignored.
  if (req.ControlPlane.empty() || req.ControlPlane == kControlPlaneGitHub) {
    if (req.Token.empty()) return base::Failf("a token is required");
    if (!req.WorkerURL.empty() || !req.NetworkID.empty() || !req.Invite.empty() ||
        !req.AccountToken.empty() || !req.GroupID.empty()) {
      return base::Failf(
          "worker_url, network_id, invite, account_token and group_id belong to the hosted lane");
    }
    return base::Ok();
  }
  if (req.ControlPlane != kControlPlaneHosted) {
    return base::Failf("{} is not a control plane this daemon knows",
                       base::Quote(req.ControlPlane));
  }
  if (!req.Token.empty()) return base::Failf("a token belongs to the github lane");
  // Must come before the branch without an account token, which does not look at group_id and
  // would let it through.
  if (!req.GroupID.empty() && req.AccountToken.empty()) {
    return base::Failf(
        "a group's network is joined with the account's sign-in: group_id needs account_token");
  }
  // Without an account token, network_id and invite go together: both or neither pass, one alone
  // is refused with a message about the other.
  if (req.AccountToken.empty()) {
    if (!req.NetworkID.empty()) {
      if (req.Invite.empty()) return base::Failf("joining a network needs an invite");
      return base::Ok();
    }
    if (!req.Invite.empty())
      return base::Failf("an invite names its network: network_id is required");
    return base::Ok();
  }
  // The account token is known to be set here, so either of the two joining keys is one too many.
  if (!req.NetworkID.empty() || !req.Invite.empty()) {
    return base::Failf(
        "an account names its own network: network_id and invite do not travel with "
        "account_token");
  }
  return base::Ok();
}

// Only checks: the trimmed view is local, so the caller's name keeps its outer spaces and a user
// of it must trim again.
base::Status ValidateRename(std::string_view device_id, std::string_view name,
                            std::string_view /*account_token*/) {
  if (device_id.empty()) return base::Failf("a device_id is required");
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return base::Failf("a name is required");
  // Counts bytes, not characters: 33 letters of two UTF-8 bytes each make 66 and are refused,
  // while 64 ASCII letters pass.
  if (trimmed.size() > kMaxDeviceNameLen)
    return base::Failf("a name is at most {} bytes", kMaxDeviceNameLen);
  // The unsigned type matters: where char is signed, bytes of 128 and up would be negative, fall
  // under 32 and refuse every non-ASCII name.
  for (unsigned char c : trimmed) {
    if (c < 32 || c == 127) return base::Failf("a name cannot contain control characters");
  }
  return base::Ok();
}

}  // namespace control

namespace control::internal {
namespace {

// JSON has one number type but the library has several, so signed, unsigned and floating values
// all reach the default.
const char* KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Names the kind of the value and never the value itself, which may be a token sent under the
// right key in the wrong shape.
base::Error WrongKind(const std::string& key, const Json& v, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into the field {} of type {}", KindOf(v),
                      base::Quote(key), want);
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the JSON value that starts at `from` ends, as far as its brackets
// and strings tell; the text's end when it does not end. Only a guess for
// the parser, which then has the last word.
size_t ValueEnd(std::string_view text, size_t from) {
  const char first = text[from];
  // Brackets inside strings do not count: for {"a":"}"} from 0, the inner brace is skipped and the
  // result is 9, one past the last brace.
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = from; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          // Steps over the escaped character, so that \" does not end the string.
          ++i;
        } else if (c == '"') {
          in_string = false;
          // At depth 0 the string is itself the whole value, not a key or member of one.
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Does not check that the bracket kinds match; [} counts as closed here and the parser
        // refuses it.
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  size_t i = from;
  // A bare word or number ends at space or punctuation: null, ends before the comma, which
  // DecodeBody then reports as a second document.
  while (i < text.size() && !IsJSONSpace(text[i]) &&
         std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

// The parser's failure without any of the body's bytes in it (a body may
// hold a secret that is not known yet).
base::Error SyntaxError(const Json::parse_error& e, size_t offset, size_t end) {
  // The library counts bytes from 1 and counts the end of input as one more read. For {"a": of 5
  // bytes it reports 6, which is past the end, so the text was cut short. For {x} it reports 2,
  // given as the zero-based byte 1.
  if (offset + e.byte > end) return base::Errorf("unexpected EOF");
  return base::Errorf("json: invalid JSON at byte {}", offset + (e.byte > 0 ? e.byte - 1 : 0));
}

}  // namespace

// Keeps the raw pointer inside the setter, so the target must outlive the last Fill. Returns the
// object itself for chaining.
Fields& Fields::Text(std::string key, std::string* out) {
  fields_.push_back({key, [key, out](const Json& v) -> base::Status {
                       if (!v.is_string()) return base::Fail(WrongKind(key, v, "text"));
                       *out = v.get<std::string>();
                       return base::Ok();
                     }});
  return *this;
}

Fields& Fields::Bool(std::string key, bool* out) {
  fields_.push_back({key, [key, out](const Json& v) -> base::Status {
                       if (!v.is_boolean()) return base::Fail(WrongKind(key, v, "boolean"));
                       *out = v.get<bool>();
                       return base::Ok();
                     }});
  return *this;
}

// The target stays empty when the key is absent or null, which lets a route tell "not said" from
// false.
Fields& Fields::OptionalBool(std::string key, std::optional<bool>* out) {
  fields_.push_back({key, [key, out](const Json& v) -> base::Status {
                       if (!v.is_boolean()) return base::Fail(WrongKind(key, v, "boolean"));
                       *out = v.get<bool>();
                       return base::Ok();
                     }});
  return *this;
}

// Takes whole numbers only; 2.0 is a floating value to the library and is refused.
Fields& Fields::Int(std::string key, int* out) {
  fields_.push_back(
      {key, [key, out](const Json& v) -> base::Status {
         bool fits = false;
         if (v.is_number_integer()) {
           const int64_t n = v.get<int64_t>();
           fits = n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
         } else if (v.is_number_unsigned()) {
           fits = v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max());
         }
         if (!fits) return base::Fail(WrongKind(key, v, "integer"));
         *out = static_cast<int>(v.get<int64_t>());
         return base::Ok();
       }});
  return *this;
}

// Stops at the first bad member, so targets set before it keep their new values. After a failure
// the record may be half filled.
base::Status Fields::Fill(const Json& object) const {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Field* field = nullptr;
    for (const Field& f : fields_) {
      if (f.key == it.key()) field = &f;
    }
    // Tested before the null check, so an unknown key is refused even when its value is null.
    if (!field) return base::Failf("json: unknown field {}", base::Quote(it.key()));
    // A null counts as an absent key: the target keeps what it held.
    if (it->is_null()) continue;
    if (auto st = field->set(*it); !st) return st;
  }
  return base::Ok();
}

// Reads, bounds, parses, fills, then looks for trailing text. A late failure can leave the record
// filled and raw set, so callers gather secrets before they test the status.
base::Status DecodeBody(http::Request& r, const Fields& fields, bool empty_ok, Json* raw) {
  base::Result<std::string> body =
      r.body ? http::ReadAll(*r.body, kMaxCommandBody) : base::Result<std::string>(std::string());
  // Passed on as it is, so that WriteCommandError can still recognise http::ErrBodyTooLarge.
  if (!body) return base::Fail(body.error());
  const std::string_view text = *body;

  size_t start = 0;
  while (start < text.size() && IsJSONSpace(text[start])) ++start;
  if (start == text.size()) {
    if (empty_ok) return base::Ok();
    return base::Failf("the request has no body");
  }
  // Only the first value goes to the parser, so that text behind it gets its own message below
  // instead of a syntax error.
  const size_t end = ValueEnd(text, start);
  Json value;
  try {
    value = Json::parse(text.substr(start, end - start));
  } catch (const Json::parse_error& e) {
    return base::Fail(SyntaxError(e, start, end));
  } catch (const Json::exception&) {
    // Some failures carry no position, such as the out-of-range error for 1e999. The library's
    // text may quote the body, so only the value's start is given.
    return base::Failf("json: invalid JSON at byte {}", start);
  }
  // Set before Fill, so a body refused for its fields still gives up its secrets for redaction.
  if (raw) *raw = value;
  // A body of null passes like an empty object, even where empty_ok is false; required keys are
  // the route's own check.
  if (!value.is_null()) {
    if (!value.is_object()) {
      return base::Failf("json: cannot unmarshal {} into the request object", KindOf(value));
    }
    if (auto st = fields.Fill(value); !st) return st;
  }
  for (size_t i = end; i < text.size(); ++i) {
    if (!IsJSONSpace(text[i]))
      return base::Failf("the request carries more than one JSON document");
  }
  return base::Ok();
}

// When the body did not parse, raw is still null and nothing is returned. Values that are not
// strings are skipped.
std::vector<std::string> SecretsOf(const Json& raw, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  if (!raw.is_object()) return out;
  for (const std::string& key : keys) {
    auto it = raw.find(key);
    if (it != raw.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

void WriteCommandError(http::ResponseWriter& w, std::string_view what, int status,
                       const base::Error& err, const std::vector<std::string>& secrets) {
  // Overrides the caller's status: a body over the limit answers 413 although the routes pass 400
  // for a failed decode.
  if (base::Is(err, http::ErrBodyTooLarge)) status = http::kStatusRequestEntityTooLarge;
  std::string reason;
  // The hosted side's reason goes out as a separate argument, so it needs its own redaction.
  if (const auto* h = base::As<hosted::HostedError>(err)) reason = Redact(h->reason, secrets);
  WriteError(w, status, Redact(fmt::format("{}: {}", what, err.text()), secrets), reason);
}

// An operation without a payload answers 200 with an empty object, so a client can parse JSON
// either way.
void WriteCommandResult(http::ResponseWriter& w, std::string_view what, const base::Status& st,
                        const std::vector<std::string>& secrets) {
  if (!st) return WriteCommandError(w, what, CommandStatus(st.error()), st.error(), secrets);
  WriteJSON(w, http::kStatusOK, Json::object());
}

void WriteUnavailable(http::ResponseWriter& w, std::string_view what) {
  WriteError(w, http::kStatusServiceUnavailable,
             fmt::format("{}: the daemon is not ready to run commands", what));
}

// Parses only to check and returns the text as received, so key order, spacing and number forms
// are kept.
base::Result<std::string> ReadStatusDoc(http::Request& r) {
  base::Result<std::string> body =
      r.body ? http::ReadAll(*r.body, kMaxStatusDoc) : base::Result<std::string>(std::string());
  if (!body) return base::Fail(body.error());
  Json v;
  try {
    // The whole body goes to the parser, unlike in DecodeBody, so {} {} fails as a syntax error.
    v = Json::parse(*body);
  } catch (const Json::parse_error& e) {
    base::Error cause = SyntaxError(e, 0, body->size());
    return base::Fail(base::Wrapf(cause, "a status doc is one JSON object: {}", cause.text()));
  }
  // Null is refused here, while DecodeBody lets it pass as an empty request.
  if (v.is_null()) return base::Failf("a status doc is one JSON object");
  if (!v.is_object()) {
    return base::Failf("a status doc is one JSON object: json: cannot unmarshal {} into an object",
                       KindOf(v));
  }
  return std::move(*body);
}

}  // namespace control::internal
