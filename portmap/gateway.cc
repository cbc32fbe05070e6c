// The default IPv4 gateway, read from the kernel's routing table with a
// netlink route dump (the Linux form of a routing-socket dump). A netlink
// socket belongs to the network namespace of the thread that opens it, so
// the answer is the calling thread's.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "portmap/protocols.h"

namespace portmap {

namespace {

base::Error unreadable(std::string_view why) {
  return base::Wrapf(ErrUnavailable, "{}: routing table unreadable: {}", ErrUnavailable, why);
}

base::Error noDefaultRoute() {
  return base::Wrapf(ErrUnavailable, "{}: no default route", ErrUnavailable);
}

// A default IPv4 route's gateway, when this route message is one.
std::optional<base::IPAddr> defaultVia(const nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return {};
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return {};
  int len = static_cast<int>(RTM_PAYLOAD(h));
  std::optional<base::IPAddr> via;
  bool zero_dst = true;
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    const auto* data = static_cast<const uint8_t*>(RTA_DATA(a));
    if (a->rta_type == RTA_DST) {
      zero_dst = RTA_PAYLOAD(a) == 4 && std::memcmp(data, "\0\0\0\0", 4) == 0;
    } else if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
      via = base::IPAddr::V4(data[0], data[1], data[2], data[3]);
    }
  }
  if (!zero_dst) return {};
  return via;
}

}  // namespace

base::Result<base::IPAddr> gatewayInRouteDump(std::span<const uint8_t> dump) {
  const auto* h = reinterpret_cast<const nlmsghdr*>(dump.data());
  size_t left = dump.size();
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_DONE) break;
    if (auto via = defaultVia(h)) return *via;
  }
  return base::Fail(noDefaultRoute());
}

base::Result<base::IPAddr> defaultGateway() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Fail(unreadable(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{2, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr h;
    rtmsg rt;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0)
    return base::Fail(unreadable(std::strerror(errno)));

  // The dump comes in several datagrams; the answer is the first default
  // route in the table's order, so reading stops there or at the end.
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(unreadable(std::strerror(errno)));
    }
    size_t left = static_cast<size_t>(n);
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return base::Fail(noDefaultRoute());
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return base::Fail(unreadable(std::strerror(-e->error)));
      }
      if (auto via = defaultVia(h)) return *via;
    }
    if (n == 0) return base::Fail(noDefaultRoute());
  }
}

}  // namespace portmap
