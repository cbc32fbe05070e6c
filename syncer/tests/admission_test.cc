// The syncer's default admission, the ledger, on the in-memory store and a
// manual clock: first use pins, a later device and a changed key wait, a
// denial sticks, and an owner's statement takes over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admission/tests/owner_keys.h"
#include "syncer/tests/syncer_fixture.h"

namespace syncer {
namespace {

using namespace fixture;
using namespace membershiptest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(SyncerTest, WithoutAnAdmitterTheLedgerDecidesAndItsMethodsReachIt) {
  ledger_ = true;
  config_.admission_vault_dir = (dir_ / "vault").string();
  Syncer& s = Make("dev-a");
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-b", "dev-c"));
  admission::Admissions first = s.Admissions();
  EXPECT_EQ(first.Holder, "data-dir");
  EXPECT_EQ(first.Path, (dir_ / "admissions.json").string());
  ASSERT_EQ(first.Pinned.size(), 2u);
  EXPECT_EQ(first.Pinned[0].Pin.How, "first-run");
  EXPECT_EQ(first.Pinned[0].Pin.Name, "berlin");

  // A device listed later, and a key replaced in a document, wait.
  clock_.Advance(base::seconds(30));
  PutDevice(*store_, Doc("dev-d", "100.83.0.4", 'd', "dublin", "198.51.100.4:51820"));
  PutDevice(*store_, Doc("dev-b", "100.83.0.2", 'x', "berlin", "198.51.100.2:51820"));
  SyncOutcome held = s.SyncOnce(ctx_);
  ASSERT_FALSE(held.err) << held.err.text();
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-c"));
  EXPECT_EQ(held.report.pending, 2);
  admission::Admissions waiting = s.Admissions();
  ASSERT_EQ(waiting.Pending.size(), 2u);
  EXPECT_EQ(waiting.Pending[0].Reason, "key-changed");
  EXPECT_EQ(waiting.Pending[0].PinnedKey, Key('b'));
  EXPECT_EQ(waiting.Pending[1].Reason, "new");
  EXPECT_EQ(waiting.Pending[1].FirstSeen, clock_.WallNow());

  // A denial sticks.
  ASSERT_TRUE(s.Deny("dev-c", "revoke"));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_THAT(IDs(engine_->Peers()), IsEmpty());
  ASSERT_EQ(s.Admissions().Denied.size(), 1u);
  EXPECT_EQ(s.Admissions().Denied[0].Pin.PublicKey, Key('c'));

  // The owner admits the later device; the first-use pins no longer count.
  const std::string network = s.Admissions().NetworkID;
  admissiontest::Key owner, recovery;
  ASSERT_TRUE(s.InstallOwner({admissiontest::Statement(owner, network, "dev-d", Key('d'), "admit",
                                                       "2026-01-01T09:00:00Z")},
                             admissiontest::Genesis(owner, recovery, network)));
  ASSERT_FALSE(s.SyncOnce(ctx_).err);
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-d"));
  EXPECT_TRUE(s.Admissions().Owner.Set);
  EXPECT_EQ(s.Admissions().Pinned.at(0).Pin.How, "approved");
}

}  // namespace
}  // namespace syncer
