// WithDefaults: the checks in their fixed order, then the defaults.
#include "daemon/options.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/text.h"
#include "engine/endpoint_discovery.h"
#include "upstream/lane.h"

namespace dovand {
namespace {

// A negative port reads as a huge unsigned number and fails the range.
bool Above(int64_t port, uint64_t max) { return static_cast<uint64_t>(port) > max; }
// Zero passes as "not set": 0 and 65535 are accepted, 65536 and -1 are refused.
bool PortOrZero(int64_t port) { return !Above(port, 65535); }
// For ports that have to be given, where zero is refused as well.
bool Port(int64_t port) { return port != 0 && PortOrZero(port); }

// Removes the whole run of trailing c, not just one: "/a//" becomes "/a", and "/" becomes "".
std::string TrimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

std::string PortList(const std::vector<int64_t>& ports) {
  std::vector<std::string> parts;
  for (int64_t p : ports) parts.push_back(fmt::format("{}", p));
  return base::FormatList(parts);
}

}  // namespace

std::string Hostname() {
  // The zeroed buffer is one byte longer than the length passed to gethostname, so the text stays
  // terminated even if a long name is cut to fit.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0')
    return std::string(kFallbackHostname);
  return buf;
}

// WithDefaults calls this once the other ports have passed their range checks. The record changes
// only on success.
base::Status CheckQueueLane(Options& opts) {
  if (Above(opts.QueuePort, 65535))
    return base::Failf("dovand: {} is not a TCP port a queue lane can reach", opts.QueuePort);
  // Zero means no queue lane, which is valid only while no prefixes are given either.
  if (opts.QueuePort == 0) {
    if (!opts.QueuePrefixes.empty())
      return base::Failf(
          "dovand: -queue-prefix {} names paths for a queue lane with no -queue-port",
          base::FormatList(opts.QueuePrefixes));
    return base::Ok();
  }
  if (opts.QueuePrefixes.empty())
    return base::Failf("dovand: -queue-port {} routes nothing; -queue-prefix is required with it",
                       opts.QueuePort);
  // The daemon's own ports; a later entry replaces an earlier one.
  std::map<int64_t, std::string> own;
  // Unset ports all land on key 0. That cannot cause a false match, because QueuePort is known to
  // be nonzero by now.
  own[opts.BackendPort] = "-backend-port";
  own[opts.KeeperPort] = "-keeper-port";
  own[opts.FrontDoorPort] = "-front-door-port";
  own[opts.LANDoorPort] = "-lan-door-port";
  // Ingress ports go in last, so they win the name in the message: with backend port 8080 and
  // ingress port 8080, a queue port of 8080 is reported as -ingress-port.
  for (int64_t p : opts.IngressPorts) own[p] = "-ingress-port";
  if (auto it = own.find(opts.QueuePort); it != own.end())
    return base::Failf(
        "dovand: -queue-port {} is this daemon's own {}; the queue lane reaches another "
        "process's loopback port",
        opts.QueuePort, it->second);
  std::vector<std::string> prefixes;
  // Each prefix is checked as given and trimmed afterwards. The results gather in a separate list,
  // so a bad second prefix leaves the record's own list as it was.
  for (const std::string& p : opts.QueuePrefixes) {
    if (auto st = upstream::CheckLanePrefix(p); !st)
      return base::Fail(base::Wrap(st.error(), "dovand: -queue-prefix"));
    prefixes.push_back(TrimRight(p, '/'));
  }
  opts.QueuePrefixes = std::move(prefixes);
  return base::Ok();
}

// Works on its own copy, so a refusal leaves the caller with no half-filled record.
base::Result<Options> WithDefaults(Options opts) {
  if (opts.DataDir.empty()) return base::Failf("dovand: a data directory is required");
  // These tests compare with zero instead of checking a range, so a client-only device is refused
  // for -1 just as for 8080.
  if (opts.ClientOnly) {
    if (opts.BackendPort != 0)
      return base::Failf(
          "dovand: a client-only device publishes no service, so backend port {} is a "
          "contradiction",
          opts.BackendPort);
    if (!opts.IngressPorts.empty())
      return base::Failf(
          "dovand: a client-only device exposes nothing, so ingress ports {} are a contradiction",
          PortList(opts.IngressPorts));
    if (opts.KeeperPort != 0)
      return base::Failf(
          "dovand: a client-only device hosts no book keeper, so -keeper-port {} is a "
          "contradiction",
          opts.KeeperPort);
    if (opts.QueuePort != 0)
      return base::Failf(
          "dovand: a client-only device fronts no backend, so -queue-port {} is a contradiction",
          opts.QueuePort);
  } else if (!Port(opts.BackendPort)) {
    return base::Failf("dovand: {} is not the TCP port the local Wendle listens on",
                       opts.BackendPort);
  }
  if (Above(opts.KeeperPort, 65535))
    return base::Failf("dovand: {} is not a TCP port a book keeper answers on", opts.KeeperPort);

  opts.KeeperURL = TrimRight(std::string(base::TrimSpace(opts.KeeperURL)), '/');
  if (opts.KeeperPort != 0 && opts.KeeperURL.empty())
    return base::Failf(
        "dovand: -keeper-port {} names where a book keeper answers but not which; -keeper-url is "
        "required with it",
        opts.KeeperPort);
  if (!opts.KeeperURL.empty() && opts.KeeperPort == 0)
    return base::Failf(
        "dovand: -keeper-url {} names a book keeper this station does not host; -keeper-port is "
        "required with it",
        opts.KeeperURL);
  if (!opts.KeeperURL.empty() && !opts.KeeperURL.starts_with("https://") &&
      !opts.KeeperURL.starts_with("http://"))
    return base::Failf(
        "dovand: -keeper-url {} is not an http(s) address a member can compare with its own "
        "keeper's",
        base::Quote(opts.KeeperURL));

  if (Above(opts.FrontDoorPort, 65535))
    return base::Failf("dovand: {} is not a TCP port the front door can bind", opts.FrontDoorPort);
  // The other ports are checked here too, so nothing downstream narrows a
  // value that is no port.
  if (!PortOrZero(opts.ListenPort))
    return base::Failf("dovand: {} is not a UDP port the home port can bind", opts.ListenPort);
  if (!PortOrZero(opts.LANDoorPort))
    return base::Failf("dovand: {} is not a TCP port the LAN door can bind", opts.LANDoorPort);
  // Zero is refused here, unlike in the single port settings: exposing nothing is expressed by an
  // empty list.
  for (int64_t p : opts.IngressPorts) {
    if (!Port(p)) return base::Failf("dovand: {} is not a TCP port to expose to peers", p);
  }

  // The error is passed on unwrapped because its text already starts with "dovand: ".
  if (auto st = CheckQueueLane(opts); !st) return base::Fail(st.error());

  if (opts.LinkAddr.empty()) opts.LinkAddr = std::string(kDefaultLinkAddr);

  if (auto st = engine::ValidateSTUNServers(opts.STUNServers); !st)
    return base::Fail(base::Wrap(st.error(), "dovand"));

  // Parsing is only a test; the setting keeps its original text. A host name with a port is
  // refused, since the address has to be literal.
  if (!opts.AnnounceEndpoint.empty()) {
    if (auto ap = base::AddrPort::Parse(opts.AnnounceEndpoint); !ap)
      return base::Fail(base::Wrapf(
          ap.error(), "dovand: -announce-endpoint {} is not a literal ip:port peers can dial: {}",
          base::Quote(opts.AnnounceEndpoint), ap.error()));
  }

  // Relies on DataDir being nonempty, checked first: "/var/lib/d" gives "/var/lib/d/coravel.sock".
  if (opts.SocketPath.empty())
    opts.SocketPath = (std::filesystem::path(opts.DataDir) / "coravel.sock").string();
  if (opts.DeviceName.empty()) opts.DeviceName = Hostname();
  if (opts.BaseURL.empty()) opts.BaseURL = std::string(kDefaultGitHubBaseURL);
  // This address has no default and stays empty when not given. AccountsURL gets its default
  // before trimming, so given and default values end up in the same form.
  opts.AccountWorkerURL = TrimRight(std::move(opts.AccountWorkerURL), '/');
  if (opts.AccountsURL.empty()) opts.AccountsURL = std::string(kDefaultAccountsURL);
  opts.AccountsURL = TrimRight(std::move(opts.AccountsURL), '/');
  if (!opts.Logger) opts.Logger = logsink::ProcessLogger().Func();
  return opts;
}

}  // namespace dovand
