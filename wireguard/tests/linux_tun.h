// A Linux TUN device as the device's packet interface, for interop runs and
// benchmarks: created in the network namespace of the calling thread, no
// packet information header. Read waits in poll() on the descriptor and an
// eventfd that Close writes; the descriptors are closed in the destructor,
// once the device (which joined its reader) lets go.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "netio/conn.h"
#include "wireguard/tun.h"

namespace wireguard::testing {

class LinuxTun : public Tun {
 public:
  static base::Result<std::shared_ptr<LinuxTun>> Open(const std::string& name, int mtu) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::Failf("open /dev/net/tun: {}", std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int err = errno;
      ::close(fd);
      return base::Failf("create TUN {}: {}", name, std::strerror(err));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return std::shared_ptr<LinuxTun>(new LinuxTun(fd, wake, mtu));
  }
  ~LinuxTun() override {
    ::close(fd_);
    ::close(wake_);
  }

  base::Result<size_t> Read(MutableBytes buf) override {
    // Read first; wait in poll() only when nothing is queued.
    for (;;) {
      if (closed_.load()) return std::unexpected(netio::ErrClosed);
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Failf("read TUN: {}", std::strerror(errno));
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        return base::Failf("poll TUN: {}", std::strerror(errno));
      if (fds[1].revents) return std::unexpected(netio::ErrClosed);
    }
  }

  base::Status Write(Bytes packet) override {
    for (;;) {
      ssize_t n = ::write(fd_, packet.data(), packet.size());
      if (n >= 0) return base::Ok();
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p = {fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return base::Failf("write TUN: {}", std::strerror(errno));
    }
  }

  int MTU() const override { return mtu_; }

  base::Status Close() override {
    uint64_t one = 1;
    closed_.store(true);
    (void)!::write(wake_, &one, sizeof one);
    return base::Ok();
  }

 private:
  LinuxTun(int fd, int wake, int mtu) : fd_(fd), wake_(wake), mtu_(mtu) {}
  const int fd_;
  const int wake_;
  const int mtu_;
  std::atomic<bool> closed_{false};
};

}  // namespace wireguard::testing
