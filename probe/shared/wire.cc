// Framing over netio connections.
#include "probe/shared/wire.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/context.h"
#include "netio/kernel.h"

namespace probe::wire {

namespace {

// Packs requests into length-prefixed fields and moves them as frames, each a four-byte big-endian
// length and a body. The client path runs through ask: dial, check the peer if a requirement is
// given, send the encoded request with writeFrame, take the reply with readFrame, close. The peer
// check has to come before the write, because the request may carry authorization bytes.
void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// The caller must have checked that the bytes are there. The cast keeps a byte of 80 or more from
// spreading its sign over the higher bits; 01 00 gives 256.
std::uint32_t get(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

// The name must fit kMaxNameBytes and the authorization kMaxAuthorizationBytes, as their lengths
// get one and two bytes. Name "status", text "{}" and no authorization make 1 + 6 + 4 + 2 + 2 = 15
// bytes.
std::string encodeRequest(const Request& r) {
  std::string out;
  out.push_back(static_cast<char>(r.name.size()));
  out.append(r.name);
  put32(out, static_cast<std::uint32_t>(r.text.size()));
  out.append(r.text);
  out.push_back(static_cast<char>((r.authorization.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(r.authorization.size() & 0xff));
  out.append(r.authorization);
  return out;
}

// Each check compares a length with what is left, b.size() - at. As at never passes the end, the
// subtraction cannot wrap, and no sum with a length from the peer can overflow.
base::Result<Request> decodeRequest(std::string_view b) {
  const auto bad = [] { return base::Failf("not a request"); };
  std::size_t at = 0;
  if (b.size() < 1) return bad();
  std::size_t n = get(b, at, 1);
  at += 1;
  if (b.size() - at < n) return bad();
  Request r;
  r.name = b.substr(at, n);
  at += n;
  if (b.size() - at < 4) return bad();
  n = get(b, at, 4);
  at += 4;
  if (b.size() - at < n) return bad();
  r.text = b.substr(at, n);
  at += n;
  if (b.size() - at < 2) return bad();
  n = get(b, at, 2);
  at += 2;
  // The last field must end the body exactly, so trailing bytes are refused as well as missing
  // ones.
  if (b.size() - at != n) return bad();
  r.authorization = b.substr(at, n);
  return r;
}

// Head and body are separate writes, so a connection needs one writer at a time, and after a
// failure the peer may hold part of a frame.
base::Status writeFrame(netio::Conn& c, std::string_view body) {
  std::string head;
  put32(head, static_cast<std::uint32_t>(body.size()));
  if (auto w = c.Write(head); !w) return std::unexpected(w.error());
  if (auto w = c.Write(body.data(), body.size()); !w) return std::unexpected(w.error());
  return base::Ok();
}

base::Result<std::string> readFrame(netio::Conn& c, std::size_t max, base::SteadyTime idleDeadline,
                                    base::Duration headLimit) {
  char head[4];
  (void)c.SetReadDeadline(idleDeadline);
  // One byte is read alone so that idle waiting falls under idleDeadline; headLimit starts only
  // when a frame has begun.
  auto first = c.Read(head, 1);
  if (!first) return std::unexpected(first.error());
  if (*first == 0) return std::unexpected(ErrClosedBeforeRequest);
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + headLimit);
  if (auto r = netio::ReadFull(c, head + 1, 3); !r) return std::unexpected(r.error());
  std::uint32_t n = get(std::string_view(head, 4), 0, 4);
  // Tested before the body is allocated, so a peer's length alone cannot claim more than max
  // bytes. The refused body stays unread, which leaves the stream unfit for another frame.
  if (n > max) return base::Failf("a frame of {} bytes is over {}", n, max);
  std::string body(n, '\0');
  if (n > 0) {
    if (auto r = netio::ReadFull(c, body.data(), n); !r) return std::unexpected(r.error());
  }
  (void)c.SetReadDeadline(netio::kNoDeadline);
  return body;
}

base::Result<std::string> ask(const std::string& socketPath, const Request& request,
                              base::Duration timeout,
                              const signing::Requirement* helperRequirement) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto conn = netio::Dial(ctx, "unix", socketPath);
  cancel();
  if (!conn) return std::unexpected(conn.error());
  auto& c = **conn;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  (void)c.SetDeadline(deadline);
  if (helperRequirement) {
    auto* k = netio::AsKernel(c);
    if (!k) return base::Failf("not a kernel socket");
    // Starts as a failure, so the check also fails if Control never runs the callback, whose
    // status is dropped.
    base::Result<signing::Peer> peer = base::Failf("no peer");
    (void)k->Control([&](int fd) {
      peer = signing::checkPeer(fd, *helperRequirement);
      // A person's app cannot read the root helper's program; the place of
      // its socket, which only root can have made, vouches for it instead.
      if (!peer && ::geteuid() != 0) {
        // A failed root check leaves peer as it was, so the error reported is the one from the
        // signature check.
        if (auto root = signing::checkRootPeer(fd, socketPath)) peer = *root;
      }
      return base::Ok();
    });
    if (!peer) {
      (void)c.Close();
      return std::unexpected(base::Wrap(peer.error(), "the helper is not the signed helper"));
    }
  }
  auto sent = writeFrame(c, encodeRequest(request));
  if (!sent) {
    (void)c.Close();
    return std::unexpected(sent.error());
  }
  auto reply = readFrame(c, kMaxReplyBytes, deadline, timeout);
  (void)c.Close();
  return reply;
}

}  // namespace probe::wire
