// Stream connections and listeners, whatever carries them.
//
// Kernel TCP and Unix sockets, overlay TCP connections of the user-space
// stack, TLS sessions and the wrappers around them (counting, LAN, chain)
// all implement Conn, so every HTTP user and bridge treats them alike.
//
// Threads: one thread may read while another writes and a third closes.
// Close (or Abort) from any thread wakes blocked Read, Write and Accept
// calls, which then fail; the descriptor or stack endpoint is released only
// once no call is inside it, so closing never races a reused descriptor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace netio {

// "use of closed network connection": the connection or listener was closed
// (locally). A receive loop that sees it ends quietly.
inline const base::Error ErrClosed = base::NewSentinel("use of closed network connection");
// "i/o timeout": a read or write deadline passed.
inline const base::Error ErrTimeout = base::NewSentinel("i/o timeout");

// A network address as text, with the network it belongs to: "tcp" with
// "100.83.0.2:443", "unix" with a path, "udp" with "[::1]:51820".
struct Addr {
  std::string network;
  std::string text;

  const std::string& String() const { return text; }
  bool empty() const { return text.empty(); }
  bool operator==(const Addr&) const = default;
};

// No deadline (the zero time point).
inline constexpr base::SteadyTime kNoDeadline{};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to len bytes (len > 0); returns how many, 0 at the end of the
  // stream. Blocks until data, the end, an error, a deadline or Close.
  virtual base::Result<size_t> Read(void* buf, size_t len) = 0;
  // Writes all len bytes, or fails.
  virtual base::Result<size_t> Write(const void* buf, size_t len) = 0;
  // Closes both directions and releases the connection; later calls fail
  // with ErrClosed. A second Close fails with ErrClosed and changes nothing.
  virtual base::Status Close() = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // Steady-clock deadlines for later and blocked calls; kNoDeadline clears.
  // A call past its deadline fails with ErrTimeout.
  virtual base::Status SetDeadline(base::SteadyTime t) = 0;
  virtual base::Status SetReadDeadline(base::SteadyTime t) = 0;
  virtual base::Status SetWriteDeadline(base::SteadyTime t) = 0;

  base::Result<size_t> Write(std::string_view s) { return Write(s.data(), s.size()); }
};

// A connection that can end its sending direction while still reading.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual base::Status CloseWrite() = 0;
};

// A connection that wraps another (counting, LAN, chain, TLS wrappers).
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual std::shared_ptr<Conn> Unwrap() const = 0;
};

// A connection that can be ended with a reason: every blocked and later call
// fails with that error rather than ErrClosed. Kernel and overlay
// connections offer it; CloseWhenDone uses it to report the context's error.
class Abortable {
 public:
  virtual ~Abortable() = default;
  virtual void Abort(const base::Error& why) = 0;
};

// A connection wrapping another that passes every call through; wrappers
// (counting, flow stamping, LAN) derive from it and override what they add.
// It half-closes down the chain and unwraps to the inner connection.
class WrappedConn : public Conn, public HalfCloser, public Unwrapper {
 public:
  explicit WrappedConn(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(void* buf, size_t len) override { return inner_->Read(buf, len); }
  base::Result<size_t> Write(const void* buf, size_t len) override {
    return inner_->Write(buf, len);
  }
  using Conn::Write;
  base::Status Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Status SetDeadline(base::SteadyTime t) override { return inner_->SetDeadline(t); }
  base::Status SetReadDeadline(base::SteadyTime t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  base::Status CloseWrite() override;
  std::shared_ptr<Conn> Unwrap() const override { return inner_; }

 protected:
  const std::shared_ptr<Conn>& inner() const { return inner_; }

 private:
  std::shared_ptr<Conn> inner_;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; fails with ErrClosed once closed.
  virtual base::Result<std::shared_ptr<Conn>> Accept() = 0;
  // Stops listening and wakes a blocked Accept.
  virtual base::Status Close() = 0;
  virtual Addr LocalAddr() const = 0;
};

// Half-closes the first connection down the Unwrap chain that can; when none
// can, closes the outermost connection fully and returns that result.
base::Status HalfClose(const std::shared_ptr<Conn>& c);

// The innermost connection of an Unwrap chain (c itself when it wraps none).
std::shared_ptr<Conn> Underlying(const std::shared_ptr<Conn>& c);

// Ends c when ctx ends: Abort with the context's error where the innermost
// connection offers it, else Close. Keep the registration for as long as the
// guard should hold; dropping it removes the guard.
[[nodiscard]] base::Context::Registration CloseWhenDone(const base::Context& ctx,
                                                        std::shared_ptr<Conn> c);

// Reads exactly len bytes; an early end of stream fails with ErrUnexpectedEOF.
inline const base::Error ErrUnexpectedEOF = base::NewSentinel("unexpected EOF");
base::Status ReadFull(Conn& c, void* buf, size_t len);

}  // namespace netio
