// Dial paths: how the control plane's HTTP clients open TCP connections.
//
// DialLive is the dial function of every control-plane HTTP client
// (egress/http_client.h). It first dials the ordinary way, through the
// system's routing, retrying once on the other IP family; when that fails it
// dials the same address once through each live interface of the host that
// is neither loopback nor point-to-point, with the socket bound to that
// interface (platform/interface_bind.h), so that a control-plane call can
// still leave through a working interface when the default route is dead
// (a tunnel that no longer carries traffic, say).
//
// Every single connection attempt is limited to kDialTimeout; interfaces are
// tried one after another, never in parallel, and once the caller's context
// ends no further interface is tried. Nothing here logs and nothing keeps
// state: every failure goes back to the request that caused the dial, and
// any number of threads may dial at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "netio/conn.h"

namespace egress {

// The limit of every single connection attempt.
inline constexpr base::Duration kDialTimeout = base::seconds(10);

// One candidate interface for a bound dial.
struct PathIface {
  std::string name;  // the system's interface name
  int index = 0;     // the system's interface index
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  std::vector<base::IPAddr> addrs;  // the interface's IP addresses
};

// Payloads on dial errors (found with base::As).
//
// A connection attempt that failed while reaching a TCP address: the
// network dialled ("tcp", "tcp4", "tcp6") and the IP it tried.
struct DialOpError {
  std::string network;
  base::IPAddr ip;
};
// An address error: the name has no address of the family asked for, or
// the address text was unusable. Nothing was dialled.
struct DialAddrError {};

using ConnResult = base::Result<std::shared_ptr<netio::Conn>>;

// Prepares a fresh socket before it connects (family is the destination's,
// AF_INET or AF_INET6); an error fails that connection attempt with it.
using SocketControl = std::function<base::Status(int fd, int family)>;

// One connection attempt: dials "tcp", "tcp4" or "tcp6" to "host:port" (an
// IP literal or a name for the system's resolver, whose addresses of the
// network's family are tried in order; the first failure is given) within
// kDialTimeout, each socket prepared by control first. Errors read
// "dial tcp 192.0.2.1:443: connect: connection refused" (DialOpError),
// "dial tcp6: address example.net: no suitable address found"
// (DialAddrError) or "dial tcp: lookup example.net: no such host"; the
// context's end reads "...: context canceled" (its error stays testable),
// the attempt's own limit "...: i/o timeout" (netio::ErrTimeout).
ConnResult DialAttempt(const base::Context& ctx, std::string_view network, std::string_view address,
                       const SocketControl& control = {});

// A dialer of one attempt (DialAttempt without a socket control); tests
// hand a scripted one to DialBothFamilies.
using AttemptFunc = std::function<ConnResult(const base::Context& ctx, std::string_view network,
                                             std::string_view address)>;

// The transport's dial function: DialEveryPath over LivePaths().
ConnResult DialLive(const base::Context& ctx, std::string_view network, std::string_view address);

// The ordinary dial (DialBothFamilies); when it fails, one bound dial per
// path in order, until one connects or the context ends. A full failure
// reads "<ordinary failure>; via <name>: <failure>; via <name>: <failure>"
// and wraps the ordinary failure; with no paths (or none tried) the
// ordinary failure is given alone.
ConnResult DialEveryPath(const base::Context& ctx, std::string_view network,
                         std::string_view address, const std::vector<PathIface>& paths);

// The host's interfaces (in the system's order) that AlternatePaths keeps;
// none when they cannot be listed.
std::vector<PathIface> LivePaths();

// Keeps, in order, each interface that is up, neither loopback nor
// point-to-point, and has a global unicast address (not unspecified, not
// 255.255.255.255, not loopback, multicast or link-local; private ranges
// count).
std::vector<PathIface> AlternatePaths(const std::vector<PathIface>& paths);

// Dials the ordinary way; when that fails on network "tcp" with an error
// that names the IP it could not reach, and the address's host is a name
// (not an IP literal), dials once more on the other family. A second
// failure that is an address error gives the first failure alone, any
// other gives JoinErr(first, second).
ConnResult DialBothFamilies(const base::Context& ctx, std::string_view network,
                            std::string_view address);
ConnResult DialBothFamilies(const base::Context& ctx, std::string_view network,
                            std::string_view address, const AttemptFunc& dial);

// "tcp6" when network is exactly "tcp" and err names an IPv4 address it
// failed to reach (IPv4-mapped included), "tcp4" when it names an IPv6 one,
// "" in every other case.
std::string OtherFamilyNetwork(std::string_view network, const base::Error& err);

// Dials with every socket bound to the interface with the given index
// before it connects. Network "tcp" tries "tcp4" and then "tcp6"; an IPv6
// failure that is an address error gives the IPv4 failure alone, any other
// JoinErr(IPv4 failure, IPv6 failure). Other networks dial once.
ConnResult DialBound(const base::Context& ctx, std::string_view network, std::string_view address,
                     int index);

// "<first>; <second>": wraps first (testable as the cause), adds second's
// text.
base::Error JoinErr(const base::Error& first, const base::Error& second);

// Whether a dial failed on its address: the name has no address of the
// family asked for, or the address text was unusable.
bool IsNoSuitableAddress(const base::Error& err);

}  // namespace egress
