// The responder: reads every datagram of the group, and for a query that
// asks for this device (and passes the gate) answers after a short random
// pause, always by multicast, with the A record of the address the querier
// reaches us at.
#include "lansd/advertise.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "lansd/constants.h"
#include "lansd/socket.h"

namespace lansd {
namespace {

void respond(const base::Context& ctx, Socket& sock, const Instance& instance, AnswerGate& gate) {
  std::vector<uint8_t> buf(kMaxMessage);
  for (;;) {
    auto got = sock.read(buf);
    if (!got) return;
    const std::span<const uint8_t> msg(buf.data(), got->size);
    if (!asksFor(msg, instance) || !gate.allow()) continue;
    auto answer = buildAnswer(instance, addressToward(got->source));
    if (!answer) continue;
    // Later queries wait in the socket meanwhile; the gate has them.
    if (!base::Sleep(ctx, answerDelay())) return;
    (void)sock.send(*answer);
  }
}

}  // namespace

bool AnswerGate::allow() {
  const base::SteadyTime now = clock_.Now();
  if (last_ && now - *last_ < kAnswerInterval) return false;
  last_ = now;
  return true;
}

base::Duration answerDelay() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> spread(0, (kAnswerDelayMax - kAnswerDelayMin).count());
  return kAnswerDelayMin + base::Duration(spread(rng));
}

std::optional<base::IPAddr> addressToward(const base::IPAddr& sender) {
  if (!sender.IsValid()) return std::nullopt;
  const base::IPAddr to = sender.Unmap();
  if (!to.Is4()) return std::nullopt;
  sockaddr_storage ss{};
  const unsigned len = base::AddrPort(to, kMdnsPort).ToSockaddr(&ss);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<base::IPAddr> out;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    if (auto ap = base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&local), local_len))
      out = ap->ip().Unmap();
  }
  ::close(fd);
  return out;
}

base::Status AdvertiseOn(const base::Context& ctx, const Instance& instance,
                         const std::optional<platform::Interface>& ifi, base::TaskGroup& tasks) {
  if (auto names = namesFor(instance.DeviceID); !names) return base::Fail(names.error());
  if (instance.Port <= 0 || instance.Port > 65535)
    return base::Failf("advertise {}: {} is not a UDP port to be dialed at", instance.DeviceID,
                       instance.Port);
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "advertise {}: {}", instance.DeviceID, e));
  };
  auto opened = Socket::open(ifi);
  if (!opened) return fail(opened.error());
  std::shared_ptr<Socket> sock = std::move(*opened);
  // The context's end closes the socket, which ends the responder's read.
  auto closer =
      std::make_shared<base::Context::Registration>(ctx.OnDone([sock] { sock->Close(); }));
  auto started = tasks.Go("mdns-respond", [ctx, sock, closer, instance] {
    AnswerGate gate(base::SystemClock());
    respond(ctx, *sock, instance, gate);
    closer->Reset();
    sock->Close();
  });
  if (!started) {
    closer->Reset();
    sock->Close();
    return fail(started.error());
  }
  return base::Ok();
}

}  // namespace lansd
