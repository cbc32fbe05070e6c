// Errors as values.
//
// An Error carries its text, the errors it wraps (one for Wrap, several for
// Join), and optionally a typed payload. It is a cheap handle: copies share
// one immutable record, so a sentinel keeps its identity through copies and
// base::Is compares sentinels by that identity. A default-constructed Error
// is "no error" (false in a boolean test), like a nil error.
//
//   inline const base::Error ErrNotFound = base::NewSentinel("not found");
//   return std::unexpected(base::Wrap(err, "github: read network.json"));
//   if (base::Is(err, ErrNotFound)) ...
//   if (auto* h = base::As<HostedError>(err)) ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  explicit Error(std::string text);

  // The error's whole text ("" for no error).
  const std::string& text() const;
  // Same as text(), for code written in the Go spelling.
  const std::string& Text() const { return text(); }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // Errors this one wraps, in order (empty for a leaf).
  const std::vector<Error>& causes() const;

  // Identity comparison: two handles of the same record.
  bool SameAs(const Error& other) const { return rep_ && rep_ == other.rep_; }

  // Low-level constructors; prefer Wrap, Wrapf, Join and WithPayload.
  static Error Make(std::string text, std::vector<Error> causes);
  template <class T>
  static Error MakeTyped(std::string text, T payload, std::vector<Error> causes = {});

  // The payload, when it is of type T (this record only, not the chain).
  template <class T>
  const T* payload() const;

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  std::shared_ptr<const Rep> rep_;
};

// A sentinel: an error compared by identity. Define each once, as an inline
// constant of the module that owns it.
inline Error NewSentinel(std::string text) { return Error(std::move(text)); }

// A new error from a format string: base::Errorf("engine: bad port {}", p).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps cause under a prefix: the text is "<prefix>: <cause text>".
Error Wrap(const Error& cause, std::string_view prefix);

// Wraps cause with a text written in full by the caller, who usually puts the
// cause's text in it: base::Wrapf(err, "{}: a device cannot revoke itself", err).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Make(fmt::format(f, std::forward<Args>(args)...), {cause});
}

// Wraps several causes under one text (Go's fmt.Errorf with several %w).
Error WrapAll(std::vector<Error> causes, std::string text);

// Joins errors into one, skipping "no error" entries; the text is the parts'
// texts one per line in order. No error when every entry is "no error"; a
// single error is returned as itself.
Error Join(std::vector<Error> errs);

// True when err or any error it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

// An error carrying a typed payload, found again with As<T>.
template <class T>
Error WithPayload(std::string text, T payload) {
  return Error::MakeTyped<T>(std::move(text), std::move(payload));
}
template <class T>
Error WithPayload(std::string text, T payload, const Error& cause) {
  return Error::MakeTyped<T>(std::move(text), std::move(payload), {cause});
}

// The first payload of type T found in err's chain (depth first), or null.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.payload<T>()) return p;
  for (const Error& c : err.causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// Results: a value or an error.
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// A failed result from a format string: return base::Failf("engine: {}", x);
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The error of a result, or "no error".
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// --- template definitions ---

template <class T>
Error Error::MakeTyped(std::string text, T payload, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->causes = std::move(causes);
  rep->payload = std::make_shared<const T>(std::move(payload));
  rep->payload_type = &typeid(T);
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

template <class T>
const T* Error::payload() const {
  if (!rep_ || !rep_->payload_type || *rep_->payload_type != typeid(T)) return nullptr;
  return static_cast<const T*>(rep_->payload.get());
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text()) : "<nil>", ctx);
  }
};
