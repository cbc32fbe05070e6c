// SSDP discovery of UPnP root devices: one search to the multicast group
// and one to the gateway itself, then the answers for 2.5 s.
//
// Only the gateway is asked for a mapping, so only the gateway's answers
// count, and only locations on the gateway's own address are kept: any
// other host of the local network could otherwise make this device fetch
// and post to a URL of its choosing, or hand it a false public address.
#include <algorithm>
#include <array>
#include <chrono>

#include "http/header.h"
#include "http/url.h"
#include "portmap/protocols.h"

namespace portmap {

namespace {
constexpr std::string_view kSSDPGroup = "239.255.255.250";
constexpr uint16_t kSSDPPort = 1900;

// The next line of text (without its CR LF or LF), advancing rest.
std::string_view nextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string_view ssdpRequest() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: upnp:rootdevice\r\n"
         "\r\n";
}

std::string ssdpLocation(std::string_view datagram) {
  std::string_view rest = datagram;
  // The status line: "HTTP/1.x NNN reason".
  std::string_view status = nextLine(rest);
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ') return "";
  for (size_t i = 9; i < 12; ++i)
    if (status[i] < '0' || status[i] > '9') return "";
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return "";
    if (http::EqualFold(trimSpace(line.substr(0, colon)), "Location"))
      return std::string(trimSpace(line.substr(colon + 1)));
  }
  return "";
}

bool locationOnGateway(std::string_view location, const base::IPAddr& gateway) {
  auto u = http::ParseURL(location);
  if (!u || u->scheme != "http" || !u->userinfo.empty()) return false;
  auto host = base::IPAddr::Parse(u->Hostname());
  return host && host->Unmap() == gateway.Unmap();
}

base::Result<std::vector<std::string>> ssdpDiscover(const base::Context& ctx,
                                                    const base::IPAddr& gateway) {
  auto sock = netio::ListenUDP("udp4", "0.0.0.0:0");
  if (!sock) return base::Fail(base::Wrap(sock.error(), "portmap: ssdp socket"));
  auto& s = *sock;
  base::SteadyTime deadline = std::chrono::steady_clock::now() + kSSDPWait;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  (void)s->SetReadDeadline(deadline);
  (void)s->SetWriteDeadline(deadline);
  auto reg = ctx.OnDone([s] {
    const auto now = std::chrono::steady_clock::now();
    (void)s->SetReadDeadline(now);
    (void)s->SetWriteDeadline(now);
  });
  struct Closer {
    base::Context::Registration& reg;
    netio::UDPConn& s;
    ~Closer() {
      reg.Reset();
      (void)s.Close();
    }
  } closer{reg, *s};

  const std::string_view req = ssdpRequest();
  const base::IPAddr group = *base::IPAddr::Parse(kSSDPGroup);
  (void)s->WriteTo(req.data(), req.size(), base::AddrPort(group, kSSDPPort));
  (void)s->WriteTo(req.data(), req.size(), base::AddrPort(gateway.Unmap(), kSSDPPort));

  std::vector<std::string> found;
  std::array<char, kSSDPAnswerBytes> buf{};
  while (found.size() < kMaxLocations) {
    auto got = s->ReadFrom(buf.data(), buf.size());
    if (!got) break;
    if (got->second.ip().Unmap() != gateway.Unmap()) continue;
    std::string loc = ssdpLocation(std::string_view(buf.data(), got->first));
    if (loc.empty() || !locationOnGateway(loc, gateway)) continue;
    if (std::find(found.begin(), found.end(), loc) != found.end()) continue;
    found.push_back(std::move(loc));
  }
  if (found.empty())
    return base::Fail(
        base::Wrapf(ErrUnavailable, "{}: nothing answered discovery", ErrUnavailable));
  return found;
}

}  // namespace portmap
