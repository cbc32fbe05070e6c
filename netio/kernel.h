// Kernel sockets: TCP, UDP and Unix-domain, with deadlines and cancellation.
//
// Every blocking call waits in poll() on the socket and an eventfd; Close,
// Abort and a dial's Context write the eventfd, so a blocked call wakes at
// once. The descriptor is closed only after the last call inside it leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/ip.h"
#include "netio/conn.h"

namespace netio {

// Dials "tcp", "tcp4", "tcp6" (address "host:port"; host an IP literal or a
// name resolved by the system) or "unix" (address a path). Ends early with
// the context's error when ctx ends.
//
// A name is resolved with getaddrinfo (ctx is looked at before and after,
// the lookup itself cannot be cut short) and its addresses are tried in
// order; the first failure is returned. Errors read
// "dial tcp 127.0.0.1:1: connect: connection refused".
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view network,
                                         std::string_view address);

struct ListenOptions {
  bool reuse_port = false;  // SO_REUSEPORT
  int backlog = 128;
};

// Listens on "tcp", "tcp4", "tcp6" ("host:port", port 0 picks one; an empty
// host is every address) or "unix" (a path; an existing socket file at the
// path is not removed: the caller decides).
//
// "tcp" with an empty or wildcard host listens on both families (one IPv6
// socket that also takes IPv4, printed "[::]:port"); "tcp6" is IPv6 only.
// TCP listeners set SO_REUSEADDR. A Unix listener's LocalAddr is its path;
// its Close leaves the socket file in place (the caller removes it). Errors
// read "listen tcp 127.0.0.1:80: bind: address already in use".
base::Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address,
                                               const ListenOptions& opts = {});

// The kernel TCP or Unix connection under the wrappers, when it is one.
class KernelConn;
KernelConn* AsKernel(Conn& c);

// The errno of the system call behind err, found down its cause chain, or 0:
// ErrnoOf(err) == EADDRINUSE after a failed Listen. The number rides on the
// error as an Errno payload (base::As<Errno>).
struct Errno {
  int value = 0;
};
int ErrnoOf(const base::Error& err);

namespace detail {
class SocketFD;
}

// A connected kernel stream socket (TCP or Unix-domain), made by Dial and by
// the listeners' Accept. Non-blocking underneath: every wait is a poll() that
// Close, Abort and deadline changes interrupt. TCP connections have
// TCP_NODELAY set. Error texts name the operation and both ends:
// "read tcp 127.0.0.1:5000->127.0.0.1:80: i/o timeout".
class KernelConn final : public Conn, public HalfCloser, public Abortable {
 public:
  // Takes ownership of a connected stream socket (made non-blocking here);
  // network is "tcp" or "unix" and names the connection in error texts.
  static base::Result<std::shared_ptr<KernelConn>> Adopt(int fd, std::string network);
  ~KernelConn() override;

  base::Result<size_t> Read(void* buf, size_t len) override;
  base::Result<size_t> Write(const void* buf, size_t len) override;
  using Conn::Write;
  base::Status Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  base::Status SetDeadline(base::SteadyTime t) override;
  base::Status SetReadDeadline(base::SteadyTime t) override;
  base::Status SetWriteDeadline(base::SteadyTime t) override;

  // shutdown(SHUT_WR): the peer reads the end of the stream; reading goes on.
  base::Status CloseWrite() override;
  // Ends the connection; blocked and later calls fail with why (wrapped
  // under the operation's text, so base::Is(err, why) holds).
  void Abort(const base::Error& why) override;

  bool IsUnix() const { return network_ == "unix"; }
  // TCP keepalive probes after period of idleness (zero turns them off).
  base::Status SetKeepAlive(base::Duration period);
  // The peer's user id (SO_PEERCRED), for Unix-domain connections.
  base::Result<uint32_t> PeerUID();
  // Runs fn with the descriptor, held open meanwhile (for socket options).
  // Fails with ErrClosed once the connection is closed. fn must not block or
  // close the descriptor.
  base::Status Control(const std::function<base::Status(int fd)>& fn);

 private:
  KernelConn(int fd, std::string network);
  base::Error Op(std::string_view op, const base::Error& cause) const;

  const std::string network_;  // as dialled: "tcp", "tcp4", "tcp6", "unix"
  const std::unique_ptr<detail::SocketFD> sock_;
  const Addr local_;
  const Addr remote_;
  std::atomic<bool> closed_{false};  // Close was called (Abort does not set it)
};

// The user id of the process at the other end of a Unix-domain connection
// (looked up under wrappers). The control socket checks who connects.
base::Result<uint32_t> PeerUID(Conn& c);

// A kernel UDP socket.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // Receives one datagram into buf (truncating what does not fit); blocks
  // until one arrives, a deadline passes or Close.
  virtual base::Result<std::pair<size_t, base::AddrPort>> ReadFrom(void* buf, size_t len) = 0;
  virtual base::Result<size_t> WriteTo(const void* buf, size_t len, const base::AddrPort& to) = 0;
  virtual base::Status Close() = 0;
  virtual base::AddrPort LocalAddr() const = 0;
  virtual base::Status SetReadDeadline(base::SteadyTime t) = 0;
  virtual base::Status SetWriteDeadline(base::SteadyTime t) = 0;
  // The descriptor, for socket options (marks, interface binding). Valid
  // until Close; never close it.
  virtual int fd() const = 0;
};

struct UDPOptions {
  bool reuse_port = false;
  bool reuse_addr = false;  // SO_REUSEADDR: share the port with other sockets that set it
  bool v6_only = false;     // for "udp6" sockets
};

// Binds "udp4" or "udp6" to "host:port" (an empty host is every address;
// port 0 picks one).
base::Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view network, std::string_view address,
                                                 const UDPOptions& opts = {});

}  // namespace netio
