// Private to http: one connection served over HTTP/2 (h2_conn.cc), the
// ResponseWriter and Body of its streams. Server::Conn runs it when the
// TLS session agreed on "h2".
//
// Threads: the connection's thread reads frames and feeds them to the
// nghttp2 session; each request stream runs its handler on a thread of its
// own. One lock (mu_) guards the session and every stream's state; frames
// go out through Pump, which one thread at a time runs under write_mu_ so
// that the bytes leave in the order the session made them, never with mu_
// held across a write.
#pragma once

#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "http/internal/server_conn.h"
#include "http/server.h"

namespace http {

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  explicit H2Conn(Server::Conn& c);
  ~H2Conn();
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  // Serves the connection until it ends; every stream's handler has
  // returned by then. The caller closes the connection afterwards.
  void Run();
  // Graceful end (from any thread): GOAWAY, no new streams, and the
  // connection closes once the running ones are done.
  void GoAway();

  struct Stream;

 private:
  friend class H2Response;
  friend class H2Body;

  // nghttp2's callbacks; user_data is the H2Conn. They run under mu_.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user_data);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user_data);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                           void* user_data);
  static ssize_t ReadData(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  // Sends what the session has to send (any thread, mu_ not held).
  void Pump();
  // With mu_ held: a request's head is complete; answer it or start its
  // handler (after the frames at hand are processed).
  void HeadDone(const std::shared_ptr<Stream>& s);
  void StartHandlers();  // with mu_ held
  void RunStream(std::shared_ptr<Stream> s);
  // With mu_ held: an answer the server makes itself (400, 431, 500).
  void SubmitPlain(Stream& s, int status, std::string_view text);
  bool SubmitResponse(Stream& s, int status, const Header& h, bool body);
  // With mu_ held: after streams start or end, the connection's state in
  // the server's table and its read deadline (head, idle or none).
  void UpdateBusy();
  bool Busy() const;  // with mu_ held
  void Cancels();     // runs the cancels collected under mu_, without it
  void CloseGracefully();

  Server::Conn& c_;
  Server* srv_;
  const ServerConfig& cfg_;
  base::Duration head_limit_;
  base::SteadyTime head_deadline_;

  std::mutex write_mu_;  // one writer of frames at a time (Pump)
  mutable std::mutex mu_;
  std::condition_variable cv_;  // stream state changed (body data, room, reset, end)
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;  // open in the session
  std::vector<std::shared_ptr<Stream>> to_start_;
  std::vector<base::CancelFunc> cancels_;
  size_t handlers_ = 0;  // handler threads started and not yet done
  bool want_send_ = false;
  bool got_headers_ = false;  // a first request head arrived
  bool going_away_ = false;
  bool busy_ = false;
  bool dead_ = false;  // the connection failed or ended: nothing more is sent
  base::TaskGroup threads_;
};

}  // namespace http
