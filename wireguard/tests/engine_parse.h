// The rules by which the engine reads the device's get text, written out
// independently of the device's own code: the first "listen_port=" line,
// and per peer block (opened by "public_key=") the endpoint and the
// handshake time in seconds and nanoseconds.
#pragma once

#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wireguard::testing {

struct PeerRuntime {
  std::string endpoint;
  std::chrono::system_clock::time_point last_handshake{};  // zero: none
};

// The table by hex key, or nullopt when a handshake time is not a decimal
// integer (the engine then fails).
inline std::optional<std::map<std::string, PeerRuntime>> ParsePeerRuntime(std::string_view text) {
  std::map<std::string, PeerRuntime> table;
  std::string current;
  int64_t sec = 0, nsec = 0;
  auto finish = [&] {
    if (!current.empty() && (sec != 0 || nsec != 0)) {
      table[current].last_handshake = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
    }
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == text.npos ? text.npos : nl - pos);
    pos = nl == text.npos ? text.size() + 1 : nl + 1;
    size_t eq = line.find('=');
    if (eq == line.npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      finish();
      current = std::string(value);
      sec = nsec = 0;
      table[current] = PeerRuntime{};
    } else if (key == "endpoint") {
      if (!current.empty()) table[current].endpoint = std::string(value);
    } else if (key == "last_handshake_time_sec" || key == "last_handshake_time_nsec") {
      if (current.empty()) continue;
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
      (key == "last_handshake_time_sec" ? sec : nsec) = v;
    }
  }
  finish();
  return table;
}

// The value of the first line that begins "listen_port=", as a decimal.
inline std::optional<int> ListenPortOf(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == text.npos ? text.npos : nl - pos);
    pos = nl == text.npos ? text.size() : nl + 1;
    if (line.starts_with("listen_port=")) {
      int v = 0;
      auto digits = line.substr(12);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace wireguard::testing
