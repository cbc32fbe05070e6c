// The fake routers: a NAT-PMP/PCP responder and a UPnP IGD.
#include "testing/fake_portmap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "http/body.h"

namespace portmaptest {

namespace {

// Read deadline of both serve loops. A loop blocked on a quiet socket looks at stop_ again after
// at most this long, which bounds how long a destructor waits in join.
constexpr base::Duration kWake = base::milliseconds(50);

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift. Left as int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// High half first, so 3600 (0x00000E10) is written as 00 00 0E 10.
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The text between <name> and </name>, or "".
std::string element(std::string_view xml, std::string_view name) {
  // Only a bare tag matches: one with attributes or a namespace prefix yields "". The first
  // occurrence wins, and the closing tag is looked for only after it.
  const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  size_t a = xml.find(open);
  if (a == std::string_view::npos) return "";
  a += open.size();
  size_t b = xml.find(close, a);
  return b == std::string_view::npos ? "" : std::string(xml.substr(a, b - a));
}

}  // namespace

FakeNatpmp::FakeNatpmp(const std::string& listen, Settings s) : settings_(std::move(s)) {
  auto c = netio::ListenUDP("udp4", listen);
  if (!c) {
    fmt::print(stderr, "fake natpmp: listen on {}: {}\n", listen, c.error());
    std::abort();
  }
  conn_ = *c;
  // Read back from the socket, so listening on port 0 still gives the port that was really bound.
  port_ = conn_->LocalAddr().port();
  // Started last, because Serve uses conn_ as soon as it runs.
  serving_ = std::thread([this] { Serve(); });
}

FakeNatpmp::~FakeNatpmp() {
  stop_.store(true);
  // The join comes before the close, so the socket is never closed under a thread still reading
  // from it.
  serving_.join();
  (void)conn_->Close();
}

void FakeNatpmp::Set(Settings s) {
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
}

std::vector<MapRequest> FakeNatpmp::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeNatpmp::Serve() {
  std::array<uint8_t, 1500> buf{};
  while (!stop_.load()) {
    (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + kWake);
    auto got = conn_->ReadFrom(buf.data(), buf.size());
    // A passed deadline and a failed read are treated alike: back to the stop_ check.
    if (!got) continue;
    // Counts every datagram, including those Answer drops without a reply.
    received_.fetch_add(1);
    Answer(buf.data(), got->first, got->second);
  }
}

// Picks the protocol by the version byte and the operation by the low bits of the next byte. The
// settings are copied once under the lock, so one reply never mixes two Set calls and nothing is
// sent with mu_ held.
void FakeNatpmp::Answer(const uint8_t* req, size_t n, const base::AddrPort& from) {
  Settings s;
  {
    std::lock_guard lock(mu_);
    s = settings_;
  }
  const auto ext = base::IPAddr::Parse(s.external_ip).value_or(base::IPAddr());
  const uint32_t epoch = 1000;
  if (n < 2) return;
  // A PCP map request is a 24-byte header plus 36 bytes of map data. Requiring all 60 here keeps
  // the fixed offsets read further down in bounds; a shorter version 2 packet gets the
  // unsupported-version reply.
  const bool natpmp = req[0] == 0, pcp = req[0] == 2 && n >= 60;
  if ((natpmp && !s.natpmp) || (pcp && !s.pcp) || (!natpmp && !pcp)) {
    // "Unsupported version", in the NAT-PMP form.
    std::array<uint8_t, 16> a{0, static_cast<uint8_t>(128 | (req[1] & 0x7f)), 0, 1};
    put32(&a[4], epoch);
    (void)conn_->WriteTo(a.data(), a.size(), from);
    return;
  }
  if (natpmp && req[1] == 0) {
    std::array<uint8_t, 12> a{0, 128};
    put16(&a[2], s.natpmp_result);
    put32(&a[4], epoch);
    const auto b = ext.bytes4();
    std::memcpy(&a[8], b.data(), 4);
    (void)conn_->WriteTo(a.data(), a.size(), from);
    return;
  }
  // The lease ends at byte 11, hence the 12-byte minimum. Opcode 1 is the UDP mapping; a TCP one
  // (opcode 2) or a short request is neither recorded nor answered.
  if (natpmp && req[1] == 1 && n >= 12) {
    const uint16_t internal = get16(&req[4]);
    const uint32_t lease = get32(&req[8]);
    {
      std::lock_guard lock(mu_);
      // Recorded whatever natpmp_result says, so refused requests show up in Requests too.
      requests_.push_back({"natpmp", internal, lease, "", from.String()});
    }
    std::array<uint8_t, 16> a{0, 129};
    put16(&a[2], s.natpmp_result);
    put32(&a[4], epoch);
    put16(&a[8], internal);
    // A zero external_port or lifetime setting means "grant what was asked": internal port 4000
    // with lease 3600 comes back as external port 4000 for 3600 seconds.
    put16(&a[10], s.external_port ? s.external_port : internal);
    put32(&a[12], s.lifetime ? s.lifetime : lease);
    (void)conn_->WriteTo(a.data(), a.size(), from);
    return;
  }
  if (pcp && (req[1] & 0x7f) == 1) {
    const uint16_t internal = get16(&req[40]);
    const uint32_t lease = get32(&req[4]);
    std::array<uint8_t, 16> client{};
    std::memcpy(client.data(), &req[8], 16);
    {
      std::lock_guard lock(mu_);
      std::string nonce;
      // The 12 nonce bytes become 24 hex digits, which lets a test compare the nonces of
      // successive requests as text.
      for (size_t i = 24; i < 36; ++i) nonce += fmt::format("{:02x}", req[i]);
      requests_.push_back({"pcp", internal, lease, base::IPAddr::V6(client).Unmap().String(),
                           from.String(), nonce});
    }
    std::array<uint8_t, 60> a{};
    a[0] = 2;
    // Opcode 1 with the response bit: 1 + 128 = 129.
    a[1] = 129;
    a[3] = s.pcp_result;
    put32(&a[4], s.lifetime ? s.lifetime : lease);
    put32(&a[8], epoch);
    std::memcpy(&a[24], &req[24], 12);  // the nonce
    // The protocol byte is echoed, so UDP and TCP mappings are answered alike.
    a[36] = req[36];
    put16(&a[40], internal);
    put16(&a[42], s.external_port ? s.external_port : internal);
    // PCP carries addresses in 16 bytes, so an IPv4 external address is sent in its IPv6 form.
    const auto b = ext.To6().bytes16();
    std::memcpy(&a[44], b.data(), 16);
    (void)conn_->WriteTo(a.data(), a.size(), from);
  }
}

FakeIGD::FakeIGD(const std::string& ip, Settings s) : ip_(ip), settings_(std::move(s)) {
  // The HTTP server comes up before the SSDP thread, since Location needs its URL to answer a
  // search.
  http_ = std::make_unique<httptest::Server>(
      [this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); }, ip + ":0");
  // Without SSDP there is neither socket nor thread, which is why the destructor tests for both.
  if (!settings_.ssdp) return;
  auto c = netio::ListenUDP("udp4", "0.0.0.0:1900");
  if (!c) {
    fmt::print(stderr, "fake igd: listen on 1900: {}\n", c.error());
    std::abort();
  }
  ssdp_ = *c;
  ip_mreq m{};
  ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
  ::inet_pton(AF_INET, ip.c_str(), &m.imr_interface);
  if (::setsockopt(ssdp_->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    fmt::print(stderr, "fake igd: join the SSDP group on {}: {}\n", ip, std::strerror(errno));
    std::abort();
  }
  serving_ = std::thread([this] { ServeSSDP(); });
}

FakeIGD::~FakeIGD() {
  stop_.store(true);
  if (serving_.joinable()) serving_.join();
  if (ssdp_) (void)ssdp_->Close();
  http_->Close();
}

std::string FakeIGD::Location() const { return http_->URL() + "/rootDesc.xml"; }

std::vector<MapRequest> FakeIGD::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeIGD::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

void FakeIGD::ServeSSDP() {
  std::array<char, 2048> buf{};
  while (!stop_.load()) {
    (void)ssdp_->SetReadDeadline(std::chrono::steady_clock::now() + kWake);
    auto got = ssdp_->ReadFrom(buf.data(), buf.size());
    if (!got) continue;
    std::string_view req(buf.data(), got->first);
    // Only the request line is checked. The search target is ignored, so every search is answered
    // as upnp:rootdevice.
    if (!req.starts_with("M-SEARCH * HTTP/1.1\r\n")) continue;
    const std::string loc = settings_.location.empty() ? Location() : settings_.location;
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n"
        "USN: uuid:fake-igd::upnp:rootdevice\r\nEXT:\r\nSERVER: fake/1.0 UPnP/1.1\r\n"
        "LOCATION: {}\r\n\r\n",
        loc);
    // Counts searches whose answer was sent, not those received.
    if (ssdp_->WriteTo(answer.data(), answer.size(), got->second)) searches_.fetch_add(1);
  }
}

// Serves the description on GET and SOAP calls on POST. The path is recorded before anything is
// judged, so requests that end in an error are listed too.
void FakeIGD::Handle(http::ResponseWriter& w, http::Request& r) {
  {
    std::lock_guard lock(mu_);
    paths_.push_back(r.url.path);
  }
  if (r.method == "GET" && r.url.path == "/rootDesc.xml") {
    const std::string doc = fmt::format(
        R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType><controlURL>/ctl/L3F</controlURL></service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><controlURL>/ctl/CmnIfCfg</controlURL></service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>{}</serviceType><controlURL>{}</controlURL></service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
)",
        settings_.service_type, settings_.control_url);
    w.Header().Set("Content-Type", "text/xml");
    // The document is sent even when the configured status is an error.
    w.WriteHeader(settings_.description_status);
    (void)w.Write(doc);
    return;
  }
  if (r.method != "POST") {
    w.WriteHeader(404);
    return;
  }
  // The one control URL this device serves, whatever its description lists.
  const bool control = r.url.path == "/ctl/IPConn";
  // A body that can't be read, for instance one over the 64 KiB limit, counts as empty; its
  // elements then read as "" and its numbers as 0.
  auto body = http::ReadAll(*r.body, 1 << 16);
  const std::string b = body ? *body : "";
  const std::string action = r.header.Get("SOAPAction");
  auto answer = [&](int status, const std::string& inner) {
    w.Header().Set("Content-Type", "text/xml; charset=\"utf-8\"");
    w.WriteHeader(status);
    (void)w.Write(fmt::format(
        "<?xml version=\"1.0\"?>\n<s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>{}</s:Body></"
        "s:Envelope>",
        inner));
  };
  // The header value is quoted, so the prefix starts with a quote and each action compared below
  // ends with one. An action for another service type fails here, even on the right path.
  const std::string want_type = "\"" + settings_.service_type + "#";
  if (!control || !action.starts_with(want_type)) {
    answer(500, "<s:Fault><faultstring>UPnPError</faultstring></s:Fault>");
    return;
  }
  if (action == want_type + "GetExternalIPAddress\"") {
    answer(200,
           fmt::format("<u:GetExternalIPAddressResponse xmlns:u=\"{}\"><NewExternalIPAddress>{}"
                       "</NewExternalIPAddress></u:GetExternalIPAddressResponse>",
                       settings_.service_type, settings_.external_ip));
    return;
  }
  if (action == want_type + "AddPortMapping\"") {
    MapRequest m{
        "upnp", static_cast<uint16_t>(std::atoi(element(b, "NewInternalPort").c_str())),
        static_cast<uint32_t>(std::strtoul(element(b, "NewLeaseDuration").c_str(), nullptr, 10)),
        element(b, "NewInternalClient"), r.remote_addr};
    {
      std::lock_guard lock(mu_);
      // Recorded before the lease is judged, so a refused attempt and its retry both appear in
      // Requests.
      requests_.push_back(m);
    }
    // Lease 0 stands for a permanent mapping. With only_permanent set, a request for 3600 gets
    // error 725, and the same request with 0 succeeds.
    if (settings_.only_permanent && m.lease != 0) {
      answer(500,
             "<s:Fault><faultstring>UPnPError</faultstring><detail><UPnPError><errorCode>"
             "725</errorCode><errorDescription>OnlyPermanentLeasesSupported</"
             "errorDescription></UPnPError></detail></s:Fault>");
      return;
    }
    answer(200, fmt::format("<u:AddPortMappingResponse xmlns:u=\"{}\"/>", settings_.service_type));
    return;
  }
  // Any other action, deleting a mapping included, gets a fault and leaves a trace only in Paths.
  answer(500, "<s:Fault><faultstring>UPnPError</faultstring></s:Fault>");
}

}  // namespace portmaptest
