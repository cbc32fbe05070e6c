// UPnP IGD: the device description, the WAN connection service in it, and
// the two SOAP calls (GetExternalIPAddress, AddPortMapping). Mappings are
// only ever added; they lapse with their lease.
//
// Descriptions and SOAP answers come from the local network, so each is
// read up to kMaxDocumentBytes, and a control URL is followed only when it
// is http on the host the description came from.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tinyxml2.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "http/client.h"
#include "http/message.h"
#include "portmap/protocols.h"

namespace portmap {

namespace {

// Obtains a UDP port mapping from a UPnP router. upnpMap drives the steps in order: findWANService
// fetches the description and picks a service and its control URL, soapExternalIP asks for the
// public address, localAddressToward finds this host's address on the way to the router, and
// soapAddMapping requests the mapping. Both SOAP requests go through soapCall, and XML elements
// are matched by local name, so a router's choice of namespace prefixes does not matter.
constexpr std::string_view kMappingDescription = "coravel";

// Routers close connections at will, and an idle one kept for an hour
// between renewals would be stale: every exchange gets a connection of its
// own.
std::shared_ptr<http::Transport> upnpTransport() {
  // Built on the first call and shared by later ones; the language makes this initialisation safe
  // when several threads arrive at once.
  static const std::shared_ptr<http::Transport> t = [] {
    http::TransportConfig cfg;
    cfg.disable_keep_alives = true;
    return http::Transport::New(cfg);
  }();
  return t;
}

// The body up to cap bytes; the rest is not read.
base::Result<std::string> readCapped(http::Body& body, size_t cap) {
  std::string out;
  std::array<char, 16 * 1024> buf{};
  while (out.size() < cap) {
    // Each read asks for no more than what is left of the cap: with a cap of 20000 and full reads,
    // 16384 bytes are followed by at most 3616.
    auto n = body.Read(buf.data(), std::min(buf.size(), cap - out.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// An element's name without its namespace prefix.
std::string_view localName(const tinyxml2::XMLElement* e) {
  std::string_view n = e->Name();
  if (size_t c = n.find(':'); c != std::string_view::npos) n.remove_prefix(c + 1);
  return n;
}

// A null parent gives null, just as a missing child does, so lookups can be nested and the result
// tested once at the end.
const tinyxml2::XMLElement* child(const tinyxml2::XMLElement* e, std::string_view name) {
  for (auto* c = e ? e->FirstChildElement() : nullptr; c; c = c->NextSiblingElement())
    if (localName(c) == name) return c;
  return nullptr;
}

// A missing element and one without text both come out as an empty string, so callers need no null
// check.
std::string textOf(const tinyxml2::XMLElement* e) {
  const char* t = e ? e->GetText() : nullptr;
  std::string_view s = t ? t : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Recurses through deviceList, so embedded devices become a tree. textOf copies the strings out of
// the XML nodes, which matters because parseDescription's document, the owner of those nodes, is
// gone by the time the result is used.
UpnpDevice readDevice(const tinyxml2::XMLElement* d) {
  UpnpDevice dev;
  dev.DeviceType = textOf(child(d, "deviceType"));
  if (auto* list = child(d, "serviceList")) {
    for (auto* s = list->FirstChildElement(); s; s = s->NextSiblingElement()) {
      if (localName(s) != "service") continue;
      dev.Services.push_back({textOf(child(s, "serviceType")), textOf(child(s, "controlURL"))});
    }
  }
  if (auto* list = child(d, "deviceList")) {
    for (auto* e = list->FirstChildElement(); e; e = e->NextSiblingElement())
      if (localName(e) == "device") dev.Devices.push_back(readDevice(e));
  }
  return dev;
}

// Works in one pass over the input, so an ampersand it has written is not escaped again: a&b
// becomes a&amp;b.
std::string escapeXML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Error unavailable(std::string_view what, const auto&... args) {
  // The format arrives as a run-time string, so the compiler does not check it against the
  // arguments; a placeholder without an argument makes fmt throw.
  return base::Wrapf(ErrUnavailable, "{}: {}", ErrUnavailable,
                     fmt::format(fmt::runtime(what), args...));
}

}  // namespace

base::Result<UpnpDevice> parseDescription(std::string_view xml) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS)
    return base::Failf("{}", doc.ErrorStr());
  const auto* root = doc.RootElement();
  const auto* device = child(root, "device");
  if (!device) return base::Failf("no root device in the description");
  return readDevice(device);
}

// Searches depth first: a device's own services come before those of its embedded devices, and the
// first match wins. The colons on both sides make the whole type name match while leaving the
// version open, so WANIPConnection:1 and WANIPConnection:2 both qualify.
std::optional<UpnpService> wanServiceIn(const UpnpDevice& device) {
  for (const auto& s : device.Services) {
    if (s.ServiceType.find(":WANIPConnection:") != std::string::npos ||
        s.ServiceType.find(":WANPPPConnection:") != std::string::npos)
      return s;
  }
  for (const auto& d : device.Devices)
    if (auto s = wanServiceIn(d)) return s;
  return std::nullopt;
}

base::Result<std::pair<std::string, std::string>> findWANService(const base::Context& ctx,
                                                                 const std::string& location) {
  auto req = http::NewRequest("GET", location);
  if (!req) return base::Fail(base::Wrap(req.error(), "portmap: upnp description " + location));
  http::Client client(upnpTransport());
  auto res = client.Do(ctx, *req);
  if (!res) return base::Fail(unavailable("description unreachable: {}", res.error()));
  // The status is not looked at: some routers answer 404 with the document.
  auto body = readCapped(*res->body, kMaxDocumentBytes);
  (void)res->body->Close();
  if (!body) return base::Fail(unavailable("description unreadable: {}", body.error()));
  auto root = parseDescription(*body);
  if (!root) return base::Fail(unavailable("description unreadable: {}", root.error()));
  auto service = wanServiceIn(*root);
  if (!service) return base::Fail(unavailable("no WAN connection service at {}", location));

  auto loc = http::ParseURL(location);
  if (!loc) return base::Fail(base::Wrap(loc.error(), "portmap: upnp location " + location));
  if (auto ref = http::ParseURL(service->ControlURL); !ref)
    return base::Fail(unavailable("control URL unreadable: {}", ref.error()));
  // The description may give a relative control URL, so it is resolved against the location first
  // and the host check below runs on the full URL.
  auto control = resolveReference(location, service->ControlURL);
  if (!control) return base::Fail(unavailable("control URL unreadable: {}", control.error()));
  auto cu = http::ParseURL(*control);
  if (!cu) return base::Fail(unavailable("control URL unreadable: {}", cu.error()));
  // Host names are compared without their ports, so a control URL on another port of the same host
  // is accepted. One that carries user information is refused.
  if (cu->scheme != "http" || !cu->userinfo.empty() || cu->Hostname() != loc->Hostname())
    return base::Fail(
        unavailable("control URL {} is not on the description's host {}", *control, loc->host));
  return std::pair{*control, service->ServiceType};
}

// Argument values and the service type are escaped, but the action and the argument names go in as
// they are, so callers must pass valid XML names.
std::string soapBody(const std::string& service_type, const std::string& action,
                     const SoapArgs& args) {
  std::string inner;
  for (const auto& [name, value] : args)
    inner += fmt::format("<{0}>{1}</{0}>", name, escapeXML(value));
  return fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
      "<s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body>\n"
      "</s:Envelope>",
      action, escapeXML(service_type), inner);
}

base::Result<std::string> soapCall(const base::Context& ctx, const std::string& control_url,
                                   const std::string& service_type, const std::string& action,
                                   const SoapArgs& args) {
  auto req = http::NewRequest("POST", control_url, soapBody(service_type, action, args));
  if (!req) return base::Fail(base::Wrap(req.error(), "portmap: upnp " + action));
  req->header.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  // The header repeats the service type and action that soapBody puts in the envelope, joined by #
  // and enclosed in quotes; the two must agree.
  req->header.Set("SOAPAction", fmt::format("\"{}#{}\"", service_type, action));
  http::Client client(upnpTransport());
  auto res = client.Do(ctx, *req);
  if (!res) return base::Fail(unavailable("{} failed: {}", action, res.error()));
  auto body = readCapped(*res->body, kMaxDocumentBytes);
  (void)res->body->Close();
  if (!body) return base::Fail(unavailable("{} response unreadable: {}", action, body.error()));
  // Here the status does count, unlike for the description. A SOAP fault, which comes with status
  // 500, is therefore reported by its number and its text is dropped.
  if (res->status_code != http::kStatusOK)
    return base::Fail(unavailable("{} answered {}", action, res->status_code));
  return body;
}

base::Result<base::IPAddr> soapExternalIP(const base::Context& ctx, const std::string& control_url,
                                          const std::string& service_type) {
  auto body = soapCall(ctx, control_url, service_type, "GetExternalIPAddress", {});
  if (!body) return base::Fail(body.error());
  tinyxml2::XMLDocument doc;
  if (doc.Parse(body->data(), body->size()) != tinyxml2::XML_SUCCESS)
    return base::Fail(unavailable("external address unreadable: {}", doc.ErrorStr()));
  // If any level is missing, child passes the null on, and the single test below covers the whole
  // path.
  const auto* at = child(child(child(doc.RootElement(), "Body"), "GetExternalIPAddressResponse"),
                         "NewExternalIPAddress");
  if (!at)
    return base::Fail(unavailable("external address unreadable: {}", "no NewExternalIPAddress"));
  const char* raw = at->GetText();
  // GetText gives null for an element without text, and a std::string must not be built from null.
  const std::string text = raw ? raw : "";
  auto ip = base::IPAddr::Parse(text);
  if (!ip) return base::Fail(unavailable("external address {}: {}", base::Quote(text), ip.error()));
  // An unspecified address parses without error but names no host, so it needs a check of its own.
  if (ip->IsUnspecified()) return base::Fail(unavailable("upnp gave no external address"));
  return ip->Unmap();
}

base::Status soapAddMapping(const base::Context& ctx, const std::string& control_url,
                            const std::string& service_type, uint16_t port,
                            const base::IPAddr& local, base::Duration lease) {
  const std::string p = std::to_string(port);
  // The same port is requested outside and inside, which upnpMap relies on when it builds the
  // grant. The lease goes out in whole seconds with any fraction cut: one hour is sent as 3600,
  // and the empty duration of upnpMap's second try as 0.
  const SoapArgs args{
      {"NewRemoteHost", ""},
      {"NewExternalPort", p},
      {"NewProtocol", "UDP"},
      {"NewInternalPort", p},
      {"NewInternalClient", local.String()},
      {"NewEnabled", "1"},
      {"NewPortMappingDescription", std::string(kMappingDescription)},
      {"NewLeaseDuration",
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lease).count())},
  };
  auto body = soapCall(ctx, control_url, service_type, "AddPortMapping", args);
  if (!body) return base::Fail(body.error());
  return base::Ok();
}

// Connects a UDP socket toward the router and reads back its local address. Connecting a datagram
// socket sends nothing; it only makes the kernel choose a route and with it the source address,
// which is the one the router should forward to.
base::Result<base::IPAddr> localAddressToward(const std::string& location) {
  auto u = http::ParseURL(location);
  if (!u) return base::Fail(base::Wrap(u.error(), "portmap: upnp location " + location));
  const std::string& hostpart = u->host;
  auto fail = [&](std::string_view why) {
    return base::Fail(unavailable("no route toward {}: {}", hostpart, why));
  };
  // Only a literal IP address is accepted here; a host name is not looked up and ends in the error
  // below.
  auto ip = base::IPAddr::Parse(u->Hostname());
  if (!ip) return fail(ip.error().text());
  // A location without a port is on the scheme's default port, as the
  // description was fetched.
  uint16_t port = 80;
  if (!u->Port().empty()) {
    unsigned long p = std::strtoul(u->Port().c_str(), nullptr, 10);
    // Checked before the narrowing to 16 bits, where 65616 would otherwise turn into port 80.
    if (p == 0 || p > 65535) return fail("invalid port");
    port = static_cast<uint16_t>(p);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  sockaddr_storage ss{};
  const unsigned len = base::AddrPort(ip->Unmap(), port).ToSockaddr(&ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved before close, which may overwrite errno; the same is done after getsockname.
    const int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  const int got = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  const int e = errno;
  ::close(fd);
  if (got != 0) return fail(std::strerror(e));
  auto ap = base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&local), local_len);
  if (!ap) return fail(ap.error().text());
  return ap->ip().Unmap();
}

base::Result<Grant> upnpMap(const base::Context& ctx, const std::string& location,
                            uint16_t internal_port, base::Duration lease) {
  auto service = findWANService(ctx, location);
  if (!service) return base::Fail(service.error());
  const auto& [control, type] = *service;
  // Asked before the mapping is added, so a router without a usable public address is given up on
  // with no mapping left behind.
  auto external = soapExternalIP(ctx, control, type);
  if (!external) return base::Fail(external.error());
  auto local = localAddressToward(location);
  if (!local) return base::Fail(local.error());
  // Any failure leads to the second try, not just a refusal of the lease. If that fails as well,
  // its error is the one returned and the first is dropped.
  if (auto added = soapAddMapping(ctx, control, type, internal_port, *local, lease); !added) {
    // Some routers take only mappings without expiry.
    if (auto again = soapAddMapping(ctx, control, type, internal_port, *local, {}); !again)
      return base::Fail(again.error());
  }
  // The grant carries the requested lease in both cases, also when the mapping was made without
  // expiry.
  return Grant{base::AddrPort(*external, internal_port).String(), lease};
}

}  // namespace portmap
