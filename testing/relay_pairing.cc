// The relay pairing on Beast's websocket server side. Each session's
// handler thread reads with Beast; forwarded messages are written to the
// partner's connection as whole server frames (unmasked) under the
// partner's write lock, which Beast's own writes (pongs, the close answer)
// take too, so frames never interleave.
#include "testing/relay_pairing.h"

#include <utility>  // before Asio: GCC 12 in C++23 mode

#include <fmt/format.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/internal/conn_stream.h"
#include "http/url.h"

namespace relaytest {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;

namespace {

// Largest message the relay takes from a session.
constexpr size_t kMaxMessage = 1 << 20;

}  // namespace

// Walks the parts between ampersands and answers with the first whose name matches: in
// "self=a&peer=b&self=c", self gives "a". Names are compared as received, without unescaping them.
std::string QueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    // Moves past this part before the comparison, so that the continue below goes on to the next
    // one. The last part needs its own case: npos + 1 wraps to 0 and would start the same text
    // again, without end.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    size_t eq = part.find('=');
    if (part.substr(0, eq) != name) continue;
    // A part with no "=" has an empty value, and a value that cannot be unescaped comes back as ""
    // too, just like an absent parameter.
    auto v = http::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                              : part.substr(eq + 1));
    return v ? *v : std::string();
  }
  return {};
}

std::string ServerFrame(bool text, std::string_view payload) {
  std::string f;
  // The high bit is FIN; the opcode is 1 for text and 2 for binary, so the byte is 0x81 or 0x82.
  f.push_back(static_cast<char>(0x80 | (text ? 0x1 : 0x2)));
  size_t n = payload.size();
  // Lengths up to 125 stand in the second byte itself; 126 and 127 announce a 16-bit or a 64-bit
  // length, high byte first. A payload of 300 bytes gives 126, 1, 44. All these values stay below
  // 128, which leaves the mask bit clear.
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(127));
    // Eight bytes, the most significant first: 65536 gives 0 0 0 0 0 1 0 0.
    for (int shift = 56; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff));
  }
  f.append(payload);
  return f;
}

// Shared by the table, the Serve call that reads from it and a partner's thread that is forwarding
// to it, so conn outlives the session's removal from the table.
struct RelayPairing::session {
  std::string self, peer;
  std::shared_ptr<netio::Conn> conn;
  // Serialises every write to conn: forwarded frames and Beast's own.
  std::recursive_mutex write_mu;

  // Runs on the partner's thread. The frame is built before the lock is taken, so the lock covers
  // just the write; false makes the caller count the message as dropped.
  bool Send(bool text, std::string_view payload) {
    std::string frame = ServerFrame(text, payload);
    std::lock_guard lk(write_mu);
    auto n = conn->Write(frame.data(), frame.size());
    return n.has_value();
  }
};

RelayPairing::Carried RelayPairing::CarriedFrom(std::string_view from, std::string_view to) {
  std::lock_guard lk(mu_);
  // A lookup with find, so that asking about a pair adds no entry for it.
  auto it = carried_.find(SessionKey(from, to));
  return it == carried_.end() ? Carried{} : it->second;
}

bool RelayPairing::Connected(std::string_view self, std::string_view peer) {
  std::lock_guard lk(mu_);
  return sessions_.contains(SessionKey(self, peer));
}

int RelayPairing::SessionsOpened() {
  std::lock_guard lk(mu_);
  return opened_;
}

bool RelayPairing::Cut(std::string_view self, std::string_view peer) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(SessionKey(self, peer));
    if (it == sessions_.end()) return false;
    s = it->second;
    // Removed before the connection closes, so messages that look the session up from here on are
    // counted as dropped.
    sessions_.erase(it);
  }
  // Wakes the session's reader, which then leaves its handler.
  (void)s->conn->Close();
  return true;
}

void RelayPairing::End(const std::shared_ptr<session>& s) {
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(SessionKey(s->self, s->peer));
    // A session that was replaced ends up here too, when its key already belongs to its successor.
    // Comparing the pointers keeps it from removing the newer session.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  (void)s->conn->Close();
}

void RelayPairing::Close() {
  std::map<SessionKey, std::shared_ptr<session>> live;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock as the swap: a Serve still in its handshake either has its session
    // in the swapped map or finds closed_ set and closes its own connection.
    closed_ = true;
    live.swap(sessions_);
  }
  for (auto& [k, s] : live) (void)s->conn->Close();
}

void RelayPairing::Serve(http::ResponseWriter& w, http::Request& r, std::string self,
                         std::string peer) {
  auto s = std::make_shared<session>();
  s->self = std::move(self);
  s->peer = std::move(peer);
  // Checked before Hijack, while the response writer can still answer.
  if (s->self.empty() || s->peer.empty()) {
    w.WriteHeader(400);
    (void)w.Write("relay: self and peer are both needed\n");
    return;
  }

  // The server has already read the request head, so Beast cannot read it from the connection; it
  // is rebuilt here in Beast's type for accept.
  beast::http::request<beast::http::string_body> req;
  req.method_string({r.method.data(), r.method.size()});
  req.target({r.request_uri.data(), r.request_uri.size()});
  req.version(11);
  req.set(beast::http::field::host, beast::string_view(r.host.data(), r.host.size()));
  for (const auto& f : r.header.Fields()) {
    for (const auto& v : f.values) {
      // insert keeps repeated fields apart, where set would leave just the last value.
      req.insert(beast::string_view(f.name.data(), f.name.size()),
                 beast::string_view(v.data(), v.size()));
    }
  }
  auto h = w.Hijack();
  if (!h) return;
  s->conn = h->conn;

  // The stream gets a plain pointer; s holds the connection for as long as the stream lives.
  ws::stream<http::internal::ConnStream> stream(http::internal::ConnStream(s->conn.get()));
  // Set before accept and before the session enters the table, so the lock is in place before a
  // partner can write here.
  stream.next_layer().set_write_mutex(&s->write_mu);
  stream.read_message_max(kMaxMessage);
  boost::system::error_code ec;
  stream.accept(req, ec);
  if (ec) {
    (void)s->conn->Close();
    return;
  }

  std::shared_ptr<session> replaced;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)s->conn->Close();
      return;
    }
    ++opened_;
    auto& slot = sessions_[SessionKey(s->self, s->peer)];
    // The old session is taken out under the lock and closed after it is released, as mu_ is not
    // held across connection calls.
    replaced = std::exchange(slot, s);
  }
  // A device that opens its session again ends the old one.
  if (replaced) (void)replaced->conn->Close();
  if (on_open_) on_open_(s->self, s->peer);

  for (;;) {
    beast::flat_buffer buf;
    stream.read(buf, ec);
    // A close from the device, a Cut, a replacement, Close and a message over the limit all leave
    // the loop here.
    if (ec) break;
    auto d = buf.data();
    std::string_view msg(static_cast<const char*>(d.data()), d.size());
    std::shared_ptr<session> partner;
    {
      std::lock_guard lk(mu_);
      // The key is turned round: a message read on (a, b) goes to session (b, a).
      if (auto it = sessions_.find(SessionKey(s->peer, s->self)); it != sessions_.end())
        partner = it->second;
    }
    // Written outside the table's lock: a slow partner holds up only
    // this session.
    bool delivered = partner && partner->Send(stream.got_text(), msg);
    std::lock_guard lk(mu_);
    Carried& c = carried_[SessionKey(s->self, s->peer)];
    // A partner that is missing and a write that failed both count as dropped. The bytes are
    // payload alone, without frame headers.
    if (delivered) {
      ++c.messages;
      c.bytes += msg.size();
    } else {
      ++c.dropped;
    }
  }
  End(s);
}

}  // namespace relaytest
