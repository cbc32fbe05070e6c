// A STUN server for tests: a real UDP socket that answers every binding
// request with a binding success carrying the sender's address
// (XOR-MAPPED-ADDRESS), as a public STUN server does. Anything else is
// dropped. Serves on a thread of its own until the object goes.
//
//   stuntest::FakeStun stun("0.0.0.0:0");
//   ... "stun_servers": ["10.77.1.1:" + std::to_string(stun.Port())]
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "netio/kernel.h"

namespace stuntest {

class FakeStun {
 public:
  // Listens on listen ("ip:port", port 0 for any); aborts the test
  // program when it cannot.
  explicit FakeStun(const std::string& listen = "127.0.0.1:0");
  ~FakeStun();
  FakeStun(const FakeStun&) = delete;
  FakeStun& operator=(const FakeStun&) = delete;

  int Port() const { return port_; }
  // Binding requests answered so far.
  int Answered() const { return answered_.load(); }

 private:
  void Serve();

  std::shared_ptr<netio::UDPConn> conn_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread serving_;
};

}  // namespace stuntest
