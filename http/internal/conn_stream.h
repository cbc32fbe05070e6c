// A netio::Conn as a Beast synchronous stream (SyncReadStream and
// SyncWriteStream), for the parser and the websocket stream. Private to the
// http module; include it only from .cc files.
//
// Conn errors are kept as base::Error (err()) and reported to Beast as one
// error code, so callers get back the connection's own error (ErrTimeout,
// ErrClosed, a context's error) rather than a generic one.
#pragma once

#include <utility>  // before Asio: GCC 12 in C++23 mode

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <mutex>

#include "netio/conn.h"

namespace http::internal {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// The error code that stands for "the Conn failed; see err()".
inline error_code ConnFailed() {
  return asio::error::make_error_code(asio::error::connection_aborted);
}

class ConnStream {
 public:
  using executor_type = asio::io_context::executor_type;

  explicit ConnStream(netio::Conn* conn) : conn_(conn) {}

  // Beast's stream types want an executor even when only used
  // synchronously; this one is never run.
  executor_type get_executor() {
    static asio::io_context never_run;
    return never_run.get_executor();
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      auto n = conn_->Read(b.data(), b.size());
      if (!n) {
        err_ = n.error();
        ec = ConnFailed();
        return 0;
      }
      if (*n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      return *n;
    }
    return 0;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes the whole sequence, under the write lock when one is set, so a
  // frame written by one call is never split by another thread's write.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    std::unique_lock<std::recursive_mutex> lk;
    if (write_mu_) lk = std::unique_lock(*write_mu_);
    size_t total = 0;
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      auto n = conn_->Write(b.data(), b.size());
      if (!n) {
        err_ = n.error();
        ec = ConnFailed();
        return total;
      }
      total += b.size();
    }
    return total;
  }

  netio::Conn* conn() const { return conn_; }
  const base::Error& err() const { return err_; }
  void set_write_mutex(std::recursive_mutex* mu) { write_mu_ = mu; }

 private:
  netio::Conn* conn_;
  base::Error err_;
  std::recursive_mutex* write_mu_ = nullptr;
};

// The websocket stream's closing of its transport: the connection itself is
// closed by its owner, so nothing is done here.
inline void teardown(boost::beast::role_type, ConnStream&, error_code& ec) { ec = {}; }

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, ConnStream&, TeardownHandler&& handler) {
  std::forward<TeardownHandler>(handler)(error_code{});
}

}  // namespace http::internal
