// The WireGuard text configuration as the engine writes and reads it.
//
// The engine configures its device only through the text protocol's set
// and get operations: "key=value" lines, each ended by a newline, keys as
// 64 lower-case hex digits. The blocks written here are the only ones it
// sends. A device block carries the private key: such a text is never
// logged or put in an error, and the get text (whose first line is the
// private key) neither.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "engine/peer_list.h"
#include "engine/secret_string.h"

namespace engine {

// The persistent keepalive written for every peer with a dial address.
inline constexpr int kKeepaliveSeconds = 25;

// New's set text into out: "private_key=%s" (the raw key in hex),
// "listen_port=%d", then the peer blocks as given. The whole size is
// reserved first, so no reallocation leaves a copy of the key behind.
template <class Secret>
void writeDeviceText(Secret& out, std::string_view raw_private_key, int listen_port,
                     std::string_view peer_blocks) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kKey = "private_key=", kPort = "\nlisten_port=";
  const std::string port = std::to_string(listen_port);
  out.Clear();
  out.Reserve(kKey.size() + 2 * raw_private_key.size() + kPort.size() + port.size() + 1 +
              peer_blocks.size());
  out.Append(kKey);
  for (unsigned char b : raw_private_key) {
    out.Append(kHex[b >> 4]);
    out.Append(kHex[b & 0xf]);
  }
  out.Append(kPort);
  out.Append(port);
  out.Append('\n');
  out.Append(peer_blocks);
}

// The device block alone: "private_key=%s" (hex), "listen_port=%d".
SecretString deviceBlock(std::string_view raw_private_key, int listen_port);
// "public_key=%s", "allowed_ip=%s/32", then with a dial address
// "endpoint=%s" and "persistent_keepalive_interval=25".
std::string peerAddBlock(const PeerEntry& e);
// "public_key=%s", "remove=true".
std::string peerRemoveBlock(std::string_view key_hex);
// "public_key=%s", "update_only=true", "endpoint=%s",
// "persistent_keepalive_interval=25".
std::string endpointUpdateBlock(std::string_view key_hex, std::string_view endpoint);
// "listen_port=%d" alone.
std::string portMoveBlock(int port);

// The value of the first line that begins "listen_port=": "device reported
// listen_port %q: %w" when it is no decimal port, "device reported no
// listen_port" when there is none.
base::Result<int> readListenPort(std::string_view state);

// What the device says of one peer.
struct PeerRuntime {
  std::string endpoint;            // as the device prints it; empty when none
  base::WallTime lastHandshake{};  // zero when none
};

// The device state's peer blocks by hex key. A handshake time that is no
// base-10 signed 64-bit integer fails the whole parse with
// "device reported %s=%q: %w", and one that WallTime cannot hold with
// "device reported last_handshake_time_sec=%d last_handshake_time_nsec=%d:
// out of the time range".
base::Result<std::map<std::string, PeerRuntime>> parsePeerRuntime(std::string_view state);

// Overwrites the text's bytes, its spare capacity included, before it is
// dropped (get texts, which carry the private key).
void wipe(std::string& s);

}  // namespace engine
