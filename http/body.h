// Message bodies: readers that a request or response carries.
//
// A body is read until Read returns 0 (end of body) or an error, and closed
// once by whoever holds it last. The body of a protocol upgrade (status 101
// in a client's response) is a ReadWriteBody: the connection itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// "http: request body too large": a body read past its cap. A handler that
// sees it (base::Is) answers 413.
inline const base::Error ErrBodyTooLarge = base::NewSentinel("http: request body too large");
// "http: response too large": a response head or body over the client's cap.
inline const base::Error ErrResponseTooLarge = base::NewSentinel("http: response too large");
// "http: invalid Read on closed Body".
inline const base::Error ErrBodyReadAfterClose =
    base::NewSentinel("http: invalid Read on closed Body");

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to len bytes (len > 0); 0 at the end of the body.
  virtual base::Result<size_t> Read(void* buf, size_t len) = 0;
  // Releases the body; later reads fail. Safe to call more than once and
  // from another thread than a blocked Read, which it wakes.
  virtual base::Status Close() = 0;
};

// A body that can also be written: the connection of an upgraded exchange.
class ReadWriteBody : public Body {
 public:
  virtual base::Result<size_t> Write(const void* buf, size_t len) = 0;
  // Ends the writing direction while reading goes on.
  virtual base::Status CloseWrite() = 0;
};

// A body over bytes held in memory.
std::shared_ptr<Body> StringBody(std::string data);

// A body that, once closed (or dropped), also ends the context its exchange
// ran under, so a time-out or a lane's exchange context lasts as long as
// the body is read.
class CancelOnCloseBody : public Body {
 public:
  CancelOnCloseBody(std::shared_ptr<Body> inner, std::function<void()> cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~CancelOnCloseBody() override { cancel_(); }
  base::Result<size_t> Read(void* buf, size_t len) override { return inner_->Read(buf, len); }
  base::Status Close() override {
    auto st = inner_->Close();
    cancel_();
    return st;
  }

 private:
  std::shared_ptr<Body> inner_;
  std::function<void()> cancel_;
};

// Reads the whole body; with limit >= 0, fails with ErrBodyTooLarge once
// more than limit bytes arrive.
base::Result<std::string> ReadAll(Body& body, int64_t limit = -1);

// Wraps body so that reading more than n bytes fails with ErrBodyTooLarge
// (the bytes up to n are returned first).
std::shared_ptr<Body> MaxBytesBody(std::shared_ptr<Body> body, int64_t n);

// Copies src into a writer function until the end of src; returns the bytes
// copied. write returns an error status to stop.
template <class WriteFn>
base::Result<int64_t> CopyBody(Body& src, WriteFn&& write, size_t chunk = 32 * 1024);

// --- template definitions ---

template <class WriteFn>
base::Result<int64_t> CopyBody(Body& src, WriteFn&& write, size_t chunk) {
  std::string buf(chunk, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    base::Status st = write(std::string_view(buf.data(), *n));
    if (!st) return std::unexpected(st.error());
    total += static_cast<int64_t>(*n);
  }
}

}  // namespace http
