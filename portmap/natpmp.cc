// NAT-PMP (RFC 6886) and PCP's MAP opcode (RFC 6887) over UDP/IPv4 to the
// gateway: each request is sent once, and the answers are awaited for at
// most kProbeCap in all, or until the attempt's context ends.
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "portmap/protocols.h"

namespace portmap {

namespace {

// Asks the gateway for a UDP mapping in either of two protocols, with big-endian fields at fixed
// offsets. natpmpMap runs natpmpExchange twice on one socket, for the address and then for the
// mapping, while pcpMap gets both from a single message. Each puts its socket under a ProbeGuard,
// which bounds the waiting and closes the socket on every later return, and hands the router's
// answer to grantOf.
constexpr uint8_t kNatpmpVersion = 0;
constexpr uint8_t kOpExternalAddress = 0;
constexpr uint8_t kOpMapUDP = 1;
// Added to a request's opcode in the answer: a mapping request with opcode 1 is answered with 129.
constexpr uint8_t kOpResponse = 128;
constexpr size_t kNatpmpAnswerBytes = 64;
constexpr size_t kNatpmpAddressAnswer = 12;
constexpr size_t kNatpmpMapAnswer = 16;

constexpr uint8_t kPcpVersion = 2;
constexpr uint8_t kPcpOpMap = 1;
constexpr uint8_t kProtocolUDP = 17;
// A 24-byte common header followed by 36 bytes of MAP data; request and answer share this layout.
constexpr size_t kPcpMessageBytes = 60;
constexpr size_t kPcpAnswerBytes = 128;
constexpr size_t kNonceBytes = 12;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  // The bytes are widened before the shift, since a first byte of 128 or more would otherwise be
  // shifted into the sign bit of an int.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// High half first: 3600 is 0x0E10 and is written as 00 00 0E 10.
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

uint32_t leaseSeconds(base::Duration lease) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  // A negative lease becomes 0; the bare cast would turn -1 into 4294967295 seconds.
  return s < 0 ? 0 : static_cast<uint32_t>(s);
}

// The socket's deadline for the whole exchange, moved to the present when
// the context ends so that a pending read returns at once. The socket is
// closed when the guard goes.
class ProbeGuard {
 public:
  ProbeGuard(const base::Context& ctx, std::shared_ptr<netio::UDPConn> sock)
      : sock_(std::move(sock)) {
    const base::SteadyTime deadline = probeDeadline(ctx, kProbeCap);
    (void)sock_->SetReadDeadline(deadline);
    (void)sock_->SetWriteDeadline(deadline);
    // The callback holds its own reference to the socket, so the object stays alive for as long as
    // the callback can run.
    reg_ = ctx.OnDone([s = sock_] {
      const auto now = std::chrono::steady_clock::now();
      (void)s->SetReadDeadline(now);
      (void)s->SetWriteDeadline(now);
    });
  }
  ~ProbeGuard() {
    reg_.Reset();
    (void)sock_->Close();
  }
  // A copy would close the same socket a second time.
  ProbeGuard(const ProbeGuard&) = delete;
  ProbeGuard& operator=(const ProbeGuard&) = delete;

 private:
  std::shared_ptr<netio::UDPConn> sock_;
  base::Context::Registration reg_;
};

// An external address the router gives is only worth publishing when it
// names a host.
base::Result<Grant> grantOf(const base::IPAddr& external, uint16_t port, uint32_t lifetime_s,
                            std::string_view proto) {
  if (!external.IsValid() || external.IsUnspecified())
    return base::Fail(
        base::Wrapf(ErrUnavailable, "{}: {} gave no external address", ErrUnavailable, proto));
  return Grant{base::AddrPort(external, port).String(), base::seconds(lifetime_s)};
}

}  // namespace

// The earlier of the two limits wins: with a cap of 2 seconds and 500 ms left in the context, the
// deadline is 500 ms away.
base::SteadyTime probeDeadline(const base::Context& ctx, base::Duration cap) {
  base::SteadyTime t = std::chrono::steady_clock::now() + cap;
  if (auto d = ctx.Deadline(); d && *d < t) t = *d;
  return t;
}

// Sends once, then reads until a fitting answer arrives. The socket must already have a read
// deadline, as ProbeGuard sets it: stray datagrams are skipped without extending the wait, and
// without a deadline the loop could wait forever.
base::Result<std::vector<uint8_t>> natpmpExchange(netio::UDPConn& sock,
                                                  const base::AddrPort& gateway,
                                                  std::span<const uint8_t> request,
                                                  uint8_t expected_op, size_t least) {
  if (auto sent = sock.WriteTo(request.data(), request.size(), gateway); !sent)
    return base::Fail(base::Wrap(sent.error(), "portmap: natpmp send"));
  const base::IPAddr want = gateway.ip().Unmap();
  std::array<uint8_t, kNatpmpAnswerBytes> buf{};
  for (;;) {
    auto got = sock.ReadFrom(buf.data(), buf.size());
    if (!got) return base::Fail(ErrUnavailable);
    const auto& [n, from] = *got;
    // The length is tested before the bytes, so a short datagram is not judged by the zeros left
    // in the buffer. It also lets callers read any offset below least.
    if (from.ip().Unmap() != want || n < least || buf[0] != kNatpmpVersion || buf[1] != expected_op)
      continue;
    if (uint16_t code = get16(&buf[2]); code != 0)
      return base::Fail(base::Wrapf(ErrUnavailable, "{}: natpmp result {}", ErrUnavailable, code));
    return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

base::Result<Grant> natpmpMap(const base::Context& ctx, const base::AddrPort& gateway,
                              uint16_t internal_port, base::Duration lease) {
  auto sock = netio::ListenUDP("udp4", "0.0.0.0:0");
  if (!sock) return base::Fail(base::Wrap(sock.error(), "portmap: natpmp socket"));
  ProbeGuard guard(ctx, *sock);

  const std::array<uint8_t, 2> ask_address{kNatpmpVersion, kOpExternalAddress};
  auto address = natpmpExchange(**sock, gateway, ask_address, kOpResponse + kOpExternalAddress,
                                kNatpmpAddressAnswer);
  if (!address) return base::Fail(address.error());
  const auto& a = *address;
  // The address sits in bytes 8 to 11, which the minimum of 12 bytes guarantees.
  const base::IPAddr external = base::IPAddr::V4(a[8], a[9], a[10], a[11]);

  // Bytes 2 and 3 are reserved and stay zero; the internal port, the wished external port and the
  // lifetime follow.
  std::array<uint8_t, 12> ask_map{kNatpmpVersion, kOpMapUDP};
  put16(&ask_map[4], internal_port);
  put16(&ask_map[6], internal_port);
  put32(&ask_map[8], leaseSeconds(lease));
  auto mapped = natpmpExchange(**sock, gateway, ask_map, kOpResponse + kOpMapUDP, kNatpmpMapAnswer);
  if (!mapped) return base::Fail(mapped.error());
  const auto& m = *mapped;
  // Port and lifetime come from the answer, since the router may grant others than those
  // requested.
  return grantOf(external, get16(&m[10]), get32(&m[12]), "natpmp");
}

base::Result<Grant> pcpMap(const base::Context& ctx, const base::AddrPort& gateway,
                           uint16_t internal_port, base::Duration lease) {
  auto sock = netio::ListenUDP("udp4", "0.0.0.0:0");
  if (!sock) return base::Fail(base::Wrap(sock.error(), "portmap: pcp socket"));
  {
    sockaddr_storage ss{};
    const unsigned len = base::AddrPort(gateway.ip().Unmap(), gateway.port()).ToSockaddr(&ss);
    if (::connect((*sock)->fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      // The guard does not exist yet, so this path closes the socket itself, after saving errno.
      const int e = errno;
      (void)(*sock)->Close();
      return base::Failf("portmap: pcp socket: connect: {}", std::strerror(e));
    }
  }
  ProbeGuard guard(ctx, *sock);

  sockaddr_storage local_ss{};
  socklen_t local_len = sizeof local_ss;
  if (::getsockname((*sock)->fd(), reinterpret_cast<sockaddr*>(&local_ss), &local_len) != 0)
    return base::Failf("portmap: pcp socket: getsockname: {}", std::strerror(errno));
  auto local = base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&local_ss), local_len);
  if (!local) return base::Fail(base::Wrap(local.error(), "portmap: pcp socket"));

  std::array<uint8_t, kNonceBytes> nonce{};
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from where
  // the last call stopped.
  for (size_t done = 0; done < nonce.size();) {
    ssize_t n = ::getrandom(nonce.data() + done, nonce.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap(base::Error(std::strerror(errno)), "portmap: pcp nonce"));
    }
    done += static_cast<size_t>(n);
  }

  std::array<uint8_t, kPcpMessageBytes> req{};
  req[0] = kPcpVersion;
  req[1] = kPcpOpMap;
  put32(&req[4], leaseSeconds(lease));
  // The client field is 16 bytes wide, so an IPv4 address is widened to its IPv6 form.
  const auto client = local->ip().To6().bytes16();
  std::memcpy(&req[8], client.data(), client.size());
  std::memcpy(&req[24], nonce.data(), nonce.size());
  req[36] = kProtocolUDP;
  put16(&req[40], internal_port);
  put16(&req[42], internal_port);
  if (auto sent = (*sock)->WriteTo(req.data(), req.size(), gateway); !sent)
    return base::Fail(base::Wrap(sent.error(), "portmap: pcp send"));

  std::array<uint8_t, kPcpAnswerBytes> buf{};
  for (;;) {
    auto got = (*sock)->ReadFrom(buf.data(), buf.size());
    if (!got) return base::Fail(ErrUnavailable);
    const size_t n = got->first;
    // A gateway that speaks only NAT-PMP answers with its own version.
    if (n < kPcpMessageBytes || buf[0] != kPcpVersion || buf[1] != (kOpResponse | kPcpOpMap))
      return base::Fail(ErrUnavailable);
    // The random nonce ties an answer to this request. One with another nonce, protocol or
    // internal port is skipped and the wait goes on, whereas a wrong version or opcode above ends
    // the attempt at once.
    if (std::memcmp(&buf[24], nonce.data(), nonce.size()) != 0 || buf[36] != kProtocolUDP ||
        get16(&buf[40]) != internal_port)
      continue;
    if (buf[3] != 0)
      return base::Fail(
          base::Wrapf(ErrUnavailable, "{}: pcp result {}", ErrUnavailable, int{buf[3]}));
    std::array<uint8_t, 16> ext{};
    // The external address fills the last 16 bytes, 44 to 59; Unmap turns a mapped IPv4 address
    // back into its plain form.
    std::memcpy(ext.data(), &buf[44], ext.size());
    const base::IPAddr external = base::IPAddr::V6(ext).Unmap();
    return grantOf(external, get16(&buf[42]), get32(&buf[4]), "pcp");
  }
}

}  // namespace portmap
