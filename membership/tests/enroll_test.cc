// Enrolment over the in-memory store: founding, joining, re-enrolling,
// creation under contention, and overlay addresses settled between devices
// that enrol at the same time (scripted with the store's gates).
#include "membership/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "documents/address_plan.h"
#include "membership/snapshot.h"
#include "membership/tests/test_keystore.h"
#include "testing/membership_fixtures.h"
#include "testing/memory_store.h"

namespace membership {

using documents::Device;
using documents::ErrInvalidDeviceID;
using documents::ErrMalformedDevice;
using documents::kFirstMemberHost;
using documents::kLastMemberHost;
using documents::MarshalDocument;
using documents::Network;
using store::ErrConflict;
using storetest::MemoryStore;

namespace {

using namespace membershiptest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Runs Enroll against an in-memory store, a test keystore and a manual clock, then compares the
// Membership it returns with the documents left in the store and, in several tests, with the
// snapshot in the device's data directory. Plain cases call Enroll on the test's own thread. Cases
// that have to wait run it on a second thread while the test steps the clock. Races are scripted
// instead of left to the scheduler: hooks plant rival documents just before a store call goes
// through, and gates park a call until the test releases it.
class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs side by side out of each other's directories. A
    // parameterized test's name holds a slash, so its root lies one directory deeper.
    root_ = fs::temp_directory_path() /
            fmt::format("enroll_test_{}_{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A reused process id could find an older run's caches here, and a stale snapshot would be
    // read as this run's.
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Gives each id its own data directory, so tests can load one device's snapshot apart from
  // another's. The shared manual clock lets stamps be compared for equality with clock_.WallNow().
  EnrollConfig Config(std::string id) {
    return EnrollConfig{.device_id = id,
                        .device_name = "name of " + id,
                        .platform = "darwin",
                        .backend_port = 3000,
                        .front_door_port = 3737,
                        .data_dir = (root_ / id).string(),
                        .clock = &clock_};
  }

  // Runs on the calling thread, so nothing steps the clock meanwhile. It suits only enrolments
  // that finish without a wait, or calls made from a thread while the test's thread does the
  // stepping.
  base::Result<Membership> EnrollNow(const EnrollConfig& c) {
    return Enroll(ctx_, store_, keys_, c);
  }

  // Enrols on a thread of its own while this thread steps the clock through
  // every wait it makes; the steps taken come back in `waits`.
  base::Result<Membership> EnrollDriven(const EnrollConfig& c,
                                        std::vector<base::Duration>* waits = nullptr,
                                        const base::Context* ctx = nullptr) {
    std::optional<base::Result<Membership>> result;
    std::atomic<bool> done{false};
    // The result is filled in before done is set, so once the loop below sees done there is a
    // result to return. Setting the flag first would let the loop end early.
    std::jthread t([&] {
      result.emplace(Enroll(ctx ? *ctx : ctx_, store_, keys_, c));
      done = true;
    });
    while (!done) {
      // No waiter means that Enroll is working or has finished, so there is nothing to step yet
      // and the loop goes back to test done.
      if (clock_.Waiters() == 0) {
        std::this_thread::yield();
        continue;
      }
      // A waiter just woken may still count; a short limit keeps that cheap.
      const base::SteadyTime before = clock_.Now();
      // A step is recorded only when the clock really moved. A wake-up that is still being counted
      // therefore adds no false entry to waits.
      if (clock_.AdvanceToNext(std::chrono::milliseconds(20)) && waits) {
        waits->push_back(clock_.Now() - before);
      }
    }
    t.join();
    return std::move(*result);
  }

  // A network founded by dev-0 at 100.83.0.1.
  void SeedAuthority(std::string cidr = "100.83.0.0/24") {
    // Writes both documents straight into the store without going through Enroll, so hooks can
    // call it too. With .1 taken, the first address a member can get is .2.
    PutNetwork(store_, NetworkOf("dev-0", cidr));
    PutDevice(store_, DeviceOf("dev-0", "100.83.0.1", "authority"));
  }

  fs::path root_;
  base::Context ctx_;
  base::ManualClock clock_;
  MemoryStore store_;
  TestKeystore keys_;
};

// Each bad configuration has to be refused with its exact text before the store is touched, which
// the call count of zero shows. A keystore failure comes just as early, so a device without a key
// leaves nothing behind.
TEST_F(EnrollTest, ConfigurationIsCheckedBeforeTheStore) {
  struct Case {
    std::string name;
    EnrollConfig config;
    std::string text;
  };
  EnrollConfig slash = Config("dev/a");
  EnrollConfig empty = Config("");
  EnrollConfig no_dir = Config("dev-a");
  // Config always fills in a data directory, so the missing one has to be made by clearing it.
  no_dir.data_dir.clear();
  EnrollConfig purpose = Config("dev-a");
  purpose.purpose = "office";
  const Case cases[] = {
      {"slash", slash, "enroll: invalid device id: \"dev/a\""},
      {"empty", empty, "enroll: invalid device id: \"\""},
      {"no data dir", no_dir, "enroll: no data directory to keep the offline cache in"},
      {"purpose", purpose, "enroll: \"office\" is not \"place\" or \"always-on\""},
  };
  for (const Case& c : cases) {
    auto m = EnrollNow(c.config);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text(), c.text) << c.name;
  }
  EXPECT_TRUE(base::Is(EnrollNow(slash).error(), ErrInvalidDeviceID));
  EXPECT_EQ(store_.CallCount(), 0u);

  keys_.FailWith(base::Error("keystore: the key directory is gone"));
  auto m = EnrollNow(Config("dev-a"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "enroll: keystore: the key directory is gone");
  EXPECT_EQ(store_.CallCount(), 0u);
}

TEST_F(EnrollTest, TheFirstDeviceFoundsTheNetworkAsItsAuthority) {
  // Founding starts here without even a repository, so Enroll has to get past that before it can
  // write network.json.
  store_.SetRepoExists(false);
  EnrollConfig c = Config("dev-a");
  c.purpose = "place";
  c.sign_in_receipt = "receipt";
  auto m = EnrollNow(c);
  ASSERT_TRUE(m) << m.error().text();

  const Network n = StoredNetwork(store_);
  EXPECT_EQ(n.name, "wendle-network");
  EXPECT_EQ(n.authority_device, "dev-a");
  EXPECT_EQ(n.overlay_cidr, "100.83.0.0/24");
  EXPECT_EQ(n.purpose, "place");
  EXPECT_EQ(n.created_at, clock_.WallNow());
  // The relay has to appear in the stored text as an explicit null. Comparing parsed networks
  // would not show whether the key was left out.
  EXPECT_EQ(store_.Get("network.json")->data.find("\"relay\": null") != std::string::npos, true);

  EXPECT_EQ(m->self.role, "authority");
  EXPECT_EQ(m->self.overlay_ip, "100.83.0.1");
  EXPECT_EQ(m->self.wg_public_key, keys_.PublicKey("dev-a"));
  EXPECT_EQ(m->self.added_at, clock_.WallNow());
  EXPECT_EQ(m->self.sign_in_receipt, "receipt");
  // The returned sha has to be that of the stored file, not of some earlier write.
  EXPECT_EQ(m->self_sha, store_.Get("devices/dev-a.json")->sha);
  EXPECT_EQ(MarshalDocument(m->network).value(), MarshalDocument(n).value());
  EXPECT_TRUE(m->HoldsAuthority());
  EXPECT_EQ(StoredDevice(store_, "dev-a"), m->self);
  // The endpoint lists are written empty, not left out.
  EXPECT_THAT(store_.Get("devices/dev-a.json")->data,
              HasSubstr("\"lan\": [],\n    \"observed\": []"));

  auto cached = LoadSnapshot(c.data_dir);
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ(cached->network.authority_device, "dev-a");
  EXPECT_THAT(cached->devices, ElementsAre(m->self));
  EXPECT_EQ(cached->fetched_at, clock_.WallNow());

  // A repository name given names the network it founds.
  MemoryStore other;
  // store_ already holds a network by now, so a second founding needs an empty store. Without
  // repo_name the network above was called wendle-network.
  EnrollConfig named = Config("dev-z");
  named.repo_name = "fleet";
  ASSERT_TRUE(Enroll(ctx_, other, keys_, named));
  EXPECT_EQ(StoredNetwork(other).name, "fleet");
}

// The revoked dev-old still blocks .2. With .1 held by dev-0, dev-b gets .3 and dev-c gets .4.
TEST_F(EnrollTest, MembersTakeFreeAddressesAndNeverARevokedDevicesOne) {
  SeedAuthority();
  Device gone = DeviceOf("dev-old", "100.83.0.2");
  gone.revoked = true;
  PutDevice(store_, gone);

  auto b = EnrollNow(Config("dev-b"));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->self.role, "member");
  EXPECT_EQ(b->self.overlay_ip, "100.83.0.3");
  auto c = EnrollNow(Config("dev-c"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->self.overlay_ip, "100.83.0.4");
  EXPECT_FALSE(c->HoldsAuthority());

  // A revoked device on this device's address is no rival, lower id or not.
  PutDevice(store_, DeviceOf("dev-d", "100.83.0.9"));
  // dev-a sorts below dev-d, so a live dev-a on .9 would be a rival with the stronger claim. Being
  // revoked is what takes it out of the contest.
  Device revoked_twin = DeviceOf("dev-a", "100.83.0.9");
  revoked_twin.revoked = true;
  PutDevice(store_, revoked_twin);
  auto d = EnrollNow(Config("dev-d"));  // re-enrols, keeping .9
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->self.overlay_ip, "100.83.0.9");

  // This snapshot dates from dev-c's own enrolment, so dev-a and dev-d, added later, are not in
  // it. The revoked dev-old is, since the cache keeps revoked devices, and the ids come sorted.
  auto cached = LoadSnapshot(Config("dev-c").data_dir);
  ASSERT_TRUE(cached);
  std::vector<std::string> ids;
  for (const Device& dev : cached->devices) ids.push_back(dev.device_id);
  EXPECT_THAT(ids, ElementsAre("dev-0", "dev-b", "dev-c", "dev-old"));
}

TEST_F(EnrollTest, AFullRangeAndARangeThatIsNotASlash24AreRefused) {
  SeedAuthority();
  // Fills the member range from first to last host, both included. Together with dev-0 on .1 that
  // leaves no address to hand out.
  for (int h = kFirstMemberHost; h <= kLastMemberHost; ++h) {
    PutDevice(store_, DeviceOf(fmt::format("dev-{:03}", h), fmt::format("100.83.0.{}", h)));
  }
  auto full = EnrollNow(Config("dev-new"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "enroll: no free address left in the overlay range 100.83.0.0/24");
  // The refusal has to come before the write, so that no device file without a usable address is
  // left in the store.
  EXPECT_FALSE(store_.Get("devices/dev-new.json"));

  MemoryStore wide;
  PutNetwork(wide, NetworkOf("dev-0", "10.0.0.0/16"));
  auto bad = Enroll(ctx_, wide, keys_, Config("dev-new"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "enroll: overlay range \"10.0.0.0/16\" is not an IPv4 /24, which is all this build "
            "allocates in");

  MemoryStore unmasked;
  PutNetwork(unmasked, NetworkOf("dev-0", "100.83.0.9/24"));
  auto ok = Enroll(ctx_, unmasked, keys_, Config("dev-new"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->self.overlay_ip, "100.83.0.2");
}

// One device file that does not parse stops the enrolment. ReadMembership is more lenient and sets
// such a file apart, but here the address it may hold cannot be known, so a pick could collide
// with it.
TEST_F(EnrollTest, AnUnreadableDeviceDocumentFailsEnrolment) {
  SeedAuthority();
  store_.Put("devices/dev-m.json", "{ not json");
  auto m = EnrollNow(Config("dev-b"));
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().text(), StartsWith("enroll: read devices/dev-m.json: parse device file: "));
  EXPECT_TRUE(base::Is(m.error(), ErrMalformedDevice));
}

// The stored document is merged from two sources. Address, join time and revocation come from the
// old file, while name, key, port, receipt and last_seen come from the new configuration, the
// keystore and the clock.
TEST_F(EnrollTest, ReEnrolmentKeepsAddressJoinTimeAndRevocation) {
  SeedAuthority();
  Device old = DeviceOf("dev-b", "100.83.0.7");
  old.added_at = At("2025-06-01T12:00:00Z");
  // Re-enrolling must not be a way back into the network, so the flag has to survive the rewrite.
  old.revoked = true;
  old.name = "old name";
  old.wg_public_key = "b2xkIGtleQ==";
  old.backend_port = 1;
  old.sign_in_receipt = "old receipt";
  PutDevice(store_, old);

  EnrollConfig c = Config("dev-b");
  c.sign_in_receipt = "new receipt";
  auto m = EnrollNow(c);
  ASSERT_TRUE(m) << m.error().text();
  const Device stored = StoredDevice(store_, "dev-b");
  EXPECT_EQ(stored, m->self);
  EXPECT_EQ(stored.overlay_ip, "100.83.0.7");
  EXPECT_EQ(stored.added_at, old.added_at);
  EXPECT_TRUE(stored.revoked);
  EXPECT_EQ(stored.name, "name of dev-b");
  EXPECT_EQ(stored.wg_public_key, keys_.PublicKey("dev-b"));
  EXPECT_EQ(stored.backend_port, 3000);
  EXPECT_EQ(stored.sign_in_receipt, "new receipt");
  EXPECT_EQ(stored.last_seen, clock_.WallNow());
}

// The store refuses the create each time while no network ever appears, so the retries run out.
TEST_F(EnrollTest, NetworkCreationUnderContentionIsTriedThreeTimes) {
  store_.FailWhen(MemoryStore::PutOf("network.json"), ErrConflict);
  std::vector<base::Duration> waits;
  auto m = EnrollDriven(Config("dev-a"), &waits);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "enroll: create network.json: refused 3 times over contention on the repository's "
            "branch, with no network there any time");
  using std::chrono::milliseconds;
  // The wait grows by 50 ms per refusal and follows the third one as well: three tries give 50,
  // 100 and 150 ms.
  EXPECT_THAT(waits, ElementsAre(milliseconds(50), milliseconds(100), milliseconds(150)));
}

TEST_F(EnrollTest, ANetworkFoundedMeanwhileIsJoined) {
  // Another device founds the network just before this one's create.
  store_.SetHook([this](const MemoryStore::Call& c) {
    // The hook runs before the put takes effect, so the put finds a network that was not there
    // when Enroll looked. The test on Get keeps a later attempt from seeding again over it.
    if (c.op == MemoryStore::Op::kPutFile && c.path == "network.json" && !store_.Get(c.path)) {
      SeedAuthority();
    }
    // An empty error lets the call go on, so the refusal comes from the store itself and not from
    // the hook.
    return base::Error();
  });
  auto m = EnrollNow(Config("dev-a"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->network.authority_device, "dev-0");
  // The loser of the founding race joins as an ordinary member: dev-0 holds .1, so it gets .2.
  EXPECT_EQ(m->self.role, "member");
  EXPECT_EQ(m->self.overlay_ip, "100.83.0.2");
}

TEST_F(EnrollTest, OwnFileCreationUnderContentionGivesUpAfterThreeTries) {
  SeedAuthority();
  // Only this device's own file is refused, so reading the network and picking an address still
  // succeed and the failure falls on the last create.
  store_.FailWhen(MemoryStore::PutOf("devices/dev-b.json"), ErrConflict);
  std::vector<base::Duration> waits;
  auto m = EnrollDriven(Config("dev-b"), &waits);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "enroll: create the file for dev-b: refused 3 times over contention on the "
            "repository's branch, with no file there any time");
  EXPECT_EQ(waits.size(), 3u);
}

TEST_F(EnrollTest, CancellationEndsAContentionWait) {
  store_.FailWhen(MemoryStore::PutOf("network.json"), ErrConflict);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::optional<base::Result<Membership>> result;
  // The init capture gives the thread its own copy of ctx, which is a structured binding here.
  std::jthread t([&, ctx = ctx] { result.emplace(Enroll(ctx, store_, keys_, Config("dev-a"))); });
  // Cancelling before the enrolment is blocked on the clock would test an early exit and not the
  // end of a wait. The clock is never stepped, so only the cancel can release the thread.
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  cancel();
  t.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "enroll: context canceled");
  EXPECT_TRUE(base::Is(result->error(), base::ErrCanceled));
}

// Two members enrolling at once both pick 100.83.0.2 and both write it
// before either settles. The script holds each one's settle listing; the
// table says whose listing runs first.
class SettleRaceTest : public EnrollTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SettleRaceTest, TheLowerIDKeepsTheAddressAndTheOtherMoves) {
  const bool lower_lists_first = GetParam();
  SeedAuthority();
  // Both gates have to be in place before the threads start, or a put could slip past and the
  // other device would see it in its first listing.
  auto a_put = store_.PauseAt(MemoryStore::PutOf("devices/dev-a.json"));
  auto b_put = store_.PauseAt(MemoryStore::PutOf("devices/dev-b.json"));

  std::optional<base::Result<Membership>> a, b;
  std::jthread ta([&] { a.emplace(EnrollNow(Config("dev-a"))); });
  std::jthread tb([&] { b.emplace(EnrollNow(Config("dev-b"))); });
  ASSERT_TRUE(a_put->AwaitReached());
  ASSERT_TRUE(b_put->AwaitReached());  // both listed without the other: both picked .2

  // Set while both threads are parked at their puts, so the initial listings are over and the gate
  // can only catch a settle listing. Releasing only dev-a makes that listing dev-a's.
  auto a_list = store_.PauseAt(MemoryStore::ListOf("devices"));
  a_put->Release();
  ASSERT_TRUE(a_list->AwaitReached());
  // Both listings match the same path, so this gate is set only once dev-a is held at its own. Set
  // earlier, the two gates could not be told apart by device.
  auto b_list = store_.PauseAt(MemoryStore::ListOf("devices"));
  b_put->Release();
  ASSERT_TRUE(b_list->AwaitReached());
  // Both puts have gone through and neither device has acted on the clash, which is the state the
  // race is about.
  EXPECT_EQ(StoredDevice(store_, "dev-a").overlay_ip, "100.83.0.2");
  EXPECT_EQ(StoredDevice(store_, "dev-b").overlay_ip, "100.83.0.2");

  if (lower_lists_first) {
    // dev-a sees dev-b on its address and gives it a round to move.
    a_list->Release();
    ASSERT_TRUE(clock_.AwaitBlocked(1));
    // dev-b sees the lower dev-a on .2 and moves to .3. It has to finish before the clock is
    // stepped, so that dev-a finds its rival gone when it looks again.
    b_list->Release();
    tb.join();
    clock_.AdvanceToNext();
    ta.join();
  } else {
    // dev-b moves away before dev-a lists at all, so dev-a meets no rival and makes no wait. That
    // is why this branch never steps the clock.
    b_list->Release();
    tb.join();
    a_list->Release();
    ta.join();
  }
  ASSERT_TRUE(*a) << a->error().text();
  ASSERT_TRUE(*b) << b->error().text();
  EXPECT_EQ((*a)->self.overlay_ip, "100.83.0.2");
  EXPECT_EQ((*b)->self.overlay_ip, "100.83.0.3");
  EXPECT_EQ(StoredDevice(store_, "dev-a").overlay_ip, "100.83.0.2");
  EXPECT_EQ(StoredDevice(store_, "dev-b").overlay_ip, "100.83.0.3");
  EXPECT_EQ((*b)->self_sha, store_.Get("devices/dev-b.json")->sha);
  // Each cache holds the device's final document.
  auto cached = LoadSnapshot(Config("dev-b").data_dir);
  ASSERT_TRUE(cached);
  // Devices are sorted by id, so dev-b comes last after dev-0 and dev-a. The entry has to show .3;
  // a snapshot taken before the move would still say .2.
  EXPECT_EQ(cached->devices.back(), (*b)->self);
}

// Runs the race in both orders, since the outcome must not depend on whose listing comes first.
// The function names each run after its order.
INSTANTIATE_TEST_SUITE_P(Orders, SettleRaceTest, ::testing::Bool(), [](const auto& test) {
  return test.param ? "LowerListsFirst" : "HigherListsFirst";
});

TEST_F(EnrollTest, ALateWriterMovesOffAnAddressARivalSettledOnBeforeIt) {
  // dev-a picks .2 and stalls before writing; dev-b picks .2 too and finishes
  // its whole enrolment meanwhile. dev-a must not keep .2 for its lower id.
  SeedAuthority();
  auto a_put = store_.PauseAt(MemoryStore::PutOf("devices/dev-a.json"));
  std::optional<base::Result<Membership>> a;
  std::jthread ta([&] { a.emplace(EnrollNow(Config("dev-a"))); });
  ASSERT_TRUE(a_put->AwaitReached());

  // The gate holds only dev-a's put, so dev-b lists without seeing dev-a, takes .2 and settles
  // without a wait.
  auto b = EnrollNow(Config("dev-b"));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->self.overlay_ip, "100.83.0.2");

  a_put->Release();
  // Once written, dev-a finds dev-b on .2 and gives it one round to move, as a lower id may. dev-b
  // is done and will not move, so after the step dev-a goes to .3 itself.
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  clock_.AdvanceToNext();
  ta.join();
  ASSERT_TRUE(*a) << a->error().text();
  EXPECT_EQ((*a)->self.overlay_ip, "100.83.0.3");
  EXPECT_EQ(StoredDevice(store_, "dev-b").overlay_ip, "100.83.0.2");
}

TEST_F(EnrollTest, SettlingGivesUpWhenSomethingKeepsTakingTheAddress) {
  SeedAuthority();
  // A rival with a lower id appears on every address this device moves to.
  int n = 0;
  store_.SetHook([&](const MemoryStore::Call& c) {
    // The first listing, before dev-b has a file, passes untouched. From then on each listing
    // finds a new rival on dev-b's current address. The counter gives each rival its own id, so
    // the addresses already lost stay taken, and dev-a0, dev-a1 and so on sort below dev-b and
    // win.
    if (c.op == MemoryStore::Op::kListDir && store_.Get("devices/dev-b.json")) {
      PutDevice(store_,
                DeviceOf(fmt::format("dev-a{}", n++), StoredDevice(store_, "dev-b").overlay_ip));
    }
    return base::Error();
  });
  auto m = EnrollNow(Config("dev-b"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "enroll: dev-b could not settle on an overlay address in 8 rounds: something keeps "
            "claiming the one it picks");
}

TEST_F(EnrollTest, TheLastAllowedMoveIsLookedAtBeforeGivingUp) {
  SeedAuthority();
  // A rival with a lower id takes each of the first kMaxSettleRounds
  // addresses this device holds; the address of its last allowed move stays
  // free.
  int n = 0;
  store_.SetHook([&](const MemoryStore::Call& c) {
    // The same rivals as in the test before, but they stop after kMaxSettleRounds. The listing
    // that follows the last move has to find the address free and accept it; giving up straight
    // after the move would fail here.
    if (c.op == MemoryStore::Op::kListDir && store_.Get("devices/dev-b.json") &&
        n < kMaxSettleRounds) {
      PutDevice(store_,
                DeviceOf(fmt::format("dev-a{}", n++), StoredDevice(store_, "dev-b").overlay_ip));
    }
    return base::Error();
  });
  auto m = EnrollNow(Config("dev-b"));
  ASSERT_TRUE(m) << m.error().text();
  // dev-b starts on .2 and moves up one address per rival. With 8 rounds the rivals take .2 to .9
  // and it ends on .10.
  EXPECT_EQ(m->self.overlay_ip, fmt::format("100.83.0.{}", 2 + kMaxSettleRounds));
  EXPECT_EQ(StoredDevice(store_, "dev-b").overlay_ip, m->self.overlay_ip);
}

}  // namespace
}  // namespace membership
