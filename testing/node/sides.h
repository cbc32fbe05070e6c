// Overlay nodes for tests: each an engine in a process of its own
// (overlay-node, node_process.h), started from a configuration with a fresh
// key and driven line by line, with the checks tests make of them. Reports
// failures through GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/keys.h"
#include "testing/node/node_process.h"

namespace overlaynode {

using nlohmann::json;
using namespace std::chrono_literals;

struct Side {
  std::string id, ip, priv, pub;
  int port = 0;  // the UDP port the node came up on
  std::unique_ptr<NodeProcess> node;
};

// A node configuration with a fresh private key and any UDP port.
inline json ConfigOf(const std::string& id, const std::string& overlay_ip = "") {
  auto kp = engine::GenerateKeypair();
  json cfg = {{"device_id", id}, {"private_key", kp ? kp->private_key : ""}, {"listen_port", 0}};
  if (!overlay_ip.empty()) cfg["overlay_ip"] = overlay_ip;
  return cfg;
}

// Starts a node; its address, key and port come from its ready line.
inline Side Start(const json& cfg, std::vector<std::string> flags = {}) {
  Side s;
  s.id = cfg.value("device_id", "");
  s.priv = cfg.value("private_key", "");
  auto n = NodeProcess::Start(cfg, {}, std::move(flags));
  EXPECT_TRUE(n) << s.id << ": " << n.error().text();
  if (!n) return s;
  s.node = std::move(*n);
  s.ip = s.node->Ready().value("overlay_ip", "");
  s.pub = s.node->Ready().value("public_key", "");
  s.port = s.node->Ready().value("listen_port", 0);
  return s;
}

// The node as a peer of another, dialled at endpoint ("" for none).
inline json PeerOf(const Side& s, const std::string& endpoint = "") {
  json p = {{"device_id", s.id}, {"public_key", s.pub}, {"overlay_ip", s.ip}, {"backend_port", 0}};
  if (!endpoint.empty()) p["endpoint"] = endpoint;
  return p;
}

// Where the node's UDP port is reached on loopback.
inline std::string LoopbackOf(int port) { return "127.0.0.1:" + std::to_string(port); }

inline json Call(Side& s, const std::string& line) {
  auto r = s.node->Call(line);
  EXPECT_TRUE(r) << line << ": " << r.error().text();
  return r ? *r : json{{"ok", false}};
}

// Calls and expects the node to answer ok (a non-fatal failure otherwise).
inline json Must(Side& s, const std::string& line) {
  json r = Call(s, line);
  EXPECT_TRUE(r.value("ok", false)) << line << ": " << r.dump();
  return r;
}

// What `on` reports of its peer `with`.
inline json StateOf(Side& on, const Side& with) {
  json st = Call(on, "states");
  for (const auto& s : st.value("states", json::array())) {
    if (s.value("device_id", "") == with.id) return s;
  }
  return json::object();
}

inline std::string LastHandshake(Side& on, const Side& with) {
  return StateOf(on, with).value("last_handshake", "");
}

// Polls cond within bound.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds bound = 5s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// An echo on `to` at port, dialled from `from` over the overlay.
inline void ExpectEcho(Side& from, Side& to, int port, const std::string& text) {
  Must(to, "listen " + std::to_string(port) + " echo");
  json dial = Call(from, "dial " + to.ip + ":" + std::to_string(port) + " " + text);
  ASSERT_TRUE(dial.value("ok", false)) << from.id << " -> " << to.id << ": " << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), text);
}

}  // namespace overlaynode
