// Two devices' lanes on loopback for tests: keys, peers, a log that keeps
// its lines, and HTTP over a proven connection.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ip.h"
#include "engine/keys.h"
#include "http/client.h"
#include "lanlane/door.h"
#include "lanlane/lane.h"

namespace lanlane::testing {

// Log lines a lane wrote.
class Lines {
 public:
  LogFunc func() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    };
  }
  bool has(std::string_view part) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One device: its id, keys and overlay address.
struct Device {
  std::string id;
  engine::Keypair keys;
  std::string overlay_ip;

  static Device Make(std::string id, std::string ip) {
    return Device{std::move(id), engine::GenerateKeypair().value(), std::move(ip)};
  }
  SecretFunc secret() const {
    return
        [priv = keys.private_key](std::string_view pub) { return engine::SharedSecret(priv, pub); };
  }
  // This device as a peer of another lane, with a door on loopback.
  Peer asPeer(int door_port) const {
    Peer p;
    p.DeviceID = id;
    p.PublicKey = keys.public_key;
    p.OverlayIP = overlay_ip;
    p.DoorPort = door_port;
    if (door_port != 0) p.Addrs = {base::IPAddr::Parse("127.0.0.1").value()};
    p.Build = "build-test";
    return p;
  }
  Config config(Lines& lines) const {
    Config c;
    c.SelfID = id;
    c.SharedSecret = secret();
    c.OwnBuild = "build-test";
    c.Logf = lines.func();
    return c;
  }
};

// Sends one GET over a proven connection and reads the answer.
inline base::Result<http::Response> GetOver(std::shared_ptr<netio::Conn> c, std::string path,
                                            http::Header extra = {}) {
  http::TransportConfig tc;
  tc.dial = [c](const base::Context&, std::string_view,
                std::string_view) -> base::Result<std::shared_ptr<netio::Conn>> { return c; };
  tc.disable_keep_alives = true;
  auto t = http::Transport::New(tc);
  http::Request req;
  req.url = http::ParseURL("http://lan-peer" + path).value();
  req.header = std::move(extra);
  return t->RoundTrip(req);
}

}  // namespace lanlane::testing
