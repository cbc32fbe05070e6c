// The multicast-DNS socket on Linux: ip_mreqn names interfaces by index
// for the join and for the outgoing interface. The outgoing interface's
// own IPv4 address is named too, so that the source of what we send is
// that address also where the system would pick none (a loopback-only
// host would send from 0.0.0.0).
#include "lansd/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lansd/constants.h"

namespace lansd {
namespace {

// err is a parameter so that each caller reads errno before the string work here can change it.
// The first letter is lowered, when ASCII, so that the text reads on inside a longer chain:
// ENODEV's "No such device" becomes "setsockopt: no such device".
base::Error Sys(std::string_view call, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return base::Errorf("{}: {}", call, text);
}

base::Status SetInt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return base::Fail(Sys("setsockopt", errno));
  return base::Ok();
}

in_addr InAddr(const base::IPAddr& ip) {
  in_addr a{};
  const auto b = ip.Unmap().bytes4();
  std::memcpy(&a, b.data(), 4);
  return a;
}

// The interface's first IPv4 address, or 0.0.0.0.
in_addr OwnAddress(const platform::Interface& ifi) {
  for (const auto& a : ifi.addrs) {
    if (a.Unmap().Is4()) return InAddr(a);
  }
  return in_addr{};
}

ip_mreqn Request(const platform::Interface& ifi, in_addr local) {
  ip_mreqn m{};
  m.imr_multiaddr = InAddr(kGroupAddress);
  m.imr_address = local;
  m.imr_ifindex = ifi.index;
  return m;
}

}  // namespace

bool hasIPv4(const platform::Interface& ifi) {
  for (const auto& a : ifi.addrs) {
    if (a.Is4() || a.Is4In6()) return true;
  }
  return false;
}

base::Result<std::vector<platform::Interface>> usableInterfaces(
    const std::optional<platform::Interface>& ifi) {
  if (ifi) return std::vector<platform::Interface>{*ifi};
  auto all = platform::Interfaces();
  if (!all) return base::Fail(base::Wrap(all.error(), "list this host's interfaces"));
  std::vector<platform::Interface> out;
  for (auto& i : *all) {
    if (i.up && i.multicast && hasIPv4(i)) out.push_back(std::move(i));
  }
  if (out.empty())
    return base::Failf("no interface on this host is up and carrying IPv4 multicast");
  return out;
}

Socket::Socket(std::shared_ptr<netio::UDPConn> conn, std::vector<platform::Interface> ifis)
    : conn_(std::move(conn)), ifis_(std::move(ifis)) {}

Socket::~Socket() { Close(); }

base::Result<std::unique_ptr<Socket>> Socket::open(const std::optional<platform::Interface>& ifi) {
  auto chosen = usableInterfaces(ifi);
  if (!chosen) return base::Fail(chosen.error());
  auto conn = netio::ListenUDP("udp4", fmt::format(":{}", kMdnsPort),
                               netio::UDPOptions{.reuse_port = true, .reuse_addr = true});
  if (!conn) return base::Fail(base::Wrap(conn.error(), "listen on the multicast DNS port"));
  // No Socket owns conn yet, so each failure after the listen closes it here before the error goes
  // back.
  auto fail = [&](const base::Error& e, std::string_view what) {
    (void)(*conn)->Close();
    return base::Fail(base::Wrap(e, what));
  };
  const int fd = (*conn)->fd();
  if (auto st = SetInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1); !st)
    return fail(st.error(), "ask for our own multicast back");
  if (auto st = SetInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, kMulticastTTL); !st)
    return fail(st.error(), "set the multicast time to live");
  std::vector<platform::Interface> joined;
  std::vector<base::Error> refusals;
  // A refusal on one interface is kept, not returned: with three chosen and one refusing, the
  // socket opens on the other two. Only joined interfaces reach ifis_, so send does not try one
  // that was refused.
  for (auto& i : *chosen) {
    const ip_mreqn m = Request(i, in_addr{});
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      const base::Error e = Sys("setsockopt", errno);
      refusals.push_back(base::Wrap(e, i.name));
      continue;
    }
    joined.push_back(std::move(i));
  }
  if (joined.empty())
    return fail(base::Join(std::move(refusals)),
                fmt::format("join {} on any interface", kGroupText));
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<Socket>(new Socket(std::move(*conn), std::move(joined)));
}

// IP_MULTICAST_IF is state of the socket, not of one datagram, so the lock covers each pair of
// setsockopt and write. Without it two sends could interleave and a message would leave by the
// wrong interface.
base::Status Socket::send(std::span<const uint8_t> msg) {
  std::lock_guard lock(send_mu_);
  std::vector<base::Error> failures;
  bool sent = false;
  for (const auto& i : ifis_) {
    // closed_ cannot change while the lock is held, so a closed socket gives one ErrClosed per
    // interface and its descriptor is not touched.
    if (closed_) {
      failures.push_back(base::Wrap(netio::ErrClosed, i.name));
      continue;
    }
    const ip_mreqn m = Request(i, OwnAddress(i));
    if (::setsockopt(conn_->fd(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) {
      failures.push_back(base::Wrap(Sys("setsockopt", errno), i.name));
      continue;
    }
    if (auto n = conn_->WriteTo(msg.data(), msg.size(), kGroup); !n) {
      failures.push_back(base::Wrap(n.error(), i.name));
      continue;
    }
    sent = true;
  }
  // One interface that took the message hides the failures of the others.
  if (sent) return base::Ok();
  return base::Fail(
      base::Wrap(base::Join(std::move(failures)), fmt::format("send to {}", kGroupText)));
}

// Takes no lock: a read blocked while holding send_mu_ would keep Close from getting in to wake
// it.
base::Result<Socket::Datagram> Socket::read(std::span<uint8_t> buf) {
  auto got = conn_->ReadFrom(buf.data(), buf.size());
  if (!got) return base::Fail(got.error());
  return Datagram{got->first, got->second.ip().Unmap()};
}

// Waits for a send under way. The flag makes a second call do nothing, so the destructor may
// follow an explicit Close.
void Socket::Close() {
  std::lock_guard lock(send_mu_);
  if (closed_) return;
  closed_ = true;
  (void)conn_->Close();
}

}  // namespace lansd
