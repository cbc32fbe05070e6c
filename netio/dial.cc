// Dial: connecting kernel TCP and Unix-domain sockets, cut short by a Context.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "netio/errors.h"
#include "netio/kernel.h"
#include "netio/sockaddr.h"
#include "netio/socket_fd.h"

namespace netio {

using detail::Dir;
using detail::OpError;
using detail::SockAddr;
using detail::SysError;

namespace {

// Connects one socket to addr; the context's end aborts the wait.
base::Result<std::shared_ptr<Conn>> ConnectOne(const base::Context& ctx, const detail::Network& net,
                                               const SockAddr& addr, const std::string& text) {
  auto fail = [&](const base::Error& cause) {
    return std::unexpected(OpError("dial", net.name, "", text, cause));
  };
  int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(SysError("socket", errno));

  detail::SocketFD sock(fd);
  // Declared after sock: destroyed first, and its Reset waits out a running
  // callback, so the callback never sees sock gone.
  base::Context::Registration reg = ctx.OnDone([&] { sock.Shut(ctx.Err()); });
  {
    // The use ends with this block, before Release takes the descriptor out of sock. No deadline
    // is checked, as only the context limits a dial.
    auto use = sock.Enter(Dir::kWrite, /*check_deadline=*/false);
    if (!use) return fail(use.error());
    int rc = ::connect(use->fd(), addr.sa(), addr.len);
    // A non-blocking connect normally returns EINPROGRESS. After EINTR the attempt goes on in the
    // kernel as well, so both cases wait for the outcome instead of calling connect again.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return fail(SysError("connect", errno));
    while (rc != 0) {
      if (auto w = sock.Wait(*use, Dir::kWrite); !w) return fail(w.error());
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // SO_ERROR gives the result of a failed attempt, but it is 0 also while the attempt is still
      // under way, so 0 alone does not prove a connection.
      if (getsockopt(use->fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr == EINPROGRESS || soerr == EALREADY || soerr == EINTR) continue;
      if (soerr != 0) return fail(SysError("connect", soerr));
      sockaddr_storage peer;
      socklen_t plen = sizeof peer;
      // Only a connected socket has a peer, so success here settles the connect.
      if (getpeername(use->fd(), reinterpret_cast<sockaddr*>(&peer), &plen) == 0) break;
      if (errno != ENOTCONN) return fail(SysError("getpeername", errno));
      // Woken before the connection finished: wait again.
    }
  }
  // Taken off before Release, so that a late end of the context cannot shut a descriptor already
  // handed on.
  reg.Reset();
  int owned = sock.Release();
  if (owned < 0) return fail(sock.ShutReason());  // the context ended as the connect finished
  // Adopt closes the descriptor itself when it fails, so nothing is left to close here.
  auto conn = KernelConn::Adopt(owned, net.name);
  if (!conn) return fail(conn.error());
  return std::shared_ptr<Conn>(std::move(*conn));
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view network,
                                         std::string_view address) {
  auto net = detail::ParseStreamNetwork(network);
  if (!net) return std::unexpected(OpError("dial", network, "", "", net.error()));
  if (base::Error e = ctx.Err()) return std::unexpected(OpError("dial", network, "", address, e));

  if (net->IsUnix()) {
    auto addr = detail::UnixSockAddr(address);
    if (!addr) return std::unexpected(OpError("dial", network, "", address, addr.error()));
    return ConnectOne(ctx, *net, *addr, std::string(address));
  }

  auto hp = detail::SplitAddress(address);
  if (!hp) return std::unexpected(OpError("dial", network, "", "", hp.error()));
  auto addrs = detail::Resolve(ctx, net->family, hp->first, hp->second, /*passive=*/false);
  if (!addrs) return std::unexpected(OpError("dial", network, "", "", addrs.error()));

  base::Error first;
  for (const SockAddr& a : *addrs) {
    auto c = ConnectOne(ctx, *net, a, detail::SockAddrText(a));
    if (c) return c;
    if (!first) first = c.error();
    // With the context over, further addresses would fail as well.
    if (ctx.Done()) break;
  }
  return std::unexpected(first);
}

}  // namespace netio
