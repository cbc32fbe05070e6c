// Test doubles for the Conn interfaces: a scripted connection that records
// what was done to it, and a wrapper that forwards to an inner connection.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "netio/conn.h"

namespace netio::testing {

// Reads hand out the scripted chunks in order, then the end of the stream.
class FakeConn : public Conn {
 public:
  explicit FakeConn(std::vector<std::string> chunks = {}) : chunks_(std::move(chunks)) {}

  base::Result<size_t> Read(void* buf, size_t len) override {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(ErrClosed);
    if (next_ == chunks_.size()) return 0;
    std::string& c = chunks_[next_];
    size_t n = std::min(len, c.size());
    c.copy(static_cast<char*>(buf), n);
    c.erase(0, n);
    if (c.empty()) ++next_;
    return n;
  }
  base::Result<size_t> Write(const void* buf, size_t len) override {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(ErrClosed);
    written_.append(static_cast<const char*>(buf), len);
    return len;
  }
  using Conn::Write;
  base::Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(ErrClosed);
    closed_ = true;
    return {};
  }
  Addr LocalAddr() const override { return {"tcp", "10.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "10.0.0.2:2"}; }
  base::Status SetDeadline(base::SteadyTime) override { return {}; }
  base::Status SetReadDeadline(base::SteadyTime) override { return {}; }
  base::Status SetWriteDeadline(base::SteadyTime) override { return {}; }

  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 protected:
  std::mutex mu_;
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  std::string written_;
  bool closed_ = false;
};

// A FakeConn that can end its sending direction and be aborted.
class FakeHalfConn : public FakeConn, public HalfCloser, public Abortable {
 public:
  base::Status CloseWrite() override {
    std::lock_guard lk(mu_);
    ++close_writes_;
    return {};
  }
  void Abort(const base::Error& why) override {
    std::lock_guard lk(mu_);
    aborted_ = why;
    closed_ = true;
  }
  int close_writes() {
    std::lock_guard lk(mu_);
    return close_writes_;
  }
  base::Error aborted() {
    std::lock_guard lk(mu_);
    return aborted_;
  }

 private:
  int close_writes_ = 0;
  base::Error aborted_;
};

// Forwards everything to an inner connection and offers Unwrap; with
// half_close set it also offers its own CloseWrite (counted, not forwarded).
class Wrapper : public Conn, public Unwrapper {
 public:
  explicit Wrapper(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(void* buf, size_t len) override { return inner_->Read(buf, len); }
  base::Result<size_t> Write(const void* buf, size_t len) override {
    return inner_->Write(buf, len);
  }
  using Conn::Write;
  base::Status Close() override {
    closed_ = true;
    return inner_ ? inner_->Close() : base::Status();
  }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Status SetDeadline(base::SteadyTime t) override { return inner_->SetDeadline(t); }
  base::Status SetReadDeadline(base::SteadyTime t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<Conn> Unwrap() const override { return inner_; }

  bool closed() const { return closed_; }

 private:
  std::shared_ptr<Conn> inner_;
  bool closed_ = false;
};

class HalfClosingWrapper : public Wrapper, public HalfCloser {
 public:
  using Wrapper::Wrapper;
  base::Status CloseWrite() override {
    ++close_writes;
    return {};
  }
  int close_writes = 0;
};

}  // namespace netio::testing
