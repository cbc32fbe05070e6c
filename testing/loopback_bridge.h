// Network namespaces linked to the test's own one, and loopback bridges
// into them: a loopback port inside a namespace that carries each TCP
// connection to a server of the test's own namespace. The store clients
// send their tokens over plain HTTP to loopback only, so a process in the
// namespace reaches a fake store there through such a bridge.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "netio/kernel.h"
#include "testing/shell.h"
#include "wireguard/tests/netns.h"

namespace nettest {

using wireguard::testing::Netns;

// Links ns to the test's own namespace, which routes for it: a veth pair
// with `here` on the test's side holding <net>.1/24, and "eth0" inside ns
// holding <net>.2/24 with its default route through <net>.1.
inline base::Status LinkToHere(const Netns& ns, const std::string& here, const std::string& net) {
  std::string out;
  for (const std::string& cmd :
       {"ip link add " + here + " type veth peer name eth0 netns " + ns.name(),
        "ip addr add " + net + ".1/24 dev " + here, "ip link set " + here + " up",
        ns.Exec("ip addr add " + net + ".2/24 dev eth0"), ns.Exec("ip link set eth0 up"),
        ns.Exec("ip route add default via " + net + ".1")}) {
    if (!shelltest::Run(cmd, &out)) return base::Failf("{}: {}", cmd, out);
  }
  return base::Ok();
}

inline int PortOf(const std::string& addr) {
  return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
}

// The bridge: listens on 127.0.0.1 in ns, dials `to` from the test's own
// namespace for every connection.
class LoopbackBridge {
 public:
  LoopbackBridge(const Netns& ns, std::string to) : to_(std::move(to)) {
    ns.Inside([&] {
      auto l = netio::Listen("tcp", "127.0.0.1:0");
      if (l) listener_ = *l;
    });
    if (!listener_) return;
    port_ = PortOf(listener_->LocalAddr().String());
    tasks_.Go("bridge-accept", [this] { Accept(); });
  }
  ~LoopbackBridge() {
    if (listener_) (void)listener_->Close();
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (auto& c : conns_) (void)c->Close();
    }
    tasks_.Wait();
  }
  int Port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      auto in = listener_->Accept();
      if (!in) return;
      auto out = netio::Dial(base::Context(), "tcp", to_);
      if (!out) {
        (void)(*in)->Close();
        continue;
      }
      std::shared_ptr<netio::Conn> a = *in, b = *out;
      {
        std::lock_guard lock(mu_);
        if (closing_) return;
        conns_.push_back(a);
        conns_.push_back(b);
      }
      tasks_.Go("bridge-copy", [a, b] { Copy(a, b); });
      tasks_.Go("bridge-copy", [a, b] { Copy(b, a); });
    }
  }
  static void Copy(const std::shared_ptr<netio::Conn>& from,
                   const std::shared_ptr<netio::Conn>& to) {
    char buf[16384];
    for (;;) {
      auto n = from->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!to->Write(buf, *n)) break;
    }
    if (auto* h = dynamic_cast<netio::HalfCloser*>(to.get())) {
      (void)h->CloseWrite();
    } else {
      (void)to->Close();
    }
  }

  std::string to_;
  std::shared_ptr<netio::Listener> listener_;
  int port_ = 0;
  std::mutex mu_;  // guards conns_ and closing_
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  bool closing_ = false;
  base::TaskGroup tasks_;
};

}  // namespace nettest
