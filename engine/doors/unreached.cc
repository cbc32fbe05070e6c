// The answer to a caller whose far side could not be dialled: an HTTP
// caller gets a 502 that says the request was not sent (and why, when the
// caller is on this device); anything else is closed once the wait for a
// request head ends.
#include "engine/doors/bridge.h"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "http/header.h"
#include "netio/kernel.h"
#include "upstream/outcome.h"

namespace engine {

namespace {

// A deadline already past.
const base::SteadyTime waitEnded{base::nanoseconds(1)};

// Whether buf holds the head of an HTTP request: a request line of three
// words ending in an HTTP version, and the blank line after the header.
bool holdsRequestHead(std::string_view buf) {
  size_t eol = buf.find("\r\n");
  if (eol == std::string_view::npos || buf.find("\r\n\r\n") == std::string_view::npos) return false;
  std::string_view line = buf.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp2 == sp1) return false;
  return line.substr(sp2 + 1).starts_with("HTTP/1.");
}

}  // namespace

void TcpBridge::answerUnreached(const std::shared_ptr<netio::Conn>& c,
                                const base::Error& dial_err) {
  // The wait runs on the bridge's clock: when it ends, a deadline already
  // past wakes the reads and writes below.
  auto wait = clock_.AfterFunc(timings_.unreached, [c] { (void)c->SetDeadline(waitEnded); });
  struct StopAtReturn {
    base::Timer& t;
    ~StopAtReturn() { t.Stop(); }
  } stop{*wait};
  std::string head;
  std::array<char, 4096> buf;
  while (head.size() < buf.size() && !holdsRequestHead(head)) {
    auto n = c->Read(buf.data(), buf.size() - head.size());
    if (!n || *n == 0) break;
    head.append(buf.data(), *n);
  }
  if (!holdsRequestHead(head)) return;
  std::string body = timings_.unreachedCause ? fmt::format("cannot reach {}: {}\n", what_, dial_err)
                                             : fmt::format("cannot reach {}\n", what_);
  std::string res = fmt::format(
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n{}: "
      "{}\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      http::CanonicalHeaderKey(upstream::kOutcomeHeader), upstream::kOutcomeNotSent, body.size(),
      body);
  if (auto w = c->Write(res); !w) {
    logf(fmt::format("answer the unreached caller: {}", w.error()));
    return;
  }
  if (netio::HalfClose(c)) {
    while (true) {
      auto n = c->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
    }
  }
}

}  // namespace engine
