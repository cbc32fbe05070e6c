/*
 * Exercises a daemon's life from construction to Close: creating its data directory, taking its
 * front-door port, resuming a saved network and running that network's overlay. The DaemonTest
 * fixture supplies a temporary root, options and a captured log, and the tests judge the daemon by
 * its accessors and by those log lines. ResumeTest builds on it by writing a saved network to disk
 * before a daemon is made, since resuming begins with Start. That work runs on after Start
 * returns, so tests wait for the state to settle before checking it, and call Close before reading
 * a log they expect to be complete.
 */
#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace dovand {
namespace {

namespace fs = std::filesystem;

// Takes the first loopback interface the platform lists. If the listing fails or has none, it
// falls back to one called lo with index 1.
std::optional<platform::Interface> Loopback() {
  auto all = platform::Interfaces();
  if (all) {
    for (const auto& i : *all) {
      if (i.loopback) return i;
    }
  }
  return platform::Interface{.name = "lo", .index = 1, .up = true, .loopback = true};
}

// The daemons are locals of the test bodies, so they are released before the fixture's log and
// mutex, which their logger uses.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the control socket's path must fit a socket address.
    char tmpl[] = "/tmp/dd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The data directory lies two levels below the root and neither level exists yet, which lets a
  // test see whether anything has been created.
  Options Opts() {
    Options o;
    o.DataDir = (root_ / "a" / "data").string();
    o.BackendPort = 8080;
    // Multicast DNS stays on this host: the overlays these tests run
    // advertise and browse on loopback alone.
    o.LocalNetwork = Loopback();
    // The lock is needed because the daemon also logs from threads other than the test's.
    o.Logger = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return o;
  }

  // Hands out a copy, so a test can loop over it while the daemon goes on logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  fs::path root_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(DaemonTest, NewTouchesNothingAndStartCreatesTheDataDirectoryPrivate) {
  auto d = Daemon::New(Opts());
  ASSERT_TRUE(d) << d.error().text();
  // Checks the parent as well: New must not make even the first level of the path.
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_EQ((*d)->currentState(), "unenrolled");
  // The path is known from the options alone, before any socket exists.
  EXPECT_EQ((*d)->SocketPath(), (root_ / "a" / "data" / "coravel.sock").string());
  EXPECT_TRUE((*d)->overlayDown());
  EXPECT_TRUE((*d)->currentTiers().empty());
  EXPECT_EQ((*d)->currentEngine(), nullptr);

  ASSERT_TRUE((*d)->Start());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a" / "data").c_str(), &st), 0);
  // The mask covers the setuid, setgid and sticky bits too, so the mode has to be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE((*d)->Close());
}

TEST_F(DaemonTest, NewFailsOnRefusedOptionsAndOnARandomSourceThatFails) {
  Options o = Opts();
  // Port 0 is refused for a device that serves; TheSelfRowLeadsTheStationRowsOfAServingDevice
  // shows it accepted together with ClientOnly.
  o.BackendPort = 0;
  auto d = Daemon::New(o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "dovand: 0 is not the TCP port the local Wendle listens on");

  Seams seams;
  // Stands in for the system's random source. Its error text must come out at the end of New's
  // message, behind the step that failed.
  seams.random = [](std::span<uint8_t>) -> base::Status {
    return base::Failf("read the secure random source: out of entropy");
  };
  d = Daemon::New(Opts(), seams);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            "dovand: make the peer-stamp token: read the secure random source: out of entropy");
}

TEST_F(DaemonTest, ThePeerStampTokenIsThirtyTwoHexDigitsAndFreshEachTime) {
  auto a = NewPeerStampToken();
  auto b = NewPeerStampToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Upper-case hex digits would fail here as well.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST_F(DaemonTest, StartFailsWhenTheDataDirectoryCannotBeMade) {
  fs::create_directories(root_ / "a");
  {
    // A plain file where the directory should go makes its creation fail, whatever user runs the
    // test.
    std::FILE* f = std::fopen((root_ / "a" / "data").c_str(), "w");
    std::fclose(f);
  }
  auto d = Daemon::New(Opts());
  ASSERT_TRUE(d);
  auto st = (*d)->Start();
  ASSERT_FALSE(st);
  // Only the prefix is compared, because the rest is the system's own wording.
  EXPECT_TRUE(st.error().text().starts_with("dovand: create the data directory: "))
      << st.error().text();
  // A failed Start must still leave a daemon that closes without error.
  EXPECT_TRUE((*d)->Close());
}

TEST_F(DaemonTest, CloseRunsOnceAndNeedsNoStart) {
  auto d = Daemon::New(Opts());
  ASSERT_TRUE(d);
  // Never started: nothing to wait for.
  EXPECT_TRUE((*d)->Close());
  EXPECT_TRUE((*d)->Close());
  // Close ends the daemon's context even if Start never ran.
  EXPECT_TRUE((*d)->context().Done());
}

// Without an overlay, stopping one has nothing to drain or close: twice
// in a row, it logs nothing and leaves the daemon able to close.
TEST_F(DaemonTest, StoppingWithNoOverlayRunningTouchesNothing) {
  auto d = Daemon::New(Opts());
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Start());
  ASSERT_TRUE((*d)->overlayDown());
  (*d)->stopOverlay();
  (*d)->stopOverlay();
  EXPECT_TRUE((*d)->overlayDown());
  EXPECT_EQ((*d)->currentEngine(), nullptr);
  // These are texts tied to draining and closing an overlay, so neither may turn up when there was
  // none.
  for (const auto& l : Lines()) {
    EXPECT_EQ(l.find("stop the doors"), std::string::npos) << l;
    EXPECT_EQ(l.find("close the overlay"), std::string::npos) << l;
  }
  EXPECT_TRUE((*d)->Close());
}

TEST_F(DaemonTest, TheQueueLaneProbeEndsWithTheDaemon) {
  Options o = Opts();
  o.QueuePort = 1;  // nothing listens: the probe keeps failing until Close
  o.QueuePrefixes = {"/jobs"};
  auto d = Daemon::New(o);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->Start());
  // The probe is still failing at this point, so Close has to end it rather than wait for it to
  // succeed.
  EXPECT_TRUE((*d)->Close());
}

}  // namespace
}  // namespace dovand

namespace dovand {
namespace {

// A TCP listener on a free loopback port, holding it until closed.
struct PortHolder {
  int fd = -1;
  int port = 0;
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void Close() {
    // Setting fd to -1 afterwards lets the destructor follow an explicit Close without closing a
    // descriptor number that may since have been reused.
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~PortHolder() { Close(); }
};

// The retry wait runs on the manual clock while the port is a real one, so the test decides when
// each retry happens.
TEST_F(DaemonTest, ATakenFrontDoorPortIsRetriedUntilItFrees) {
  base::ManualClock clock;
  PortHolder taken;
  Options o = Opts();
  o.FrontDoorPort = taken.port;
  Seams seams;
  seams.clock = &clock;
  auto d = Daemon::New(o, seams);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Start());
  // A taken port does not fail Start; the daemon runs on with an empty front-door address.
  EXPECT_EQ((*d)->frontDoorAddr(), "");
  auto count = [&](std::string_view prefix) {
    int n = 0;
    for (const auto& l : Lines()) n += l.starts_with(prefix);
    return n;
  };
  EXPECT_EQ(count("front door: frontdoor: listen on 127.0.0.1:"), 1);

  // Still taken at the first retry: no second line.
  ASSERT_TRUE(clock.AwaitBlocked(1));
  // Advancing is right only once the retry is blocked on the clock. Advanced earlier, the wait
  // would start from the later time and not fall due.
  clock.Advance(kFrontDoorRetryEvery);
  // Blocked again means that the retry has been made and has failed, so the checks below see its
  // outcome.
  ASSERT_TRUE(clock.AwaitBlocked(1));
  EXPECT_EQ((*d)->frontDoorAddr(), "");
  EXPECT_EQ(count("front door: frontdoor: listen on 127.0.0.1:"), 1);

  taken.Close();
  // The retry was already seen waiting above, so the clock can move on at once.
  clock.Advance(kFrontDoorRetryEvery);
  // Listening happens on another thread in real time, hence the polling after the clock has moved.
  for (int i = 0; i < 2000 && (*d)->frontDoorAddr().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ((*d)->frontDoorAddr(), fmt::format("127.0.0.1:{}", taken.port));
  EXPECT_EQ(count(fmt::format("front door: http://localhost:{}/", taken.port)), 1);
  EXPECT_TRUE((*d)->Close());
  // Close also clears the address, so it never names a door that is shut.
  EXPECT_EQ((*d)->frontDoorAddr(), "");
}

TEST_F(DaemonTest, TheSelfRowLeadsTheStationRowsOfAServingDevice) {
  auto d = Daemon::New(Opts());
  ASSERT_TRUE(d);
  // Asked without Start: the device's own row comes from the options alone, with the backend port
  // as its port.
  auto rows = (*d)->frontDoorPeers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Self);
  EXPECT_EQ(rows[0].Port, 8080);
  EXPECT_EQ(rows[0].Name, (*d)->options().DeviceName);

  Options c = Opts();
  // A client-only device has no backend to offer, so port 0 is accepted and it gets no row of its
  // own.
  c.BackendPort = 0;
  c.ClientOnly = true;
  d = Daemon::New(c);
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)->frontDoorPeers().empty());
}

}  // namespace
}  // namespace dovand

#include "daemon/saved_networks.h"
#include "keystore/keystore.h"
#include "testing/membership_fixtures.h"

namespace dovand {
namespace {

// Waits (real time) for the supervising task's resume to settle the state.
std::string SettledState(Daemon& d) {
  // Gives up after 2000 waits of a millisecond and returns "starting", which the caller's
  // comparison then reports.
  for (int i = 0; i < 2000 && d.currentState() == "starting"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return d.currentState();
}

TEST_F(DaemonTest, AnOldLayoutIsMigratedAndAdoptedAndAMissingAccountLeavesItUnenrolled) {
  ::setenv("CORAVEL_KEYSTORE", "file", 1);
  Options o = Opts();
  fs::create_directories(o.DataDir);
  {
    // The old layout keeps the device ID directly in the data directory and has no networks
    // directory.
    std::FILE* f = std::fopen((fs::path(o.DataDir) / "device-id").c_str(), "w");
    std::fputs("dev-0123456789ab\n", f);
    std::fclose(f);
  }
  auto d = Daemon::New(o);
  ASSERT_TRUE(d);
  auto started = (*d)->Start();
  ASSERT_TRUE(started) << started.error().text();
  // The ID is carried over and not made anew, and the newline that ends the file is dropped.
  EXPECT_EQ((*d)->DeviceID(), "dev-0123456789ab");
  const std::string slot = (*d)->activeSlotID();
  EXPECT_TRUE(IsSlotID(slot)) << slot;
  EXPECT_EQ((*d)->slotDataDir(), (fs::path(o.DataDir) / "networks" / slot).string());
  EXPECT_EQ(SettledState(**d), "unenrolled");
  // Closing first means that no resume line can still be on its way when the log is searched.
  ASSERT_TRUE((*d)->Close());
  bool resume_line = false;
  for (const auto& l : Lines()) resume_line |= l.starts_with("resume: ");
  EXPECT_FALSE(resume_line);  // a missing account is no news

  // A second start keeps the same slot.
  auto again = Daemon::New(o);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Start());
  // The migration must not run twice: a new slot ID here would leave the adopted network behind.
  EXPECT_EQ((*again)->activeSlotID(), slot);
  EXPECT_TRUE((*again)->Close());
  ::unsetenv("CORAVEL_KEYSTORE");
}

// The environment variable that selects the file keystore belongs to the whole process, so
// TearDown unsets it even when a test stops early.
class ResumeTest : public DaemonTest {
 protected:
  // A saved GitHub network for dev-b in slot net-000000000001, made active.
  void SaveNetwork(bool token, bool revoked) {
    ::setenv("CORAVEL_KEYSTORE", "file", 1);
    opts_ = Opts();
    const fs::path slot = SlotDir(opts_.DataDir, "net-000000000001");
    fs::create_directories(slot);
    // A fatal assertion in a helper returns from the helper only; the test body carries on, though
    // it is marked as failed.
    ASSERT_TRUE(SetActiveSlot(opts_.DataDir, "net-000000000001"));
    {
      // The same ID must be used for the file, the token and the snapshot's device, since the
      // daemon looks itself up by it.
      std::FILE* f = std::fopen((slot / "device-id").c_str(), "w");
      std::fputs("dev-b\n", f);
      std::fclose(f);
    }
    Account a;
    a.owner = "acme";
    a.repo = "net";
    ASSERT_TRUE(SaveAccount(slot, a));
    // Leaving the token out gives a network that is known but cannot be resumed.
    if (token) {
      ASSERT_TRUE(keystore::Open(slot / "keys")->SaveToken("dev-b", "ghp_x"));
    }
    // The snapshot is the cached membership a daemon can start from without reaching the network's
    // host; the revoked flag is set on dev-b, this device, and not on the authority.
    membership::Snapshot snap;
    snap.network = membershiptest::NetworkOf("dev-a");
    auto b = membershiptest::DeviceOf("dev-b", "100.83.0.2");
    b.revoked = revoked;
    snap.devices = {membershiptest::DeviceOf("dev-a", "100.83.0.1", "authority"), b};
    ASSERT_TRUE(membership::SaveSnapshot(slot, snap));
  }
  void TearDown() override {
    ::unsetenv("CORAVEL_KEYSTORE");
    DaemonTest::TearDown();
  }
  // Picks out the lines that tell how resuming went, so a test can compare them exactly and notice
  // one too many.
  std::vector<std::string> Resumes() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.starts_with("resume: ") || l.starts_with("this device has been revoked"))
        out.push_back(l);
    }
    return out;
  }
  Options opts_;
};

// The token is stored here, so it is the cached revocation alone that keeps the overlay down.
TEST_F(ResumeTest, ARevokedCacheShowsRevokedAndStartsNoOverlay) {
  SaveNetwork(true, true);
  auto d = Daemon::New(opts_);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Start());
  EXPECT_EQ(SettledState(**d), "revoked");
  EXPECT_TRUE((*d)->overlayDown());
  ASSERT_TRUE((*d)->Close());
  EXPECT_EQ(Resumes(), std::vector<std::string>{
                           "this device has been revoked from its network; the overlay will not "
                           "start"});
}

TEST_F(ResumeTest, AResumedNetworkRunsItsOverlayFromTheCacheAndKeepsItsPort) {
  SaveNetwork(true, false);
  // SaveNetwork stores a token but no private key, so this makes sure that one can be had before
  // the daemon starts.
  ASSERT_TRUE(
      keystore::Open(SlotDir(opts_.DataDir, "net-000000000001") / "keys")->PrivateKey("dev-b"));
  // Nothing outside answers: the passes fail, the overlay runs on the cache.
  opts_.BaseURL = "http://127.0.0.1:1";
  opts_.STUNServers = {"127.0.0.1:9"};
  opts_.FrontDoorPort = 0;
  int port = 0;
  // Both rounds use the same data directory. The first chooses a port and the second, a new
  // daemon, must report that port as remembered.
  for (int round = 0; round < 2; ++round) {
    auto d = Daemon::New(opts_);
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Start());
    EXPECT_EQ(SettledState(**d), "running");
    EXPECT_FALSE((*d)->overlayDown());
    auto engine = (*d)->currentEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->DeviceID(), "dev-b");
    auto info = (*d)->listenPortInfo();
    if (round == 0) {
      EXPECT_EQ(info.Source, "first");
      port = info.Home;
      EXPECT_EQ(engine->ListenPort(), port);
    } else {
      // Only the remembered home port is compared in this round, not the port the engine is
      // listening on.
      EXPECT_EQ(info.Source, "remembered");
      EXPECT_EQ(info.Home, port);
    }
    EXPECT_EQ((*d)->role(), "member");
    // Closed within the round, so the next daemon finds the directory and the port given up.
    ASSERT_TRUE((*d)->Close());
    EXPECT_TRUE((*d)->overlayDown());
  }
  // Front-door port 0: no overlay front door either.
  for (const auto& l : Lines()) EXPECT_FALSE(l.starts_with("front door on the overlay")) << l;
}

TEST_F(ResumeTest, AMissingCredentialMeansEnrollingAgain) {
  SaveNetwork(false, false);
  auto d = Daemon::New(opts_);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Start());
  EXPECT_EQ(SettledState(**d), "unenrolled");
  ASSERT_TRUE((*d)->Close());
  // Unlike a missing account, which is passed over in silence, a missing token is logged, once,
  // with what the user has to do.
  EXPECT_EQ(Resumes(), std::vector<std::string>{
                           "resume: keystore: no token is stored for this device; this device "
                           "has to be enrolled again"});
}

}  // namespace
}  // namespace dovand

#include "hosted/client.h"
#include "membership/enroll.h"
#include "testing/fake_hosted.h"
#include "testing/fake_stun.h"

namespace dovand {
namespace {

// Enrols a device on a fake service, lets a daemon resume it, then has a second client change the
// network. The change must bring on a pass long before the interval would.
TEST_F(DaemonTest, AHostedNetworkResumesAndAChangeOnTheServiceRunsAPassAtOnce) {
  ::setenv("CORAVEL_KEYSTORE", "file", 1);
  hostedtest::FakeHosted svc;
  stuntest::FakeStun stun("127.0.0.1:0");  // discovery answers at once
  auto net = svc.CreateNetwork();
  Options o = Opts();
  o.FrontDoorPort = 0;
  o.STUNServers = {fmt::format("127.0.0.1:{}", stun.Port())};
  // Passes on their own only after ten minutes: what runs sooner was woken.
  o.IdleInterval = std::chrono::minutes(10);
  o.ActiveInterval = std::chrono::minutes(10);
  // Kept short, so that the floor between passes does not eat up the second allowed for the
  // wake-up.
  o.ChangeFloor = std::chrono::milliseconds(100);
  const std::string slot = "net-000000000002";
  const fs::path dir = SlotDir(o.DataDir, slot);
  fs::create_directories(dir);
  ASSERT_TRUE(SetActiveSlot(o.DataDir, slot));
  // The token, the enrolment and the resuming daemon all have to use this one ID.
  auto id = DeviceIDIn(dir);
  ASSERT_TRUE(id);
  auto ks = keystore::Open(dir / "keys");
  ASSERT_TRUE(ks->SaveToken(*id, net.authority_credential));
  auto client = hosted::NewHostedClient(svc.URL(), net.network_id, net.authority_credential);
  membership::EnrollConfig cfg;
  cfg.device_id = *id;
  cfg.device_name = "hub";
  cfg.backend_port = 8080;
  cfg.data_dir = dir.string();
  // The test enrols directly, without a daemon; the account saved below is what lets Start resume
  // the result.
  ASSERT_TRUE(membership::Enroll(base::Context::Background(), *client, *ks, cfg));
  Account a;
  a.kind = "hosted";
  a.worker_url = svc.URL();
  a.network_id = net.network_id;
  ASSERT_TRUE(SaveAccount(dir, a));

  auto d = Daemon::New(o);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Start());
  EXPECT_EQ(SettledState(**d), "running");
  // Counts membership reads since the service was created, so a pass shows as a rise in the number
  // and not as a fixed value.
  auto reads = [&] {
    int n = 0;
    for (const auto& r : svc.Requests()) n += r.path.ends_with("/membership");
    return n;
  };
  // The first pass (its own document written once discovery answered),
  // then quiet.
  auto own_writes = [&] {
    int n = 0;
    for (const auto& r : svc.Requests())
      n += r.method == "PUT" && r.path.find("/devices/") != std::string::npos;
    return n;
  };
  // The service's record also holds what Enroll sent above, so the wait is for a total of two
  // device writes.
  for (int i = 0; i < 5000 && own_writes() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Three times ChangeFloor, to let passes set off by the daemon's own write finish before the
  // count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = reads();
  ASSERT_GE(before, 1);
  // Another writer changes the network: the watch wakes the poll.
  auto other = hosted::NewHostedClient(svc.URL(), net.network_id, net.authority_credential);
  ASSERT_TRUE(other->PutFile(base::Context::Background(), "notes/hello.txt", "hi", "", "test"));
  bool woke = false;
  // About a second of polling against intervals of ten minutes, so a rise in reads cannot come
  // from the regular timer.
  for (int i = 0; i < 1000 && !woke; ++i) {
    woke = reads() > before;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(woke) << "no pass within a second of the change";
  EXPECT_TRUE((*d)->Close());
  ::unsetenv("CORAVEL_KEYSTORE");
}

}  // namespace
}  // namespace dovand
