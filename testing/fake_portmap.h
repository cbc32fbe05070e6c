// Fake home routers for the port-mapping tests, written as real servers.
//
// FakeNatpmp answers NAT-PMP (RFC 6886) and PCP MAP (RFC 6887) requests on
// one UDP socket, as a router's port-mapping service on port 5351 does;
// either protocol can be switched off (it is then refused the way a router
// that lacks it refuses: "unsupported version" in the NAT-PMP form).
//
// FakeIGD is a UPnP Internet Gateway Device: an SSDP responder on UDP port
// 1900 (joined to 239.255.255.250 on the interface of its address) and an
// HTTP server with the device description and the WAN connection
// service's control URL, answering GetExternalIPAddress and
// AddPortMapping.
//
// Both serve on threads of their own until the object goes. Build them on
// a thread inside a test's network namespace (their sockets stay there).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "netio/kernel.h"
#include "testing/http_test_server.h"

namespace portmaptest {

// One mapping request as the fakes saw it.
struct MapRequest {
  std::string proto;  // "natpmp", "pcp" or "upnp"
  uint16_t internal_port = 0;
  uint32_t lease = 0;  // seconds
  std::string client;  // PCP's client address; UPnP's NewInternalClient
  std::string from;    // the sender ("ip:port"; UPnP: the remote address)
  std::string nonce;   // PCP's mapping nonce, as hex
};

class FakeNatpmp {
 public:
  struct Settings {
    bool natpmp = true;
    bool pcp = true;
    std::string external_ip = "203.0.113.7";
    uint16_t external_port = 0;  // 0: the port asked for
    uint32_t lifetime = 7200;    // granted, seconds (0: the lease asked for)
    uint16_t natpmp_result = 0;
    uint8_t pcp_result = 0;
  };

  // Listens on listen ("ip:port"); aborts the test program when it cannot.
  explicit FakeNatpmp(const std::string& listen, Settings s);
  FakeNatpmp(const std::string& listen) : FakeNatpmp(listen, Settings{}) {}
  ~FakeNatpmp();
  FakeNatpmp(const FakeNatpmp&) = delete;
  FakeNatpmp& operator=(const FakeNatpmp&) = delete;

  uint16_t Port() const { return port_; }
  void Set(Settings s);
  // Mapping requests answered (external-address requests not counted).
  std::vector<MapRequest> Requests() const;
  // Datagrams of any kind received.
  int Received() const { return received_.load(); }

 private:
  void Serve();
  void Answer(const uint8_t* req, size_t n, const base::AddrPort& from);

  std::shared_ptr<netio::UDPConn> conn_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards settings_ and requests_
  Settings settings_;
  std::vector<MapRequest> requests_;
  std::atomic<int> received_{0};
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

class FakeIGD {
 public:
  struct Settings {
    // The service type the description lists, nested two devices down.
    std::string service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    std::string external_ip = "198.51.100.20";
    // Listed as the control URL; a path is resolved against the location.
    std::string control_url = "/ctl/IPConn";
    // The SSDP answers' location; "" for this fake's own description.
    std::string location;
    // AddPortMapping with a lease other than 0 is refused with 500.
    bool only_permanent = false;
    int description_status = 200;
    // Answers SSDP searches on port 1900 (off for tests on loopback, which
    // must not take the machine's port 1900).
    bool ssdp = true;
  };

  // Serves HTTP on ip (any port) and SSDP on ip's interface, port 1900.
  FakeIGD(const std::string& ip, Settings s);
  explicit FakeIGD(const std::string& ip) : FakeIGD(ip, Settings{}) {}
  ~FakeIGD();
  FakeIGD(const FakeIGD&) = delete;
  FakeIGD& operator=(const FakeIGD&) = delete;

  // The description's URL.
  std::string Location() const;
  // Mapping requests (AddPortMapping) and every HTTP request's path.
  std::vector<MapRequest> Requests() const;
  std::vector<std::string> Paths() const;
  int SearchesAnswered() const { return searches_.load(); }

 private:
  void ServeSSDP();
  void Handle(http::ResponseWriter& w, http::Request& r);

  const std::string ip_;
  const Settings settings_;
  std::unique_ptr<httptest::Server> http_;
  std::shared_ptr<netio::UDPConn> ssdp_;
  mutable std::mutex mu_;  // guards requests_ and paths_
  std::vector<MapRequest> requests_;
  std::vector<std::string> paths_;
  std::atomic<int> searches_{0};
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

}  // namespace portmaptest
