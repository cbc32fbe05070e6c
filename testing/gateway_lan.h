// A small local network in network namespaces, for tests of what talks to
// the home router: a client namespace whose default gateway is a second
// namespace (where a test runs fake routers), and a third host on the same
// LAN. The three are joined by a bridge inside the gateway's namespace
// (multicast snooping off, so SSDP's group traffic reaches every port).
// Nothing leaves these namespaces; all three go with the object.
//
//   portmaptest::GatewayLan lan("pm");
//   if (!lan.ok()) GTEST_SKIP() << lan.error();
//   lan.gateway().Inside([&] { router = std::make_unique<FakeNatpmp>(...); });
#pragma once

#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "wireguard/tests/netns.h"

namespace portmaptest {

class GatewayLan {
 public:
  static constexpr const char* kGatewayIP = "10.77.50.1";
  static constexpr const char* kClientIP = "10.77.50.2";
  static constexpr const char* kOtherIP = "10.77.50.3";

  // Names carry tag and the pid, so tests running at once do not meet.
  explicit GatewayLan(const std::string& tag)
      : client_(fmt::format("{}c{}", tag, ::getpid())),
        gateway_(fmt::format("{}g{}", tag, ::getpid())),
        other_(fmt::format("{}o{}", tag, ::getpid())) {
    if (::geteuid() != 0) {
      err_ = "needs root for network namespaces";
      return;
    }
    for (auto* ns : {&client_, &gateway_, &other_}) {
      if (!ns->ok()) {
        err_ = ns->error();
        return;
      }
    }
    const std::string c = client_.name(), g = gateway_.name(), o = other_.name();
    const std::vector<std::string> steps = {
        fmt::format("ip -n {} link add br0 type bridge mcast_snooping 0", g),
        fmt::format("ip -n {} link add eth0 type veth peer name pc netns {}", c, g),
        fmt::format("ip -n {} link add eth0 type veth peer name po netns {}", o, g),
        fmt::format("ip -n {} link set pc master br0", g),
        fmt::format("ip -n {} link set po master br0", g),
        fmt::format("ip -n {} link set pc up", g),
        fmt::format("ip -n {} link set po up", g),
        fmt::format("ip -n {} link set br0 up", g),
        fmt::format("ip -n {} addr add {}/24 dev br0", g, kGatewayIP),
        fmt::format("ip -n {} addr add {}/24 dev eth0", c, kClientIP),
        fmt::format("ip -n {} link set eth0 up", c),
        fmt::format("ip -n {} route add default via {}", c, kGatewayIP),
        fmt::format("ip -n {} addr add {}/24 dev eth0", o, kOtherIP),
        fmt::format("ip -n {} link set eth0 up", o),
        fmt::format("ip -n {} route add default via {}", o, kGatewayIP),
    };
    for (const auto& step : steps) {
      std::string out;
      if (!shelltest::Run(step, &out)) {
        err_ = fmt::format("{}: {}", step, out);
        return;
      }
    }
    ok_ = true;
  }
  GatewayLan(const GatewayLan&) = delete;
  GatewayLan& operator=(const GatewayLan&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return err_; }
  const wireguard::testing::Netns& client() const { return client_; }
  const wireguard::testing::Netns& gateway() const { return gateway_; }
  const wireguard::testing::Netns& other() const { return other_; }

 private:
  wireguard::testing::Netns client_, gateway_, other_;
  bool ok_ = false;
  std::string err_;
};

}  // namespace portmaptest
