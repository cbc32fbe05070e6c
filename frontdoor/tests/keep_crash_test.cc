// A writer killed with SIGKILL at random moments never leaves an entry
// that is served torn: every answer a fresh keep gives afterwards has the
// head and the body of one store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "frontdoor/keep.h"
#include "frontdoor/tests/mem_writer.h"
#include "testing/scratch_dir.h"

namespace frontdoor::test {
namespace {

constexpr int kKeys = 4;
constexpr size_t kBodyBytes = 4096;

// The station: an immutable answer whose head names its version and whose
// body is that version's letter, written in pieces. Small bodies keep the
// writer mostly in its renames, where a kill does harm.
http::Handler Station(char version) {
  return [version](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
    w.Header().Set("Content-Length", std::to_string(kBodyBytes));
    w.Header().Set("ETag", fmt::format("\"{}\"", version));
    w.Header().Set("X-Version", std::string(1, version));
    w.WriteHeader(200);
    const std::string piece(1024, version);
    for (size_t sent = 0; sent < kBodyBytes; sent += piece.size()) (void)w.Write(piece);
  };
}

http::Request Asset(int k) { return Get("link.test:3738", fmt::format("/asset-{}.js", k)); }

TEST(KeepCrashTest, AKilledWriterLeavesNoTornEntry) {
  scratch::Dir tmp("keep-crash");
  const auto dir = tmp.path() / "link-keep";
  {
    DiskKeep seed(dir, kKeepMaxBytes);
    for (int k = 0; k < kKeys; ++k) {
      MemWriter w;
      http::Request r = Asset(k);
      seed.Serve(w, r, Station('A'));
    }
  }
  std::mt19937 rng(std::random_device{}());
  int killed = 0, served = 0;
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DiskKeep keep(dir, kKeepMaxBytes);
      for (unsigned i = 0;; ++i) {
        const int k = static_cast<int>(i % kKeys);
        // A lost body makes the next request store the entry again, over
        // its old head, with a body of the same length.
        std::error_code ec;
        std::filesystem::remove(dir / (KeepKey(Asset(k)) + ".b"), ec);
        MemWriter w;
        http::Request r = Asset(k);
        keep.Serve(w, r, Station((i / kKeys) % 2 ? 'B' : 'A'));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    killed += WIFSIGNALED(status) ? 1 : 0;

    DiskKeep reopened(dir, kKeepMaxBytes);
    for (int k = 0; k < kKeys; ++k) {
      MemWriter w;
      http::Request r = Asset(k);
      if (!reopened.Answered(w, r)) continue;
      ++served;
      const std::string v = w.header.Get("X-Version");
      ASSERT_EQ(v.size(), 1u) << "round " << round;
      EXPECT_EQ(w.body, std::string(kBodyBytes, v[0])) << "round " << round << " key " << k;
      EXPECT_EQ(w.header.Get("X-Link-Keep"), "hit");
      EXPECT_FALSE(w.aborted);
    }
  }
  EXPECT_EQ(killed, 30);
  EXPECT_GE(served, kKeys - 1);  // the seeded entries, at the least in the first round

  // The temporary files a kill left behind go the first time the keep
  // measures its directory; the entry stored then stays.
  DiskKeep keep(dir, kKeepMaxBytes);
  http::Request r = Get("link.test:3738", "/fresh.js");
  MemWriter w;
  keep.Serve(w, r, Station('C'));
  EXPECT_EQ(w.header.Get("X-Link-Keep"), "kept");
  for (const std::string& name : scratch::Names(dir)) {
    EXPECT_FALSE(name.starts_with("in-") || name.ends_with(".in")) << name;
  }
  MemWriter again;
  EXPECT_TRUE(keep.Answered(again, r));
  EXPECT_EQ(again.body, std::string(kBodyBytes, 'C'));
}

}  // namespace
}  // namespace frontdoor::test
