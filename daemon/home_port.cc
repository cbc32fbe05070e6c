// The home port's plan, its file, the candidates and the free-port probe.
#include "daemon/home_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

#include "base/files.h"
#include "base/flags.h"
#include "base/text.h"

namespace dovand {
namespace {

// One UDP socket bound to port on every address of its family.
base::Status BindUDP(int family, int port, int* fd_out) {
  // No address reuse option is set on the socket, so a port another socket holds makes the bind
  // fail, which is the answer the probe is after.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("listen udp: socket: {}", std::strerror(errno));
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    // The IPv6 probe must not take the IPv4 port too (Linux binds both by
    // default), or it would collide with the IPv4 probe above.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // On failure the socket is closed here and fd_out stays untouched; on success the caller owns
  // the descriptor and must close it.
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    // close may overwrite errno, and UDPPortFree reads errno after this function returns to tell a
    // taken port from a system without IPv6.
    errno = err;
    return base::Failf("listen udp {}:{}: bind: {}", family == AF_INET ? "0.0.0.0" : "[::]", port,
                       std::strerror(err));
  }
  *fd_out = fd;
  return base::Ok();
}

}  // namespace

// A pinned value of 0 means nothing is pinned. The file is consulted only then, so a pin wins
// without altering what the slot remembers.
HomePlan HomePortPlan(int64_t pinned, const std::filesystem::path& slot_dir) {
  if (pinned != 0) return {static_cast<int>(pinned), std::string(kSourcePinned)};
  if (int p = RememberedPort(slot_dir, kListenPortFile); p != 0)
    return {p, std::string(kSourceRemembered)};
  return {0, std::string(kSourceFirst)};
}

// Each kind of bad content collapses to 0, which HomePortPlan reads as nothing remembered.
// "41641\n" gives 41641, while "0", "70000" and "abc" give 0, so a damaged file leads to a fresh
// pick instead of a failed start.
int RememberedPort(const std::filesystem::path& slot_dir, std::string_view file) {
  auto text = base::ReadFileCapped(slot_dir / file, 64);
  if (!text) return 0;
  auto n = base::ParseGoInt(base::TrimSpace(*text), 10);
  if (!n || *n < 1 || *n > 65535) return 0;
  return static_cast<int>(*n);
}

// Writes a temporary file beside the target, syncs it and renames it over the target. A crash part
// way leaves the old port or the new one under the real name, not a half-written number.
base::Status RememberPort(const std::filesystem::path& slot_dir, std::string_view file, int port) {
  if (port < 1 || port > 65535) return base::Failf("dovand: {} is not a port to remember", port);
  const std::filesystem::path target = slot_dir / file;
  const std::string tmp = target.string() + ".tmp";
  const std::string text = fmt::format("{}\n", port);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("open {}: {}", tmp, std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  // The mode given to open applies only when the file is created, so a leftover temporary file
  // would keep its old mode without this. The call stands left of && so that it runs even after a
  // failed write.
  ok = ::fchmod(fd, 0600) == 0 && ok;
  ok = ::fsync(fd) == 0 && ok;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return base::Failf("write {}: {}", tmp, std::strerror(err));
  }
  // The rename comes after the sync and close, so the target's name is not switched to data that
  // may still be unwritten.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return base::Failf("rename {} {}: {}", tmp, target.string(), std::strerror(err));
  }
  return base::Ok();
}

// Only splits and parses the two numbers, for example "32768\t60999" into 32768 and 60999. Whether
// they make a sensible range is left to EphemeralRange.
std::optional<std::pair<uint32_t, uint32_t>> OSEphemeralRange() {
  auto text = base::ReadFileCapped("/proc/sys/net/ipv4/ip_local_port_range", 128);
  if (!text) return std::nullopt;
  std::string_view s = base::TrimSpace(*text);
  size_t gap = s.find_first_of(" \t");
  if (gap == std::string_view::npos) return std::nullopt;
  auto first = base::ParseGoInt(s.substr(0, gap), 10);
  auto last = base::ParseGoInt(base::TrimSpace(s.substr(gap)), 10);
  // The bounds are checked before the casts, because a negative or larger value would wrap into a
  // plausible uint32_t.
  if (!first || !last || *first < 0 || *last < 0 || *first > UINT32_MAX || *last > UINT32_MAX)
    return std::nullopt;
  return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(*first), static_cast<uint32_t>(*last)};
}

std::pair<uint32_t, uint32_t> EphemeralRange(
    const std::optional<std::pair<uint32_t, uint32_t>>& read) {
  if (read && read->first > 0 && read->second >= read->first && read->second <= 65535) return *read;
  return {kIANAEphemeralFirst, kIANAEphemeralLast};
}

// Treats the ports below lo and above hi as one run of total numbers and maps each pick back to a
// port. For 32768-60999, below is 31744 and above is 4536, so total is 36280: pick 0 gives 1024,
// 31743 gives 32767, 31744 gives 61000 and 36279 gives 65535.
std::vector<int> FirstPortCandidates(uint32_t lo, uint32_t hi, int n,
                                     const std::function<uint64_t(uint64_t)>& pick) {
  // The clamps keep odd bounds in range: lo of 1024 or less leaves nothing below, and hi under
  // 1023 counts as 1023 so that the upper part starts at 1024.
  const int64_t below = std::max<int64_t>(int64_t{std::min<uint32_t>(lo, 65536)} - 1 - 1023, 0);
  const int64_t hi2 = std::max<int64_t>(hi, 1023);
  const int64_t above = std::max<int64_t>(65535 - hi2, 0);
  const int64_t total = below + above;
  std::vector<int> out;
  if (total == 0 || n <= 0) return out;
  // Without this cap the loop would not end once every distinct port had been drawn.
  n = static_cast<int>(std::min<int64_t>(n, total));
  std::set<int> seen;
  while (static_cast<int>(out.size()) < n) {
    const int64_t r = static_cast<int64_t>(pick(static_cast<uint64_t>(total)));
    const int port = static_cast<int>(r < below ? r + 1024 : r - below + hi2 + 1);
    // The set drops repeats while the vector keeps the order of the draws, which is the order the
    // ports are tried in.
    if (seen.insert(port).second) out.push_back(port);
  }
  return out;
}

std::vector<int> FirstListenPortCandidates(int n) {
  auto [lo, hi] = EphemeralRange(OSEphemeralRange());
  std::random_device seed;
  std::mt19937_64 rng(seed());
  return FirstPortCandidates(lo, hi, n, [&rng](uint64_t total) {
    // The distribution includes both ends, hence total - 1. It cannot wrap, since
    // FirstPortCandidates returns before picking when total is 0.
    return std::uniform_int_distribution<uint64_t>(0, total - 1)(rng);
  });
}

// Probes by binding and closing again, so the answer holds only for this moment and a later bind
// can still fail. The IPv4 socket stays open during the IPv6 try, so both are held together.
base::Status UDPPortFree(int port) {
  int v4 = -1;
  if (auto st = BindUDP(AF_INET, port, &v4); !st) return st;
  int v6 = -1;
  auto st6 = BindUDP(AF_INET6, port, &v6);
  // Saved at once, because the close that follows may change errno.
  const int err6 = errno;
  ::close(v4);
  if (!st6) {
    // Only a port taken on IPv6 counts; a system without IPv6 is free.
    if (err6 == EADDRINUSE) return st6;
    return base::Ok();
  }
  if (::close(v6) != 0) return base::Failf("close udp [::]:{}: {}", port, std::strerror(errno));
  return base::Ok();
}

}  // namespace dovand
