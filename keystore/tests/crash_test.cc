// A writer killed with SIGKILL at random moments never leaves a torn key or
// token behind: every file read afterwards holds a whole old or new content.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "keystore/keystore.h"
#include "testing/scratch_dir.h"

namespace keystore {
namespace {

TEST(KeystoreCrashTest, KilledWriterLeavesWholeFiles) {
  scratch::Dir tmp("keystore-crash");
  const auto keys = tmp.path() / "keys";
  const std::string old_token(600, 'o');
  const std::string new_token(900, 'n');
  FileStore store(keys);
  ASSERT_TRUE(store.SaveToken("dev-t", old_token));

  std::mt19937 rng(std::random_device{}());
  int killed_mid_run = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileStore writer(keys);
      for (;;) {
        (void)writer.SaveToken("dev-t", new_token);
        (void)writer.SaveToken("dev-t", old_token);
        (void)writer.Forget("dev-k");
        (void)writer.PrivateKey("dev-k");
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 5000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    killed_mid_run += WIFSIGNALED(status) ? 1 : 0;

    const std::string token = scratch::Slurp(keys / "dev-t.token");
    EXPECT_TRUE(token == old_token + "\n" || token == new_token + "\n")
        << "round " << round << ": a token file of " << token.size() << " bytes";
    auto loaded = store.LoadToken("dev-t");
    ASSERT_TRUE(loaded) << loaded.error().text();

    if (std::filesystem::exists(keys / "dev-k.key")) {
      auto key = store.PrivateKey("dev-k");
      ASSERT_TRUE(key) << "round " << round << ": " << key.error().text();
      EXPECT_FALSE(key->created);
    }
  }
  EXPECT_EQ(killed_mid_run, 40);
  // What a kill left under a temporary name goes with Forget.
  ASSERT_TRUE(store.Forget("dev-t"));
  ASSERT_TRUE(store.Forget("dev-k"));
  EXPECT_TRUE(scratch::Names(keys).empty());
}

}  // namespace
}  // namespace keystore
