// Private to http: one connection served by Server (Server::Conn), shared by
// the files of the server: server.cc (accept and shutdown), server_conn.cc
// (the request loop), background_read.cc (noticing a client that goes away),
// response_writer.cc and request_body.cc (the handler's two sides).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "http/internal/deadline.h"
#include "http/internal/wire.h"
#include "http/server.h"
#include "netio/conn.h"
#include "netio/tls.h"

namespace http {

class H2Conn;

// The limit on reading a head: the header time-out or the read time-out,
// whichever is shorter of those set (on HTTP/2: the handshake, the preface
// and the first request head).
base::Duration HeadLimit(const ServerConfig& cfg);

// One served connection: its reader and writer, the background read that
// notices a client going away while its handler runs, and the request loop.
class Server::Conn : public std::enable_shared_from_this<Server::Conn> {
 public:
  Conn(Server* srv, std::shared_ptr<netio::Conn> raw, base::Context ctx, base::CancelFunc cancel)
      : srv_(srv),
        raw_(std::move(raw)),
        deadlines_(srv->clock_, raw_.get()),
        reader_(raw_.get()),
        writer_(raw_.get()),
        remote_(raw_->RemoteAddr().String()),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {
    writer_.SetWriteHooks([this] { ArmWrite(); }, [this] { DisarmWrite(); });
  }

  ~Conn() { StopBackgroundThread(); }

  void Run();

  // Closes the connection from another thread (Shutdown, Close). The
  // connection goes before the context ends: a handler woken by the cancel
  // would otherwise have its answer written out before the close.
  void Cut() {
    (void)raw_->Close();
    cancel_();
  }
  // Ends the connection as Shutdown and keep-alives off want it: HTTP/1.1
  // is cut (only idle ones are asked to), HTTP/2 sends GOAWAY and closes
  // once its running streams are done.
  void Retire();
  // The connection speaks HTTP/2.
  bool IsH2();

 private:
  friend class ServerResponse;
  friend class ServerBody;
  friend class H2Conn;
  friend class H2Response;
  friend class H2Body;

  // Runs the TLS handshake of a netio::ListenTLS connection (under the head
  // time-out); false when it failed.
  bool Handshake();
  bool ServeOne(bool first);
  void WriteRaw(std::string_view bytes) {
    (void)writer_.Write(bytes);
    (void)writer_.Flush();
  }
  void CloseGracefully();
  // The server's clock: every deadline below is a point of it.
  base::SteadyTime Now() const { return srv_->clock_.Now(); }
  // Sets the write deadline for the write about to start: the response's
  // own deadline, or the stall limit from now when that comes first; and
  // back to the response's once the write is done, so that the stall limit
  // covers only a write that blocks.
  void ArmWrite();
  void DisarmWrite() { deadlines_.SetWrite(response_deadline_); }

  // Background read: one byte read while a handler runs, so that the
  // request's context ends as soon as the client goes away.
  void StartBackgroundRead(base::CancelFunc on_gone);
  void AbortBackgroundRead();
  void StopBackgroundThread();
  void BackgroundLoop();

  Server* srv_;
  std::shared_ptr<netio::Conn> raw_;
  internal::ClockDeadlines deadlines_;  // raw_'s deadlines, on the server's clock
  wire::Reader reader_;
  wire::Writer writer_;
  std::string remote_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool hijacked_ = false;
  // The current response's write_timeout deadline (kNoDeadline: none).
  base::SteadyTime response_deadline_ = netio::kNoDeadline;

  std::mutex bg_mu_;  // guards the bg_ fields; never held across a read
  std::condition_variable bg_cv_;
  std::thread bg_thread_;
  bool bg_want_ = false;    // a read is asked for
  bool bg_active_ = false;  // a read is asked for or running
  bool bg_aborting_ = false;
  bool bg_exit_ = false;
  bool bg_gone_ = false;  // the client went away (EOF or error)
  std::string bg_stash_;
  base::CancelFunc bg_on_gone_;

  std::mutex h2_mu_;            // guards h2_
  std::shared_ptr<H2Conn> h2_;  // while the connection speaks HTTP/2
};

}  // namespace http
