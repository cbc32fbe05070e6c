// A writer killed with SIGKILL in the middle of its ledger writes, again
// and again, leaves a ledger that loads and holds every pin it reported.
#include <signal.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "admission/ledger.h"
#include "testing/child_process.h"
#include "testing/scratch_dir.h"

namespace admission {
namespace {

TEST(LedgerCrashTest, KillNineDuringWritesLosesNoReportedPin) {
  scratch::Dir dir("ledger-crash");
  const auto slot = dir.path() / "net-0000000000c1";
  std::mt19937 rng(7);
  long next = 0;
  std::vector<long> reported;
  for (int round = 0; round < 12; ++round) {
    auto child =
        childtest::ChildProcess::Start({LEDGER_WRITER, slot.string(), std::to_string(next)});
    ASSERT_TRUE(child) << child.error().text();
    // Kill at a random point after a few writes.
    const long wait_for = next + 1 + static_cast<long>(rng() % 6);
    ASSERT_TRUE(
        (*child)->WaitForStderr(fmt::format("pinned {}\n", wait_for), std::chrono::seconds(20)))
        << (*child)->Stderr();
    ::usleep(rng() % 3000);
    (*child)->Signal(SIGKILL);
    auto exit = (*child)->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(exit && exit->signaled) << (*child)->Stderr();
    std::istringstream lines((*child)->Stderr());
    std::string word;
    long n = 0;
    while (lines >> word >> n) {
      ASSERT_EQ(word, "pinned") << (*child)->Stderr();
      reported.push_back(n);
      next = n + 1;
    }
    auto led = LoadLedger(slot / kLedgerFileName);
    ASSERT_TRUE(led) << led.error().text();
    ASSERT_TRUE(led->exists);
    for (long r : reported) {
      EXPECT_TRUE(led->ledger.Pinned.contains(fmt::format("dev-{:012x}", r)))
          << "round " << round << " pin " << r;
    }
  }
  EXPECT_GE(reported.size(), 12u);
}

}  // namespace
}  // namespace admission
