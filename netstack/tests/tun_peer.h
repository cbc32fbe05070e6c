// Test helper: the kernel's TCP/IP stack as the overlay's peer.
//
// Moves the calling thread (and the threads it starts afterwards) into a
// new network namespace, makes a TUN device there holding the kernel's
// address, and pumps packets between the TUN device and an overlay
// Interface: what the kernel sends to the overlay address is delivered to
// the interface, what the interface sends is written to the TUN device.
// Either direction can be silenced to make a peer go quiet.
//
// Needs root (network namespaces, /dev/net/tun); Enter says why it cannot.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/ip.h"
#include "netstack/interface.h"

namespace netstack::testing {

// Enters a fresh network namespace (loopback up). Call first in a test,
// before starting threads. Fails with the reason it cannot.
base::Status EnterNetworkNamespace();

class TunPeer {
 public:
  // Makes TUN device "ovtun0" with kernel_addr/prefix_len, MTU 1280, up,
  // and starts pumping to and from iface.
  static base::Result<std::unique_ptr<TunPeer>> Start(std::shared_ptr<Interface> iface,
                                                      base::IPAddr kernel_addr, int prefix_len);
  ~TunPeer();
  TunPeer(const TunPeer&) = delete;
  TunPeer& operator=(const TunPeer&) = delete;

  // Drops packets toward the kernel and/or toward the overlay from now on.
  void Silence(bool to_kernel, bool to_overlay) {
    drop_to_kernel_ = to_kernel;
    drop_to_overlay_ = to_overlay;
  }

 private:
  TunPeer(std::shared_ptr<Interface> iface, int fd, int wake);
  void FromKernel();
  void ToKernel();

  std::shared_ptr<Interface> iface_;
  int fd_;    // the TUN device
  int wake_;  // eventfd that stops the reader of the TUN device
  std::atomic<bool> drop_to_kernel_{false}, drop_to_overlay_{false};
  std::jthread from_kernel_, to_kernel_;
};

}  // namespace netstack::testing
