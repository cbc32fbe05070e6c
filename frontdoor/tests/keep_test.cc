// The disk keep behind a real single-road door, asked with curl, in front
// of a real station: what is kept and answered from disk while the station
// is down, what never is, If-None-Match, stored codings, answers cut short,
// ten simultaneous misses and the budget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "frontdoor/keep.h"
#include "frontdoor/tests/door_fixture.h"
#include "frontdoor/tests/mem_writer.h"
#include "testing/scratch_dir.h"

namespace frontdoor::test {
namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// The name needs no DNS entry, because curl is told to resolve it to 127.0.0.1. It is also part of
// every entry's key, together with the door's port.
constexpr std::string_view kHost = "link.example.test";

// The station's Wendle: every path is an answer of its own kind; it counts
// what reached it.
struct Station {
  // Guards asked, gone and let_once, which the server's handlers and the test both use; changed
  // waits on it.
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, int> asked;
  int gone = 0;                    // requests whose caller went away
  std::function<bool()> let_once;  // when /once.js may answer
  // Declared last, so that the fields its handler uses exist before the first request and outlive
  // the server.
  httptest::Server srv{[this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }};

  // A path that was never asked for reads as 0, since the map inserts a zero for it.
  int Asked(const std::string& path) {
    std::lock_guard lk(mu);
    return asked[path];
  }

  // The length is set before the body is written, so the answer does not go out in chunks. An
  // answer without a length is not kept, as /chunked.js shows.
  static void answer(http::ResponseWriter& w, const std::string& body,
                     std::string_view cache = kImmutable) {
    w.Header().Set("Content-Type", "application/javascript");
    w.Header().Set("Cache-Control", cache);
    w.Header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(body);
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.url.path;
    {
      // The lock covers the count only. Held any longer, it would let a waiting /stall.js block
      // every other request and the test's own Asked.
      std::lock_guard lk(mu);
      ++asked[path];
    }
    const std::string body = "console.log('" + path + "');\n";
    if (path == "/app.3f9a.js") {
      w.Header().Set("ETag", "\"app-v1\"");
      answer(w, body);
    } else if (path == "/cookie.js") {
      w.Header().Set("Set-Cookie", "s=1");
      answer(w, body);
    } else if (path == "/private.js") {
      answer(w, body, "private, max-age=31536000, immutable");
    } else if (path == "/vary.js") {
      w.Header().Set("Vary", "Cookie");
      answer(w, body);
    } else if (path == "/chunked.js") {
      // With no Content-Length and a flush, the answer goes out with its length unannounced.
      w.Header().Set("Cache-Control", kImmutable);
      (void)w.Write(body);
      (void)w.Flush();
    } else if (path == "/big.js") {
      // One byte over the limit. With a limit of 32 MiB the loop writes 32 pieces of 1 MiB and
      // then a single byte, and it stops early if a write fails.
      const int64_t n = kKeepFileMax + 1;
      w.Header().Set("Cache-Control", kImmutable);
      w.Header().Set("Content-Length", std::to_string(n));
      const std::string piece(1 << 20, 'x');
      for (int64_t sent = 0; sent < n; sent += static_cast<int64_t>(piece.size())) {
        if (!w.Write(piece.data(), std::min<int64_t>(piece.size(), n - sent))) return;
      }
    } else if (path == "/nopublic.js") {
      answer(w, body, "max-age=31536000, immutable");
    } else if (path == "/br.js") {
      w.Header().Set("Content-Encoding", "br");
      w.Header().Set("Vary", "Accept-Encoding");
      answer(w, "brotli bytes\n");
    } else if (path == "/once.js") {
      std::unique_lock lk(mu);
      // The wait releases mu, so other requests can still be counted. An unset let_once counts as
      // not ready, and after ten seconds the answer goes out anyway, so a failing test does not
      // hang.
      changed.wait_for(lk, std::chrono::seconds(10), [&] { return let_once && let_once(); });
      lk.unlock();
      answer(w, body);
    } else if (path == "/cut.js" || path == "/stall.js") {
      // 100000 bytes are promised and half of them sent and flushed, so the door has the head and
      // part of the body in hand before the answer breaks off.
      w.Header().Set("Cache-Control", kImmutable);
      w.Header().Set("Content-Length", "100000");
      (void)w.Write(std::string(50000, 'x'));
      (void)w.Flush();
      if (path == "/cut.js") {
        // Breaks the answer off, where a plain wait would keep the caller hanging.
        w.Abort();
        return;
      }
      r.ctx.WaitFor(std::chrono::seconds(10));
      std::lock_guard lk(mu);
      // Done tells a caller that went away from a wait that merely ran its ten seconds, so gone
      // counts real departures only.
      gone += r.ctx.Done() ? 1 : 0;
      changed.notify_all();
    } else {
      answer(w, std::string(3000, 'b'));  // the budget's entries
    }
  }
};

// The one road, switched on and off; counts the door's looks.
struct OneRoad {
  // Both are atomic because the door calls the hook while the test flips up and reads looks.
  std::atomic<bool> up{true};
  std::atomic<int> looks{0};
  Peer row;
  std::function<std::pair<Peer, bool>()> Hook() {
    return [this] {
      // Counted even when the road is down, so looks says how many times the door asked, not how
      // many requests it could pass on.
      ++looks;
      return std::pair<Peer, bool>{row, up.load()};
    };
  }
};

// What curl got: the status, the head (one "Name: value" a line) and the
// body.
struct Got {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(std::string_view name) const {
    // The leading newline ties the match to the start of a line. The search minds case, so the
    // name is first brought to its canonical spelling.
    const std::string key = "\n" + http::CanonicalHeaderKey(name) + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // The last header has no carriage return left after it, because Parse cuts the head at the
    // blank line. The find then gives npos and substr runs to the end, which is the whole value.
    return head.substr(at, head.find('\r', at) - at);
  }
};

Got Parse(const std::string& out) {
  Got g;
  // Without a blank line everything counts as head and the body stays empty.
  size_t end = out.find("\r\n\r\n");
  g.head = out.substr(0, end);
  g.body = end == std::string::npos ? "" : out.substr(end + 4);
  // In "HTTP/1.1 200 OK" the number after the first space is 200. When curl prints only an error,
  // the status stays 0.
  if (out.starts_with("HTTP/")) g.status = std::atoi(out.c_str() + out.find(' ') + 1);
  return g;
}

class KeepTest : public ::testing::Test {
 protected:
  // Each test calls this first, since keep and door are null until then. The test and the door
  // share the same keep, and a small max makes the budget easy to exceed.
  void Open(int64_t max = kKeepMaxBytes) {
    // The row is filled in before the door exists, so nothing can read it half written and it
    // needs no lock.
    road.row = Peer{.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = station.srv.Port()};
    keep = NewKeep(tmp.path() / "link-keep", max);
    Config cfg;
    cfg.Only = road.Hook();
    cfg.Keep = keep;
    cfg.Logf = log.Hook();
    door = Door(std::move(cfg));
  }
  Got Ask(const std::string& path, const std::string& args = "") {
    return Parse(Curl(door->Port(), std::string(kHost), path, args));
  }
  // The files of path's entry as curl asks for it (no Accept-Encoding).
  std::filesystem::path EntryOf(const std::string& path, std::string_view suffix,
                                http::Header h = {}) {
    // The key is made as the door would make it from curl's request, host and port included. A
    // request with headers that count towards the key needs the same ones in h.
    const std::string key =
        KeepKey(Get(fmt::format("{}:{}", kHost, door->Port()), path, std::move(h)));
    return keep->dir() / (key + std::string(suffix));
  }
  std::vector<std::string> Files() { return scratch::Names(keep->dir()); }

  // The order matters when the fixture goes away: the door is released first, then the keep, then
  // the log, road and station its hooks and requests use, and the directory last.
  scratch::Dir tmp{"link-keep"};
  Station station;
  OneRoad road;
  Log log;
  std::shared_ptr<DiskKeep> keep;
  std::shared_ptr<Server> door;
};

TEST_F(KeepTest, KeptThenAnsweredFromDiskWhileTheStationIsDown) {
  Open();
  Got first = Ask("/app.3f9a.js");
  EXPECT_EQ(first.status, 200) << first.head;
  EXPECT_EQ(first.Header("X-Link-Keep"), "kept");
  EXPECT_EQ(first.body, "console.log('/app.3f9a.js');\n");
  // The directory and both files of the entry are open to their owner only.
  EXPECT_EQ(scratch::ModeOf(keep->dir()), 0700u);
  EXPECT_EQ(scratch::ModeOf(EntryOf("/app.3f9a.js", ".h")), 0600u);
  EXPECT_EQ(scratch::ModeOf(EntryOf("/app.3f9a.js", ".b")), 0600u);
  const std::string head = scratch::Slurp(EntryOf("/app.3f9a.js", ".h"));
  // 13 characters before the path, 12 for the path and 4 after it make 29. The mark is left out of
  // the stored head because a later answer has to say hit, not kept.
  EXPECT_TRUE(Contains(head, "\"length\":29")) << head;
  EXPECT_FALSE(Contains(head, "Date") || Contains(head, "X-Link-Keep")) << head;

  // The road is switched off and the station closed, so a correct answer from here on can only
  // come from the disk.
  road.up = false;
  station.srv.Close();
  Got hit = Ask("/app.3f9a.js");
  EXPECT_EQ(hit.status, 200) << hit.head;
  EXPECT_EQ(hit.Header("X-Link-Keep"), "hit");
  EXPECT_EQ(hit.Header("ETag"), "\"app-v1\"");
  EXPECT_EQ(hit.Header("Cache-Control"), kImmutable);
  EXPECT_EQ(hit.Header("Content-Length"), "29");
  EXPECT_EQ(hit.body, first.body);
  EXPECT_EQ(station.Asked("/app.3f9a.js"), 1);

  // The stored tag, its weak form, "*" or a list holding it: 304, no body.
  struct Case {
    const char* if_none_match;
    int want;
  };
  // If-None-Match uses the weak comparison, so W/ before the tag makes no difference. Only a list
  // without the stored tag gets the full body.
  for (const Case& c : {Case{"\"app-v1\"", 304}, Case{"W/\"app-v1\"", 304}, Case{"*", 304},
                        Case{"\"old\", W/\"app-v1\"", 304}, Case{"\"old\"", 200}}) {
    Got g = Ask("/app.3f9a.js", fmt::format("-H 'If-None-Match: {}'", c.if_none_match));
    EXPECT_EQ(g.status, c.want) << c.if_none_match;
    EXPECT_EQ(g.body.empty(), c.want == 304) << c.if_none_match;
    EXPECT_EQ(g.Header("X-Link-Keep"), "hit");
  }
  // Another path is the station's to answer: no road, 503.
  EXPECT_EQ(Ask("/other.js").status, 503);
}

TEST_F(KeepTest, WhatIsNeverKept) {
  Open();
  struct Case {
    const char* path;
    const char* args;
  };
  const Case cases[] = {
      {"/cookie.js", ""},
      {"/private.js", ""},
      {"/vary.js", ""},
      {"/chunked.js", ""},
      {"/api/app.js", ""},
      {"/app.3f9a.js", "-I"},
      {"/app.3f9a.js", "-H 'Range: bytes=0-3'"},
      {"/nopublic.js", "-H 'Authorization: Bearer secret'"},
      {"/nopublic.js", "-H 'Cookie: session=1'"},
  };
  for (const Case& c : cases) {
    // Each request is made twice, because an answer wrongly stored the first time would show up as
    // a hit the second time.
    for (int i = 0; i < 2; ++i) {
      Got g = Ask(c.path, c.args);
      EXPECT_EQ(g.status, 200) << c.path << " " << c.args;
      EXPECT_EQ(g.Header("X-Link-Keep"), "") << c.path << " " << c.args;
    }
  }
  EXPECT_EQ(station.Asked("/cookie.js"), 2);
  EXPECT_EQ(station.Asked("/api/app.js"), 2);
  EXPECT_EQ(station.Asked("/app.3f9a.js"), 4);  // two HEADs, two ranges
  EXPECT_EQ(station.Asked("/nopublic.js"), 4);

  // Larger than 32 MiB: passes whole, unstored.
  std::string out =
      shelltest::Output(fmt::format("curl -sS -D - -o /dev/null --max-time 60 --resolve "
                                    "{0}:{1}:127.0.0.1 'http://{0}:{1}/big.js'",
                                    kHost, door->Port()));
  // curl prints the head alone here, as the body goes to /dev/null. The added blank line gives
  // Parse an end to find in any case.
  Got big = Parse(out + "\r\n\r\n");
  EXPECT_EQ(big.status, 200) << out;
  EXPECT_EQ(big.Header("Content-Length"), std::to_string(kKeepFileMax + 1));
  EXPECT_EQ(big.Header("X-Link-Keep"), "");
  // Nothing may be left after all these requests, not even a temporary file.
  EXPECT_TRUE(Files().empty()) << testing::PrintToString(Files());

  // Without credentials the same answer is kept.
  EXPECT_EQ(Ask("/nopublic.js").Header("X-Link-Keep"), "kept");
  // One entry is two files, the head (.h) and the body (.b).
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(KeepTest, AStoredCodingGoesOnlyToWhoTakesIt) {
  Open();
  const std::string br = "-H 'Accept-Encoding: gzip, br'";
  EXPECT_EQ(Ask("/br.js", br).Header("X-Link-Keep"), "kept");
  Got hit = Ask("/br.js", br);
  EXPECT_EQ(hit.Header("X-Link-Keep"), "hit");
  EXPECT_EQ(hit.Header("Content-Encoding"), "br");
  EXPECT_EQ(hit.body, "brotli bytes\n");
  EXPECT_EQ(station.Asked("/br.js"), 1);

  // A station that answers br to a browser that did not ask for it: the
  // entry is stored, but only a browser with the cookie gets it from disk.
  EXPECT_EQ(Ask("/br.js").Header("X-Link-Keep"), "kept");
  // The entry is there but holds br, which this request does not accept, so the station is asked
  // again and the entry stored anew. That brings its count to 3: one with the header and two
  // without.
  EXPECT_EQ(Ask("/br.js").Header("X-Link-Keep"), "kept");
  EXPECT_EQ(station.Asked("/br.js"), 3);
  // An empty cookie value leaves the key as it is without a cookie, so this finds the entry stored
  // just above. The cookie's presence is what lets br go out.
  Got taken = Ask("/br.js", "-H 'Cookie: zelt-takes-br='");
  EXPECT_EQ(taken.Header("X-Link-Keep"), "hit");
  EXPECT_EQ(taken.body, "brotli bytes\n");
  EXPECT_EQ(station.Asked("/br.js"), 3);
}

TEST_F(KeepTest, AnAnswerCutShortLeavesNoEntry) {
  Open();
  // The browser gives up in the middle of the body.
  (void)Ask("/stall.js", "--max-time 1");
  {
    // Waits until the station has seen its caller leave, which shows that the door passes curl's
    // departure on instead of reading the rest.
    std::unique_lock lk(station.mu);
    ASSERT_TRUE(
        station.changed.wait_for(lk, std::chrono::seconds(10), [&] { return station.gone == 1; }));
  }
  // The station breaks off in the middle of the body.
  std::string out;
  // curl has to fail, since fewer bytes arrive than the head promised. The door must not make a
  // broken answer look finished.
  EXPECT_FALSE(shelltest::Run(fmt::format("curl -sS --max-time 10 --resolve {0}:{1}:127.0.0.1 "
                                          "-o /dev/null 'http://{0}:{1}/cut.js'",
                                          kHost, door->Port()),
                              &out));
  // The door may clean up a little after curl has returned, so the directory gets up to two
  // seconds to become empty.
  for (int i = 0; i < 200 && !Files().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Files().empty()) << testing::PrintToString(Files());
  (void)Ask("/cut.js", "--max-time 10");
  // The second request has to reach the station too, because the first left nothing to answer
  // from.
  EXPECT_EQ(station.Asked("/cut.js"), 2);
}

TEST_F(KeepTest, TenSimultaneousMissesMakeOneFetch) {
  Open();
  const int looks_before = road.looks;
  {
    std::lock_guard lk(station.mu);
    // Holds the one fetch back until the door has looked at the road ten times, so no request can
    // arrive after the answer is already stored. It runs with the station's mu held and reads only
    // atomics.
    station.let_once = [&] { return road.looks - looks_before >= 10; };
  }
  std::vector<std::future<Got>> asks;
  for (int i = 0; i < 10; ++i) {
    // The async policy gives each request its own thread. A deferred one would not start until
    // get, and the misses would come one after another.
    asks.push_back(std::async(std::launch::async, [&] { return Ask("/once.js"); }));
  }
  // The station answers once every request has reached the door.
  for (int i = 0; i < 1000 && road.looks - looks_before < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A growing looks wakes nobody by itself. Without this call the station would sit out its ten
  // seconds before answering.
  station.changed.notify_all();
  std::map<std::string, int> marks;
  for (auto& a : asks) {
    Got g = a.get();
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "console.log('/once.js');\n");
    ++marks[g.Header("X-Link-Keep")];
  }
  EXPECT_EQ(station.Asked("/once.js"), 1);
  // One request fetches and stores the answer. The nine others wait for it and are served from the
  // disk.
  EXPECT_EQ(marks["kept"], 1);
  EXPECT_EQ(marks["hit"], 9);
}

// Sets access and modification time back, so the test can make old entries without waiting.
void SetAge(const std::filesystem::path& p, std::chrono::hours ago) {
  auto t = std::chrono::system_clock::now() - ago;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // timespec wants whole seconds and the remaining nanoseconds apart.
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Heads count as well as bodies, so the sum is more than the bodies alone.
int64_t DirBytes(const std::filesystem::path& dir) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.file_size();
  return n;
}

TEST_F(KeepTest, OverTheBudgetTheOldestHeadsGoFirstToNinetyPercent) {
  Open(10000);  // three 3000-byte entries fit, a fourth does not
  for (const char* p : {"/b1.js", "/b2.js", "/b3.js"}) {
    EXPECT_EQ(Ask(p).Header("X-Link-Keep"), "kept") << p;
  }
  for (int i = 1; i <= 3; ++i) {
    // b1 becomes 72 hours old, b2 48 and b3 24. Only the heads are changed, because an entry's age
    // is read from its head.
    SetAge(EntryOf(fmt::format("/b{}.js", i), ".h"), std::chrono::hours(24 * (4 - i)));
  }
  // Serving b1 makes it young again (it was more than an hour old).
  EXPECT_EQ(Ask("/b1.js").Header("X-Link-Keep"), "hit");

  // Four bodies make 12000 bytes, over the 10000 allowed, so the keep shrinks to 9000. Dropping b2
  // leaves three bodies, exactly 9000, and their heads push that over, so b3 goes too. b1 was
  // renewed by its hit and stays.
  EXPECT_EQ(Ask("/b4.js").Header("X-Link-Keep"), "kept");
  EXPECT_FALSE(std::filesystem::exists(EntryOf("/b2.js", ".h")));
  EXPECT_FALSE(std::filesystem::exists(EntryOf("/b2.js", ".b")));
  EXPECT_FALSE(std::filesystem::exists(EntryOf("/b3.js", ".h")));
  EXPECT_TRUE(std::filesystem::exists(EntryOf("/b1.js", ".b")));
  EXPECT_TRUE(std::filesystem::exists(EntryOf("/b4.js", ".b")));
  EXPECT_LE(DirBytes(keep->dir()), 9000);
  // b1 still comes from the disk, while b3 has to be fetched and stored again.
  EXPECT_EQ(Ask("/b1.js").Header("X-Link-Keep"), "hit");
  EXPECT_EQ(Ask("/b3.js").Header("X-Link-Keep"), "kept");
}

}  // namespace
}  // namespace frontdoor::test
