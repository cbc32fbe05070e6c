// The kernel as the overlay's peer: a network namespace and a TUN device.
#include "netstack/tests/tun_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace netstack::testing {
namespace {

// Sets up the kernel's side of a connection and carries raw IP packets between its TUN device and
// an overlay interface. The device is made in the calling thread's network namespace, so that
// thread enters its new one first. Start configures the device, then two threads copy packets, one
// for each direction, until the destructor stops them. They share the interface, the device
// descriptor and the two atomic drop flags.
constexpr const char* kTunName = "ovtun0";

// Reads errno when called, so it has to run before any cleanup, such as close, that may overwrite
// it.
base::Error Errno(const std::string& what) {
  return base::Errorf("{}: {}", what, std::strerror(errno));
}

base::Status SetFlags(int sock, const char* name, short flags) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0)
    return base::Fail(Errno(fmt::format("get flags of {}", name)));
  // Adds to the flags just read, so those already set on the device stay set.
  ifr.ifr_flags = short(ifr.ifr_flags | flags);
  if (ioctl(sock, SIOCSIFFLAGS, &ifr) < 0)
    return base::Fail(Errno(fmt::format("set flags of {}", name)));
  return base::Ok();
}

sockaddr_in V4(const base::IPAddr& a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  auto b = a.bytes4();
  std::memcpy(&sin.sin_addr, b.data(), 4);
  return sin;
}

}  // namespace

base::Status EnterNetworkNamespace() {
  if (geteuid() != 0) return base::Failf("needs root for a network namespace and a TUN device");
  if (unshare(CLONE_NEWNET) < 0) return base::Fail(Errno("unshare(CLONE_NEWNET)"));
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(Errno("socket"));
  auto st = SetFlags(s, "lo", IFF_UP);
  close(s);
  return st;
}

base::Result<std::unique_ptr<TunPeer>> TunPeer::Start(std::shared_ptr<Interface> iface,
                                                      base::IPAddr kernel_addr, int prefix_len) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open /dev/net/tun"));
  ifreq ifr{};
  // IFF_NO_PI leaves out the extra header, so each read or write is one bare IP packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = Errno("TUNSETIFF");
    close(fd);
    return base::Fail(e);
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto configure = [&]() -> base::Status {
    ifreq r{};
    std::strncpy(r.ifr_name, kTunName, IFNAMSIZ - 1);
    sockaddr_in a = V4(kernel_addr);
    // The address, netmask and MTU share one union in ifreq, so each is filled in just before its
    // own ioctl.
    std::memcpy(&r.ifr_addr, &a, sizeof a);
    if (ioctl(s, SIOCSIFADDR, &r) < 0) return base::Fail(Errno("set the TUN address"));
    // A prefix of 24 shifts by 8 and gives 255.255.255.0. Prefix 0 is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    uint32_t mask = prefix_len == 0 ? 0 : htonl(~uint32_t{0} << (32 - prefix_len));
    sockaddr_in m{};
    m.sin_family = AF_INET;
    m.sin_addr.s_addr = mask;
    std::memcpy(&r.ifr_netmask, &m, sizeof m);
    if (ioctl(s, SIOCSIFNETMASK, &r) < 0) return base::Fail(Errno("set the TUN netmask"));
    r.ifr_mtu = kOverlayMTU;
    if (ioctl(s, SIOCSIFMTU, &r) < 0) return base::Fail(Errno("set the TUN MTU"));
    return SetFlags(s, kTunName, IFF_UP | IFF_RUNNING);
  };
  auto st = configure();
  close(s);
  if (!st) {
    close(fd);
    return base::Fail(st.error());
  }
  int wake = eventfd(0, EFD_CLOEXEC);
  return std::unique_ptr<TunPeer>(new TunPeer(std::move(iface), fd, wake));
}

TunPeer::TunPeer(std::shared_ptr<Interface> iface, int fd, int wake)
    : iface_(std::move(iface)), fd_(fd), wake_(wake) {
  from_kernel_ = std::jthread([this] { FromKernel(); });
  to_kernel_ = std::jthread([this] { ToKernel(); });
}

TunPeer::~TunPeer() {
  (void)iface_->Close();  // wakes ToKernel
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);  // wakes FromKernel
  // Both threads must be finished before the descriptors they use are closed.
  from_kernel_.join();
  to_kernel_.join();
  close(fd_);
  close(wake_);
}

void TunPeer::FromKernel() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never read, so it stays readable, and a stop wins over packets still waiting.
    if (fds[1].revents != 0) return;
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n <= 0) continue;
    // A silenced packet has already been read, so the device's queue keeps draining.
    if (drop_to_overlay_) continue;
    if (!iface_->DeliverPacket(buf.data(), size_t(n))) return;
  }
}

void TunPeer::ToKernel() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = iface_->ReadPacket(buf.data(), buf.size());
    if (!n) return;
    if (drop_to_kernel_) continue;
    (void)!write(fd_, buf.data(), *n);
  }
}

}  // namespace netstack::testing
