// The HTTP/1.1 server: one thread per connection, over any netio::Listener.
// On a TLS listener of netio::ListenTLS it runs each connection's handshake
// under the head time-out and speaks HTTP/2 where the client and the
// listener's ALPN agreed on "h2", with the same handlers: each stream is one
// request, its handler on a thread of its own.
//
// Every door of the daemon (the front doors, the control socket, the LAN
// door, the stamped ingress) runs one of these. A Server serves one or more
// listeners (Serve blocks on its caller's thread); each accepted connection
// gets a thread of the server's own, joined by Shutdown or Close.
//
// A request's Context (req.ctx) carries the server (ServerValue) and
// whatever the base and connection hooks added; it ends when the client
// goes away (its end of the connection closes while the handler runs), when
// the handler returns, or when the server closes hard.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "http/message.h"
#include "netio/conn.h"

namespace http {

// "http: Server closed": Serve's result after Shutdown or Close.
inline const base::Error ErrServerClosed = base::NewSentinel("http: Server closed");
// "http: connection has been hijacked".
inline const base::Error ErrHijacked = base::NewSentinel("http: connection has been hijacked");
// "http: wrote more than the declared Content-Length".
inline const base::Error ErrContentLength =
    base::NewSentinel("http: wrote more than the declared Content-Length");
// "http: Hijack is not possible on HTTP/2": an HTTP/2 stream shares its
// connection with others, so a handler cannot take it over.
inline const base::Error ErrNotOnHTTP2 =
    base::NewSentinel("http: Hijack is not possible on HTTP/2");
// "http: request method or response status code does not allow body".
inline const base::Error ErrBodyNotAllowed =
    base::NewSentinel("http: request method or response status code does not allow body");

// What Hijack hands back: the connection, now the caller's to close, and
// the bytes the server had already read from it past the request head (the
// start of what the client sent next).
struct Hijacked {
  std::shared_ptr<netio::Conn> conn;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response's header; changes after WriteHeader have no effect.
  virtual http::Header& Header() = 0;
  // Sends the status line and header (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending the head first (status 200) if not yet sent.
  virtual base::Result<size_t> Write(const void* buf, size_t len) = 0;
  base::Result<size_t> Write(std::string_view s) { return Write(s.data(), s.size()); }
  // Sends what is buffered to the client now. Without a Content-Length the
  // body is then sent chunked.
  virtual base::Status Flush() = 0;
  // Takes the connection over; the server no longer reads, writes or closes
  // it. Fails once the head has been written, and always on HTTP/2
  // (ErrNotOnHTTP2).
  virtual base::Result<Hijacked> Hijack() = 0;
  // Marks the response as broken: the connection is closed without ending
  // the body properly, so the client sees an error, not a short answer.
  virtual void Abort() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A reference to the serving server, found in every request's context.
class Server;
struct ServerValue {
  Server* server;
};

// The server's defaults for the limits a peer could otherwise stretch for
// ever (a head sent a byte at a time, a reader that stops reading, a
// connection kept open between requests, connections by the thousand).
// They fit a daemon's doors: a head arrives in one or two segments, so ten
// seconds is far beyond any honest client; an answer of any length keeps
// flowing, so only a write that makes no progress for thirty seconds ends
// it; clients' pools drop idle connections after 90 s, so the server waits
// a little longer.
inline constexpr base::Duration kDefaultReadHeaderTimeout = base::seconds(10);
inline constexpr base::Duration kDefaultWriteStallTimeout = base::seconds(30);
inline constexpr base::Duration kDefaultIdleTimeout = base::minutes(2);
inline constexpr size_t kDefaultMaxConns = 256;
// Streams one HTTP/2 connection may have open at once (each runs its
// handler on a thread of its own).
inline constexpr uint32_t kDefaultMaxConcurrentStreams = 32;

struct ServerConfig {
  Handler handler;
  // Limit on reading a request head, counted from its first byte (from the
  // accept for a connection's first request). 0: the read timeout, or none.
  base::Duration read_header_timeout = kDefaultReadHeaderTimeout;
  // Limit on reading a whole request, head and body (0: none). The head's
  // limit is the shorter of the two.
  base::Duration read_timeout{0};
  // Limit on writing a whole response, from the end of its request head
  // (0: none). A streamed answer (events, a long download) would be cut by
  // it, which is why the default is none and the stall limit below holds.
  base::Duration write_timeout{0};
  // Limit on one write to the connection: a client that stops reading for
  // this long fails the write and the connection is closed (0: none).
  base::Duration write_stall_timeout = kDefaultWriteStallTimeout;
  // How long a kept-alive connection may wait for its next request (0: the
  // read timeout, or none).
  base::Duration idle_timeout = kDefaultIdleTimeout;
  // Connections served at once, counted from the accept until their thread
  // ends (a connection taken over by Hijack counts while its handler runs
  // on that thread). A connection beyond it is closed as soon as it is
  // accepted, without a thread or an answer (0: no cap).
  size_t max_conns = kDefaultMaxConns;
  // HTTP/2 (on a TLS connection that agreed on "h2", netio::ListenTLS):
  // streams open at once on one connection, announced to the client and
  // enforced (a stream beyond it is refused). Handlers of streams the client
  // has reset count until they return.
  uint32_t max_concurrent_streams = kDefaultMaxConcurrentStreams;
  // Largest request head accepted; a larger one is answered 431 (on HTTP/2
  // the header list size, announced in SETTINGS).
  uint32_t max_header_bytes = 1 << 20;
  // Most fields a request head may carry; more are answered 431.
  uint32_t max_header_fields = kDefaultMaxHeaderFields;
  // Largest request body; reading past it fails with ErrBodyTooLarge
  // (-1: no cap).
  int64_t max_body_bytes = -1;
  // A connection that has sent nothing yet counts as idle for Shutdown once
  // it is this old.
  base::Duration new_conn_grace = base::seconds(5);
  // The base context of every request served from a listener (default:
  // the background context).
  std::function<base::Context(netio::Listener&)> base_context;
  // Adjusts the context of one accepted connection.
  std::function<base::Context(const base::Context&, const std::shared_ptr<netio::Conn>&)>
      conn_context;
  // Logs accept errors, refused connections and failed handlers (default:
  // nothing).
  std::function<void(std::string)> error_log;
  // Thread names for connections (cut to 15 bytes).
  std::string thread_name = "http-conn";
  // Runs every time-out, the idle and grace periods, the accept back-off
  // and the Date header.
  base::Clock* clock = nullptr;  // SystemClock() when null
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();  // Close, then joins every connection thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections from l on the calling thread and serves each on a
  // thread of its own. Returns ErrServerClosed after Shutdown or Close, or
  // the listener's error otherwise.
  base::Status Serve(std::shared_ptr<netio::Listener> l);

  // Graceful stop: closes the listeners, closes idle connections, and waits
  // for in-flight requests to finish. On ctx's end it returns ctx's error
  // with the remaining connections still open (Close cuts them).
  base::Status Shutdown(const base::Context& ctx);
  // Hard stop: closes the listeners and every connection now and ends every
  // request's context. Connections taken over by Hijack are their new
  // owners' to close. The threads finish on their own; the destructor joins
  // them (a handler still running on a taken-over connection holds it up).
  base::Status Close();

  // Off: connections close after their current response and idle ones are
  // closed at once. On by default.
  void SetKeepAlivesEnabled(bool on);
  bool KeepAlivesEnabled() const { return keep_alives_.load(); }

  // The base-context hook (set before Serve).
  void SetBaseContext(std::function<base::Context(netio::Listener&)> fn);
  std::function<base::Context(netio::Listener&)> BaseContext() const;

  // Registers a hook run once Shutdown begins (before it waits).
  void RegisterOnShutdown(std::function<void()> fn);

  // Connections being served (not hijacked, not yet closed).
  size_t ConnCount();
  // Connections whose thread has not ended yet: what max_conns caps.
  size_t ConnThreads();

  class Conn;  // one served connection (internal/server_conn.h)

 private:
  friend class Conn;
  friend class H2Conn;
  friend class H2Response;
  friend class ServerResponse;
  friend class ServerBody;
  enum class State { kNew, kActive, kIdle, kHijacked, kClosed };
  struct Tracked {
    std::shared_ptr<Conn> conn;
    State state;
    base::SteadyTime since;
  };

  bool ShuttingDown() const { return shutting_down_.load(); }
  void SetState(Conn* c, State s);
  // A connection's thread ends: it leaves the table (unless taken over,
  // which left it already) and the count of threads.
  void Forget(Conn* c);
  // Counts an accepted connection in, or closes it when max_conns are
  // served already; false when it was closed.
  bool Admit(const std::shared_ptr<netio::Conn>& raw);
  // Closes idle connections; true when none is left at all.
  bool CloseIdle();
  void Log(std::string line);
  base::Status CloseListeners();

  ServerConfig config_;
  base::Clock& clock_;
  std::atomic<bool> keep_alives_{true};
  std::atomic<bool> shutting_down_{false};

  mutable std::mutex mu_;  // guards the fields below; never held across I/O
  std::condition_variable changed_;
  std::set<std::shared_ptr<netio::Listener>> listeners_;
  std::map<Conn*, Tracked> conns_;
  size_t conn_threads_ = 0;  // admitted connections whose thread has not ended
  bool refusing_ = false;    // at the cap since the last refusal was logged
  std::vector<std::function<void()>> on_shutdown_;
  base::Context closed_ctx_;  // ends at Close: every request's context ends with it
  base::CancelFunc close_cancel_;

  base::TaskGroup threads_;  // one per connection
};

}  // namespace http
