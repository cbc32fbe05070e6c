// A writer of the state files killed with SIGKILL at random moments never
// leaves a torn file: "active", the saved account and "device-id" read back
// whole, old or new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "daemon/saved_networks.h"
#include "testing/scratch_dir.h"

namespace dovand {
namespace {

// Forks a child that rewrites three files in an endless loop, kills it after a random delay and
// reads the files back in the parent, for forty rounds over the same directories. Each round
// starts from whatever the last kill left on disk, so leftovers of an interrupted write are
// exercised too.
TEST(StateFilesCrashTest, KilledWriterLeavesWholeFiles) {
  scratch::Dir tmp("state-crash");
  const auto data = tmp.path();
  const std::string slot_a = "net-0000000000aa", slot_b = "net-0000000000bb";
  const auto dir_a = SlotDir(data, slot_a);
  std::filesystem::create_directories(dir_a);
  std::filesystem::create_directories(SlotDir(data, slot_b));
  // The accounts fill different fields with long strings, so a cut or mixed file would equal
  // neither of them.
  const Account first{.owner = "acme", .repo = std::string(300, 'r')};
  const Account second{.kind = "hosted",
                       .worker_url = "https://cp.example/" + std::string(500, 'w'),
                       .network_id = "net_b"};
  // Seeded before the first fork: a child killed before its first write must still leave something
  // to read.
  ASSERT_TRUE(SetActiveSlot(data, slot_a));
  ASSERT_TRUE(SaveAccount(dir_a, first));
  const auto id_dir = SlotDir(data, slot_b);

  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        (void)SetActiveSlot(data, slot_b);
        (void)SaveAccount(dir_a, second);
        (void)SetActiveSlot(data, slot_a);
        (void)SaveAccount(dir_a, first);
        ::unlink((id_dir / "device-id").c_str());
        (void)DeviceIDIn(id_dir);
      }
    }
    // The delay is 200 to 5199 microseconds, so kills land at different steps of the loop.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 5000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Once the child is reaped nothing writes any more, so the reads below see a settled state.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));

    const std::string active = scratch::Slurp(data / "active");
    EXPECT_TRUE(active == slot_a + "\n" || active == slot_b + "\n")
        << "round " << round << ": " << active;
    auto account = LoadAccount(dir_a);
    ASSERT_TRUE(account) << "round " << round << ": " << account.error().text();
    EXPECT_TRUE(*account == first || *account == second);
    // The child unlinks the id on each turn, so a missing file is a valid outcome; one that exists
    // must be complete.
    if (std::filesystem::exists(id_dir / "device-id")) {
      auto id = ReadDeviceID(id_dir / "device-id");
      ASSERT_TRUE(id) << "round " << round << ": " << id.error().text();
      EXPECT_EQ(id->size(), 16u) << *id;
    }
  }
}

}  // namespace
}  // namespace dovand
