// The ssh door on a manual clock, with recording fakes for the engine's
// doors, the syncer's ingress ports and the command loop: its window edges,
// the deadline close, the kept-open file and a restart.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "daemon/ssh_door.h"
#include "testing/scratch_dir.h"

namespace dovand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the engine's doors and notes each call in order. The lock is needed because a
// deadline closes the door from a task of its own while the test reads the list.
class RecordingDoors : public OverlayDoors {
 public:
  base::Status OpenDoor(int port) override {
    std::lock_guard lock(mu);
    calls.push_back("open " + std::to_string(port));
    // The attempt is recorded before it fails, so a refused open still appears in the list.
    if (fail) return base::Failf("listen for peers on 100.64.0.2:22: address in use");
    return base::Ok();
  }
  base::Status CloseDoor(int port) override {
    std::lock_guard lock(mu);
    calls.push_back("close " + std::to_string(port));
    return base::Ok();
  }
  // Empties the list as it returns it, so each check sees only the calls made since the last one.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  std::mutex mu;  // guards calls
  std::vector<std::string> calls;
  bool fail = false;
};

class SSHDoorTest : public ::testing::Test {
 protected:
  // Every door built here shares the fixture's directory, clock and recorders. Building a second
  // one therefore plays a restart: the files remain and the memory is new. The callbacks point
  // into the fixture, so a door must not outlive it.
  std::shared_ptr<SSHDoor> Make(std::vector<int> ingress = {8080}) {
    SSHDoorConfig cfg;
    cfg.data_dir = dir_.path();
    cfg.ingress_ports = std::move(ingress);
    cfg.clock = &clock_;
    cfg.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    // Null means that no engine is running.
    cfg.doors = [this]() -> std::shared_ptr<OverlayDoors> { return engine_up_ ? doors_ : nullptr; };
    cfg.set_ingress_ports = [this](std::vector<int> ports) {
      std::lock_guard lock(mu_);
      published_.push_back(ports);
      return true;
    };
    cfg.reconcile = [this](const base::Context&) { ++passes_; };
    // Runs the work at once on the caller's thread and counts it, so its effects are complete when
    // submit returns.
    cfg.submit = [this](const base::Context& ctx,
                        std::function<base::Status(const base::Context&)> work) {
      ++submitted_;
      return work(ctx);
    };
    return std::make_shared<SSHDoor>(std::move(cfg));
  }

  control::SSHDoorPayload Set(SSHDoor& d, bool open, int seconds, bool always) {
    auto r = d.setSSHDoor(base::Context::Background(), open, seconds, always);
    EXPECT_TRUE(r) << r.error().text();
    // After a failure an empty payload is returned, so the test goes on to its comparison without
    // reading a missing value.
    return r ? *r : control::SSHDoorPayload{};
  }
  std::vector<int> LastPublished() {
    std::lock_guard lock(mu_);
    // The -1 marks that nothing was published yet; it cannot be confused with a real list of
    // ports.
    return published_.empty() ? std::vector<int>{-1} : published_.back();
  }
  bool Logged(const std::string& line) {
    // Polls for up to 500 x 10 ms, five seconds, because the deadline's task runs in real time
    // even though the clock is manual. The lock is dropped before each sleep, or the logger could
    // not add the awaited line.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (std::find(log_.begin(), log_.end(), line) != log_.end()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  fs::path File() const { return dir_.path() / "ssh-door.json"; }

  scratch::Dir dir_;
  base::ManualClock clock_{*base::ParseRFC3339("2026-03-01T12:00:00Z")};
  std::shared_ptr<RecordingDoors> doors_ = std::make_shared<RecordingDoors>();
  bool engine_up_ = true;
  std::mutex mu_;  // guards log_ and published_
  std::vector<std::string> log_;
  std::vector<std::vector<int>> published_;
  std::atomic<int> passes_{0};
  std::atomic<int> submitted_{0};
};

TEST_F(SSHDoorTest, TwentyTwoOnTheCommandLineFixesTheDoor) {
  // With 22 among the ingress ports the door is always open and requests have no effect. They
  // still succeed and return the same status, and a window of 0 seconds or a request to keep it
  // open leaves no call and no file.
  auto d = Make({22, 8080});
  const control::SSHDoorPayload flag{.Open = true, .Port = 22, .By = "flag"};
  EXPECT_EQ(d->sshDoorStatus(), flag);
  EXPECT_EQ(Set(*d, false, 0, false), flag);
  EXPECT_EQ(Set(*d, true, 60, false), flag);
  EXPECT_EQ(Set(*d, true, 0, true), flag);
  EXPECT_TRUE(doors_->Take().empty());
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(d->ingressPortsNow(), (std::vector<int>{22, 8080}));
}

TEST_F(SSHDoorTest, AWindowIsOneTo86400Seconds) {
  // The values just outside the range. A refusal comes before any state changes, so the door stays
  // closed and the engine is not called.
  for (int bad : {0, -1, 86401}) {
    auto d = Make();
    auto r = d->setSSHDoor(base::Context::Background(), true, bad, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "dovand: an ssh door window is 1 to 86400 seconds, not " + std::to_string(bad));
    EXPECT_FALSE(d->sshDoorStatus().Open);
    EXPECT_TRUE(doors_->Take().empty());
  }
  for (int good : {1, 86400}) {
    auto d = Make();
    const base::WallTime until = clock_.WallNow() + base::seconds(good);
    const control::SSHDoorPayload open{
        .Open = true, .Port = 22, .Until = base::FormatRFC3339(until), .By = "window"};
    EXPECT_EQ(Set(*d, true, good, false), open);
    EXPECT_EQ(doors_->Take(), std::vector<std::string>{"open 22"});
    // Port 22 is added after the ports from the command line, and goes away again when the window
    // closes.
    EXPECT_EQ(LastPublished(), (std::vector<int>{8080, 22}));
    EXPECT_TRUE(Logged("dovand: the ssh door is open until " + base::FormatRFC3339(until)));

    // Open up to the last moment, closed on the deadline, and the change is
    // published through the command loop.
    clock_.Advance(base::seconds(good) - 1ms);
    EXPECT_EQ(d->sshDoorStatus(), open);
    // Taken after the opening and before the deadline, so the difference checked at the end counts
    // the closing alone.
    const int submitted = submitted_;
    clock_.Advance(1ms);
    EXPECT_TRUE(Logged("dovand: the ssh door closed on its deadline"));
    // Seeing the log line does not prove that the task has ended, and the checks below read
    // everything it does.
    d->stopSSHDoorTimer();  // joins the deadline's task
    EXPECT_EQ(doors_->Take(), std::vector<std::string>{"close 22"});
    EXPECT_EQ(d->sshDoorStatus(), (control::SSHDoorPayload{.Open = false, .Port = 22}));
    EXPECT_EQ(LastPublished(), std::vector<int>{8080});
    EXPECT_EQ(submitted_, submitted + 1);
  }
}

TEST_F(SSHDoorTest, ASecondWindowCountsFromNowAndTheFirstDeadlineDoesNothing) {
  auto d = Make();
  Set(*d, true, 100, false);
  // The first window would end at 100 s. Renewed at 50 s, it ends at 150 s instead, so at 110 s
  // the door is open with one timer left, and 40 s later it closes. The engine is asked to open
  // twice but to close once.
  clock_.Advance(50s);
  Set(*d, true, 100, false);
  clock_.Advance(60s);  // past the first window's end
  EXPECT_TRUE(d->sshDoorStatus().Open);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(40s);
  EXPECT_TRUE(Logged("dovand: the ssh door closed on its deadline"));
  d->stopSSHDoorTimer();
  EXPECT_EQ(doors_->Take(), (std::vector<std::string>{"open 22", "open 22", "close 22"}));
  EXPECT_FALSE(d->sshDoorStatus().Open);
}

TEST_F(SSHDoorTest, KeptOpenIsRememberedAndSurvivesARestartAWindowDoesNot) {
  auto d = Make();
  const control::SSHDoorPayload always{.Open = true, .Port = 22, .By = "always", .Always = true};
  EXPECT_EQ(Set(*d, true, 0, true), always);
  EXPECT_EQ(*base::ReadFileCapped(File(), 100), "{\"always\":true}\n");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A window while kept open changes nothing.
  EXPECT_EQ(Set(*d, true, 60, false), always);
  // A door kept open has no deadline, and asking for a window must not give it one.
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  // A restart: restored before any engine runs, opened at bring-up.
  d->stopSSHDoorTimer();
  doors_->Take();
  auto again = Make();
  // Restoring only sets the state from the file. The engine's door is opened later by
  // applySSHDoor, which is why no call is recorded in between.
  again->restoreSSHDoor();
  EXPECT_TRUE(Logged("dovand: the ssh door is kept open (remembered)"));
  EXPECT_EQ(again->sshDoorStatus(), always);
  EXPECT_TRUE(doors_->Take().empty());
  again->applySSHDoor(doors_);
  EXPECT_EQ(doors_->Take(), std::vector<std::string>{"open 22"});

  // Closing forgets the file; a window then does not outlive the process.
  EXPECT_EQ(Set(*again, false, 0, false), (control::SSHDoorPayload{.Open = false, .Port = 22}));
  EXPECT_FALSE(fs::exists(File()));
  // A window is held in memory and never written to the file, so the third door finds nothing to
  // restore and starts closed.
  Set(*again, true, 600, false);
  again->stopSSHDoorTimer();
  auto third = Make();
  third->restoreSSHDoor();
  EXPECT_FALSE(third->sshDoorStatus().Open);
  // Drops the calls made by the second door, so the last check covers the third alone.
  doors_->Take();
  third->applySSHDoor(doors_);
  EXPECT_TRUE(doors_->Take().empty());
}

TEST_F(SSHDoorTest, WithoutAnEngineTheStateChangesAndBringUpAppliesIt) {
  // Without an engine the request still succeeds and the window starts to count; only the call to
  // open is put off until applySSHDoor.
  engine_up_ = false;
  auto d = Make();
  Set(*d, true, 30, false);
  EXPECT_TRUE(doors_->Take().empty());
  EXPECT_TRUE(d->sshDoorStatus().Open);
  d->applySSHDoor(doors_);
  EXPECT_EQ(doors_->Take(), std::vector<std::string>{"open 22"});
  d->stopSSHDoorTimer();
  // A window that ended before the bring-up opens and closes at once.
  auto late = Make();
  Set(*late, true, 30, false);
  late->stopSSHDoorTimer();  // the deadline's task cannot run
  clock_.Advance(31s);
  // With the timer stopped, only this call can notice that the 30 s window ended a second ago. It
  // opens the door and then closes it, so nothing stays open past its deadline.
  late->applySSHDoor(doors_);
  EXPECT_EQ(doors_->Take(), (std::vector<std::string>{"open 22", "close 22"}));
}

TEST_F(SSHDoorTest, AnEngineThatCannotOpenLeavesTheDoorClosedAndForgotten) {
  // An open that fails must undo the whole request: no open state, no file that would reopen the
  // door after a restart, and no timer left waiting. The same door is used for both kinds of
  // request.
  doors_->fail = true;
  auto d = Make();
  for (bool always : {true, false}) {
    auto r = d->setSSHDoor(base::Context::Background(), true, 60, always);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "dovand: open the ssh door: listen for peers on 100.64.0.2:22: address in use");
    EXPECT_FALSE(d->sshDoorStatus().Open);
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_EQ(clock_.PendingTimers(), 0u);
  }
}

TEST_F(SSHDoorTest, ABadStateFileIsLoggedAndLeavesTheDoorClosed) {
  // The bare word is not the JSON object that the door writes. The error is logged and startup
  // goes on with the door closed.
  base::WriteFileAtomic(File(), "always", 0600);
  auto d = Make();
  d->restoreSSHDoor();
  EXPECT_FALSE(d->sshDoorStatus().Open);
  std::lock_guard lock(mu_);
  ASSERT_EQ(log_.size(), 1u);
  // Finding the text at position 0 is a prefix check, since the reason that follows comes from the
  // parser.
  EXPECT_EQ(log_[0].rfind("dovand: read the ssh door state: ", 0), 0u) << log_[0];
}

}  // namespace
}  // namespace dovand
