// An in-memory connection pair and listener for unit tests of the HTTP
// layer: full duplex, half-close, deadlines (steady clock) and Close from
// any thread, as netio::Conn promises; and the peers that are hard to find
// on loopback: one whose bytes arrive a few at a time, one that stops
// reading.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "netio/conn.h"

namespace http::testing {

// One direction of a pipe.
class PipeBuffer;

class PipeConn : public netio::Conn, public netio::HalfCloser, public netio::Abortable {
 public:
  PipeConn(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out, std::string local,
           std::string remote);
  ~PipeConn() override;

  base::Result<size_t> Read(void* buf, size_t len) override;
  base::Result<size_t> Write(const void* buf, size_t len) override;
  using netio::Conn::Write;
  base::Status Close() override;
  base::Status CloseWrite() override;
  void Abort(const base::Error& why) override;
  netio::Addr LocalAddr() const override { return {"pipe", local_}; }
  netio::Addr RemoteAddr() const override { return {"pipe", remote_}; }
  base::Status SetDeadline(base::SteadyTime t) override;
  base::Status SetReadDeadline(base::SteadyTime t) override;
  base::Status SetWriteDeadline(base::SteadyTime t) override;

  bool closed() const;

  // Each later Read here returns at most n bytes (0: no limit), as from a
  // peer whose segments arrive split into pieces that small.
  void LimitReads(size_t n);
  // The other end's writes wait while n bytes written to this end are
  // unread (0: never), as a peer's do when this one stops reading.
  void LimitUnread(size_t n);
  // Blocks until the other end waits in Write for this end to read. False
  // after real_limit.
  bool AwaitPeerWriting(base::Duration real_limit = std::chrono::seconds(10));

  // Blocks until the other end waits in Read with nothing left to read: it
  // has taken everything written here and wants more (a server parked on an
  // idle connection, or on the rest of a head). False after real_limit.
  bool AwaitPeerReading(base::Duration real_limit = std::chrono::seconds(10));

 private:
  std::shared_ptr<PipeBuffer> in_, out_;
  std::string local_, remote_;
};

// A connected pair: what one writes the other reads.
std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe(
    std::string a = "10.0.0.1:1111", std::string b = "10.0.0.2:2222");

// A listener whose Dial makes a pipe and queues its server end for Accept.
class PipeListener : public netio::Listener {
 public:
  base::Result<std::shared_ptr<netio::Conn>> Accept() override;
  base::Status Close() override;
  netio::Addr LocalAddr() const override { return {"pipe", "pipe:80"}; }

  // The client end of a new connection (fails once closed).
  base::Result<std::shared_ptr<netio::Conn>> Dial(std::string client_addr = "10.0.0.9:4000");
  // The server ends of later connections read at most n bytes a Read.
  void LimitServerReads(size_t n);

 private:
  std::mutex mu_;
  size_t server_reads_ = 0;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<netio::Conn>> pending_;
  bool closed_ = false;
};

}  // namespace http::testing
