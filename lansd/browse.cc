// The browse's two tasks and its sightings cache.
#include "lansd/browse.h"

#include <vector>

#include <fmt/format.h>

#include "lansd/constants.h"
#include "lansd/socket.h"

namespace lansd {
namespace {

// Gathers multicast answers into a cache that expires by TTL, using two tasks that share one
// socket. One task sends the query and sleeps; the other reads datagrams, parses them and records
// the result through observe. When reading fails, the collecting task stores the reason first and
// then cancels the asking context, which wakes the query task to close the socket.
base::Error BrowseError(const base::Error& cause) {
  return base::Wrapf(cause, "browse for {}: {}", kService, cause);
}

}  // namespace

// Returns the time it compared with, so that observe dates its new entry from the same clock
// reading.
base::SteadyTime Cache::expire() {
  const base::SteadyTime now = clock_.Now();
  std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
  return now;
}

void Cache::observe(const Answer& a) {
  std::lock_guard lock(mu_);
  const base::SteadyTime now = expire();
  // With a TTL of 120 seconds, a device heard at second 10 is listed until just before second 130,
  // unless it is heard again.
  entries_[a.found.DeviceID] = Entry{a.found.AddrPort, now + a.ttl};
}

SightingMap Cache::sightings() {
  std::lock_guard lock(mu_);
  expire();
  SightingMap out;
  for (const auto& [id, e] : entries_) out.emplace(id, e.address.String());
  return out;
}

base::Error Browser::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Browser::fail(const base::Context& ctx, const base::Error& why) {
  std::lock_guard lock(mu_);
  // The context is asked first, because its end also closes the socket and so reaches here as a
  // read failure.
  err_ = ctx.Done() ? ErrBrowseClosed : BrowseError(why);
}

void Browser::collect(const base::Context& ctx, Socket& sock) {
  std::vector<uint8_t> buf(kMaxMessage);
  for (;;) {
    auto got = sock.read(buf);
    if (!got) {
      fail(ctx, got.error());
      return;
    }
    auto answers = parseAnswers(std::span<const uint8_t>(buf.data(), got->size), got->source);
    if (!answers) continue;  // not ours to judge: dropped without a word
    for (const auto& a : *answers) known_.observe(a);
  }
}

base::Result<std::shared_ptr<Browser>> BrowseOn(const base::Context& ctx,
                                                const std::optional<platform::Interface>& ifi,
                                                base::TaskGroup& tasks) {
  return browse(ctx, ifi, tasks, base::SystemClock());
}

base::Result<std::shared_ptr<Browser>> browse(const base::Context& ctx,
                                              const std::optional<platform::Interface>& ifi,
                                              base::TaskGroup& tasks, base::Clock& clock) {
  auto query = buildQuery();
  if (!query) return base::Fail(query.error());
  auto opened = Socket::open(ifi);
  if (!opened) return base::Fail(BrowseError(opened.error()));
  std::shared_ptr<Socket> sock = std::move(*opened);
  auto browser = std::make_shared<Browser>(clock);
  // The query task runs until the caller's context ends or the collecting
  // task gives up, and closes the socket as it goes.
  auto [asking, stop_asking] = base::WithCancel(ctx);
  auto collected = tasks.Go("mdns-collect", [ctx, browser, sock, stop_asking] {
    // Gets the caller's context, not the asking one, so that fail can tell a requested stop from a
    // broken socket.
    browser->collect(ctx, *sock);
    stop_asking();
  });
  if (!collected) {
    stop_asking();
    sock->Close();
    return base::Fail(BrowseError(collected.error()));
  }
  // The clock is held by reference and must outlive this task.
  auto asked = tasks.Go("mdns-ask", [asking, sock, q = std::move(*query), &clock] {
    do {
      (void)sock->send(q);
    } while (base::Sleep(asking, kQueryInterval, clock));
    sock->Close();
  });
  // The collecting task already runs here; closing the socket ends its read.
  if (!asked) {
    stop_asking();
    sock->Close();
    return base::Fail(BrowseError(asked.error()));
  }
  return browser;
}

}  // namespace lansd
