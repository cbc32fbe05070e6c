// The pieces of the port-mapping upkeep, one concern a file: the loop
// (upkeep.cc), the default gateway (gateway.cc), NAT-PMP and PCP
// (natpmp.cc), SSDP discovery (ssdp.cc) and the UPnP IGD device
// description and SOAP calls (igd.cc). Named here for the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "logsink/sink.h"
#include "netio/kernel.h"
#include "portmap/portmap.h"

namespace portmap {

// --- the upkeep (upkeep.cc) ---

// One full mapping attempt under the context it is given.
using Attempt = std::function<base::Result<Grant>(const base::Context&)>;

// The loop of Maintain with its attempt, the clock its waits between
// attempts run on and the log function passed in. Each attempt runs under
// a child of ctx that ends kAttemptLimit later on the system clock.
void maintainWith(const base::Context& ctx, const Attempt& attempt, const OnChange& on_change,
                  base::Clock& clock, const logsink::LogFunc& logf);

// The wait before renewing a grant of this lifetime: half of it, held
// within kRenewAtLeast and kRenewAtMost (a half that is not above zero
// becomes kRenewAtMost).
base::Duration renewAfter(base::Duration lifetime);

// NAT-PMP, then PCP, then UPnP IGD on the default gateway, for port.
base::Result<Grant> attemptMapping(const base::Context& ctx, uint16_t port);
// The same with the gateway given (the steps after finding it).
base::Result<Grant> attemptMappingVia(const base::Context& ctx, const base::IPAddr& gateway,
                                      uint16_t port);

// --- the default gateway (gateway.cc) ---

// The IPv4 default gateway of the calling thread's network namespace,
// from the kernel's routing table (a netlink route dump).
base::Result<base::IPAddr> defaultGateway();
// The gateway of the first IPv4 default route (destination 0.0.0.0/0)
// that names an IPv4 gateway, in a netlink route dump (RTM_NEWROUTE
// messages, others passed over); "no default route" otherwise.
base::Result<base::IPAddr> gatewayInRouteDump(std::span<const uint8_t> dump);

// --- NAT-PMP and PCP (natpmp.cc) ---

// How long either protocol waits for its answers in all.
inline constexpr base::Duration kProbeCap = base::seconds(3);

base::Result<Grant> natpmpMap(const base::Context& ctx, const base::AddrPort& gateway,
                              uint16_t internal_port, base::Duration lease);
// One NAT-PMP request and its answer.
base::Result<std::vector<uint8_t>> natpmpExchange(netio::UDPConn& sock,
                                                  const base::AddrPort& gateway,
                                                  std::span<const uint8_t> request,
                                                  uint8_t expected_op, size_t least);
base::Result<Grant> pcpMap(const base::Context& ctx, const base::AddrPort& gateway,
                           uint16_t internal_port, base::Duration lease);
// The earlier of now + cap and the context's deadline.
base::SteadyTime probeDeadline(const base::Context& ctx, base::Duration cap);

// --- SSDP (ssdp.cc) ---

inline constexpr size_t kSSDPAnswerBytes = 4096;
inline constexpr size_t kMaxLocations = 8;
inline constexpr base::Duration kSSDPWait = base::milliseconds(2500);
// The discovery request, byte for byte.
std::string_view ssdpRequest();

// The description locations that the gateway's answers name, in the order
// first heard. Answers from any other sender are passed over, and so are
// locations that are not http URLs on the gateway's address.
base::Result<std::vector<std::string>> ssdpDiscover(const base::Context& ctx,
                                                    const base::IPAddr& gateway);
// The first Location header of one SSDP answer, or "".
std::string ssdpLocation(std::string_view datagram);
// Whether a location may be followed: an http URL whose host is the
// gateway's address.
bool locationOnGateway(std::string_view location, const base::IPAddr& gateway);

// --- UPnP IGD (igd.cc) ---

// A description or a SOAP answer is read up to this much; more is cut off.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;

struct UpnpService {
  std::string ServiceType;
  std::string ControlURL;
};
struct UpnpDevice {
  std::string DeviceType;
  std::vector<UpnpService> Services;
  std::vector<UpnpDevice> Devices;
};

// The root device of a description document.
base::Result<UpnpDevice> parseDescription(std::string_view xml);
// The first WANIPConnection or WANPPPConnection service: the device's own
// services in order, then each embedded device, depth first.
std::optional<UpnpService> wanServiceIn(const UpnpDevice& device);

base::Result<Grant> upnpMap(const base::Context& ctx, const std::string& location,
                            uint16_t internal_port, base::Duration lease);
// The control URL (resolved against the location; only http on the
// location's own host) and the service type.
base::Result<std::pair<std::string, std::string>> findWANService(const base::Context& ctx,
                                                                 const std::string& location);
base::Result<base::IPAddr> soapExternalIP(const base::Context& ctx, const std::string& control_url,
                                          const std::string& service_type);
base::Status soapAddMapping(const base::Context& ctx, const std::string& control_url,
                            const std::string& service_type, uint16_t port,
                            const base::IPAddr& local, base::Duration lease);
// Arguments as (element, text) in order.
using SoapArgs = std::vector<std::pair<std::string, std::string>>;
base::Result<std::string> soapCall(const base::Context& ctx, const std::string& control_url,
                                   const std::string& service_type, const std::string& action,
                                   const SoapArgs& args);
// The SOAP request body.
std::string soapBody(const std::string& service_type, const std::string& action,
                     const SoapArgs& args);
base::Result<base::IPAddr> localAddressToward(const std::string& location);

// RFC 3986 reference resolution of ref against an absolute base URL.
base::Result<std::string> resolveReference(std::string_view base, std::string_view ref);

}  // namespace portmap
