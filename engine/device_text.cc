// Writing the engine's blocks of the text configuration and reading the
// listen port and the peers' runtime state back from the get text.
#include "engine/device_text.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "base/text.h"

namespace engine {
namespace {

// Splits a text into its lines, calling fn(key, value) for every line that
// holds an "="; fn returns false to stop.
template <class F>
void forEachLine(std::string_view text, F&& fn) {
  // A last line without a newline is still handled: in "a=1\nb=2" the first pass moves pos to 4,
  // the second finds no newline, takes "b=2" and sets pos to 7, the size, which ends the loop.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The first "=" splits the line, so a value may itself contain one. Lines without any are
    // passed over silently.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!fn(line.substr(0, eq), line.substr(eq + 1))) return;
  }
}

// Go's strconv.ParseInt(s, 10, 64) and its error text.
base::Result<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // from_chars takes a leading minus but no plus, so the plus is stepped over by hand.
  if (!s.empty() && s.front() == '+') ++begin;  // strconv takes a leading sign
  auto [ptr, ec] = std::from_chars(begin, end, v);
  // The last part guards the skipped plus: "+" alone leaves no digits, and "+-5" would otherwise
  // be read as -5. An overflowing number still has ptr at the end, so "99999999999999999999"
  // passes this test and gets the range error below, while "12x" stops at the x and fails here.
  if (s.empty() || ptr != end || (begin != s.data() && (begin == end || *begin == '-'))) {
    return base::Failf("strconv.ParseInt: parsing {}: invalid syntax", base::Quote(s));
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Failf("strconv.ParseInt: parsing {}: value out of range", base::Quote(s));
  }
  if (ec != std::errc())
    return base::Failf("strconv.ParseInt: parsing {}: invalid syntax", base::Quote(s));
  return v;
}

}  // namespace

SecretString deviceBlock(std::string_view raw_private_key, int listen_port) {
  SecretString out;
  writeDeviceText(out, raw_private_key, listen_port, "");
  return out;
}

std::string peerAddBlock(const PeerEntry& e) {
  std::string out =
      fmt::format("public_key={}\nallowed_ip={}/32\n", e.publicKey, e.overlayIP.String());
  if (!e.dialAt.empty()) {
    out +=
        fmt::format("endpoint={}\npersistent_keepalive_interval={}\n", e.dialAt, kKeepaliveSeconds);
  }
  return out;
}

std::string peerRemoveBlock(std::string_view key_hex) {
  return fmt::format("public_key={}\nremove=true\n", key_hex);
}

// update_only makes the device ignore the block when it no longer holds the peer, so a late
// endpoint change cannot bring a removed peer back. No allowed_ip is given, so the peer keeps the
// one it has.
std::string endpointUpdateBlock(std::string_view key_hex, std::string_view endpoint) {
  return fmt::format(
      "public_key={}\nupdate_only=true\nendpoint={}\npersistent_keepalive_interval={}\n", key_hex,
      endpoint, kKeepaliveSeconds);
}

std::string portMoveBlock(int port) { return fmt::format("listen_port={}\n", port); }

base::Result<int> readListenPort(std::string_view state) {
  size_t pos = 0;
  while (pos < state.size()) {
    size_t nl = state.find('\n', pos);
    std::string_view line =
        state.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? state.size() : nl + 1;
    if (!line.starts_with("listen_port=")) continue;
    // 12 is the length of "listen_port=".
    std::string_view value = line.substr(12);
    int port = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    // "70000" fits an int but is above 65535, and "-1" parses but is negative; both are reported
    // as out of range. "80x" leaves ptr at the x and an empty value has no digits, so those are
    // invalid syntax. Port 0 is accepted.
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || port < 0 ||
        port > 65535) {
      base::Error cause(
          value.empty() || ec == std::errc::invalid_argument || ptr != value.data() + value.size()
              ? fmt::format("strconv.Atoi: parsing {}: invalid syntax", base::Quote(value))
              : fmt::format("strconv.Atoi: parsing {}: value out of range", base::Quote(value)));
      return base::Fail(
          base::Wrapf(cause, "device reported listen_port {}: {}", base::Quote(value), cause));
    }
    return port;
  }
  return base::Failf("device reported no listen_port");
}

// Walks the lines with current as the peer being read. Its two time lines gather in sec and nsec,
// and finish() stores them when the next public_key or the end of the text closes the block. Other
// keys, the private key among them, are skipped and not copied.
base::Result<std::map<std::string, PeerRuntime>> parsePeerRuntime(std::string_view state) {
  std::map<std::string, PeerRuntime> table;
  std::string current;
  int64_t sec = 0, nsec = 0;
  // Both lines are read before the time is made; one out of WallTime's
  // range (about 292 years either side of 1970 in nanoseconds) fails.
  auto finish = [&]() -> base::Status {
    // Zero in both parts means no handshake yet, so lastHandshake keeps its zero value. An empty
    // current means no peer block has begun.
    if (current.empty() || (sec == 0 && nsec == 0)) return base::Ok();
    int64_t ns = 0;
    // The largest count is 9223372036854775807 ns. 9223372037 seconds already overflows the
    // product; 9223372036 seconds fits, but adding 900000000 ns overflows the sum, so both steps
    // are checked.
    if (__builtin_mul_overflow(sec, int64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, nsec, &ns)) {
      return base::Failf(
          "device reported last_handshake_time_sec={} last_handshake_time_nsec={}: out of the "
          "time range",
          sec, nsec);
    }
    table[current].lastHandshake = base::WallTime(
        std::chrono::duration_cast<base::WallTime::duration>(std::chrono::nanoseconds(ns)));
    return base::Ok();
  };
  base::Error failed;
  forEachLine(state, [&](std::string_view key, std::string_view value) {
    if (key == "public_key") {
      if (auto st = finish(); !st) {
        // The callback can only say stop, so the error travels out through failed.
        failed = st.error();
        return false;
      }
      current = std::string(value);
      // Without this reset, a peer whose block has no time lines would inherit the previous peer's
      // handshake.
      sec = nsec = 0;
      // The entry is made at once, so a peer with neither endpoint nor handshake still appears in
      // the table. A key that comes twice starts over.
      table[current] = PeerRuntime{};
    } else if (key == "endpoint") {
      if (!current.empty()) table[current].endpoint = std::string(value);
    } else if (key == "last_handshake_time_sec" || key == "last_handshake_time_nsec") {
      // Before the first public_key there is no peer to give the time to, so the value is not even
      // parsed and cannot fail the call.
      if (current.empty()) return true;
      auto v = parseInt64(value);
      if (!v) {
        failed =
            base::Wrapf(v.error(), "device reported {}={}: {}", key, base::Quote(value), v.error());
        return false;
      }
      (key == "last_handshake_time_sec" ? sec : nsec) = *v;
    }
    return true;
  });
  if (failed) return base::Fail(failed);
  // No public_key follows the last peer, so its time would be lost without this call.
  if (auto st = finish(); !st) return base::Fail(st.error());
  return table;
}

void wipe(std::string& s) {
  // Growing to the capacity does not reallocate, and it brings the spare bytes, where a longer
  // earlier text may remain, within size(). sodium_memzero is used because a plain memset before a
  // clear may be optimized away. Buffers the string gave up in earlier reallocations are out of
  // reach here.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace engine
