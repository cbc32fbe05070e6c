// The per-pass decision on a scratch slot directory with given times: the
// three regimes, the report's rows, failing closed and the log of rows not
// believed.
#include "admission/admission.h"

#include <gtest/gtest.h>

#include "admission/tests/owner_keys.h"
#include "base/files.h"
#include "base/text.h"
#include "testing/scratch_dir.h"

namespace admission {
namespace {

namespace fs = std::filesystem;
using admissiontest::Key;

// The default time of a pass. The statement and rotation times written out in these tests all lie
// before it.
const base::WallTime kT0 = *base::ParseRFC3339("2026-03-01T10:00:00Z");

// Peers share one overlay address, so the tests tell them apart by id and key alone.
engine::Peer P(std::string id, std::string key, bool on_demand = false) {
  engine::Peer p;
  p.DeviceID = std::move(id);
  p.PublicKey = std::move(key);
  p.OverlayIP = "100.83.0.7";
  p.OnDemand = on_demand;
  return p;
}

// Keeps the order given, so comparing with a list also checks the order of the admitted peers.
std::vector<std::string> Ids(const std::vector<engine::Peer>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.DeviceID);
  return out;
}

// The test framework builds a new fixture for each test, so each starts with its own scratch
// directory, an empty log and no ledger from an earlier test.
class DecisionTest : public ::testing::Test {
 protected:
  DecisionTest() {
    AdmissionSettings s;
    s.vault_dir = dir_.path() / "vault";
    s.data_dir = Slot();
    s.network = "north";
    // The line arrives as a view, and emplace_back makes an owned string of it, so the checks can
    // read it later.
    s.logf = [this](std::string_view l) { logs_.emplace_back(l); };
    adm_ = std::make_unique<LedgerAdmission>(std::move(s));
  }
  fs::path Slot() const { return dir_.path() / "networks" / "net-00000000000a"; }
  // Names are given for dev-a and dev-b only; dev-c and dev-d have none. Without a time, repeated
  // passes run at the same instant, so differences between them come from stored state, not from
  // the clock.
  base::Result<Decision> Pass(const std::vector<engine::Peer>& cands, base::WallTime now = kT0) {
    return adm_->DecideOnce(cands, {{"dev-a", "alpha"}, {"dev-b", "bravo"}}, {}, now, false);
  }

  // Members are destroyed in reverse order: adm_ goes first, while the log vector its callback
  // writes to and the directory it works in still exist.
  scratch::Dir dir_{"decision"};
  std::vector<std::string> logs_;
  std::unique_ptr<LedgerAdmission> adm_;
};

TEST_F(DecisionTest, FirstUsePinsEveryoneAndLaterDevicesOrNewKeysWait) {
  // With nothing stored yet, the first pass pins each candidate with the key it shows.
  auto first = Pass({P("dev-a", "KA="), P("dev-b", "KB=")});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(Ids(first->admitted), (std::vector<std::string>{"dev-a", "dev-b"}));
  Admissions r = adm_->Report();
  EXPECT_EQ(r.Holder, "data-dir");
  EXPECT_EQ(r.Path, (Slot() / "admissions.json").string());
  EXPECT_EQ(r.Version, 2);
  ASSERT_EQ(r.Pinned.size(), 2u);
  EXPECT_EQ(r.Pinned[0].Pin.How, "first-run");
  // P sets no name, so "alpha" can only come from the name map that Pass hands over.
  EXPECT_EQ(r.Pinned[0].Pin.Name, "alpha");

  const base::WallTime t1 = kT0 + base::minutes(1);
  // Three cases in one pass: dev-a shows its pinned key, dev-c has no pin, and dev-b shows a key
  // other than its pinned "KB=".
  auto second = Pass({P("dev-a", "KA="), P("dev-c", "KC="), P("dev-b", "KB2=")}, t1);
  ASSERT_TRUE(second);
  EXPECT_EQ(Ids(second->admitted), (std::vector<std::string>{"dev-a"}));
  ASSERT_EQ(second->pending.size(), 2u);
  // dev-b is listed first although dev-c came first among the candidates.
  EXPECT_EQ(second->pending[0].DeviceID, "dev-b");
  EXPECT_EQ(second->pending[0].Reason, "key-changed");
  // The entry carries the old key next to the new one, and the changed key has not replaced the
  // pin.
  EXPECT_EQ(second->pending[0].PinnedKey, "KB=");
  EXPECT_EQ(second->pending[1].Reason, "new");
  EXPECT_EQ(second->pending[1].FirstSeen, t1);
  EXPECT_EQ(adm_->Report().Version, 2);

  // First seen stays while pending, and starts again after the device left.
  auto third = Pass({P("dev-a", "KA="), P("dev-c", "KC=")}, t1 + base::minutes(1));
  EXPECT_EQ(third->pending[0].FirstSeen, t1);
  // With t1 at 10:01, dev-c was still pending at 10:02, is missing at 10:03 and returns at 10:04,
  // which becomes its new first-seen time.
  ASSERT_TRUE(Pass({P("dev-a", "KA=")}, t1 + base::minutes(2)));
  auto back = Pass({P("dev-c", "KC=")}, t1 + base::minutes(3));
  EXPECT_EQ(back->pending[0].FirstSeen, t1 + base::minutes(3));

  // Matching on text pins down the compact form without spaces, and that an empty list is written
  // as [] rather than left out.
  const std::string json = EncodeAdmissions(adm_->Report());
  EXPECT_NE(json.find(R"("holder":"data-dir")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("ignored":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("writes":2)"), std::string::npos) << json;
}

TEST_F(DecisionTest, ADenialSticksAndKeepsThePinnedKey) {
  ASSERT_TRUE(Pass({P("dev-a", "KA="), P("dev-b", "KB=")}));
  // No key is passed, so the "KB=" expected in the report below must have been taken from the pin
  // before it was dropped.
  ASSERT_TRUE(adm_->Deny("dev-b", "revoke", kT0));
  auto r = Pass({P("dev-a", "KA="), P("dev-b", "KB=")});
  ASSERT_TRUE(r);
  EXPECT_EQ(Ids(r->admitted), (std::vector<std::string>{"dev-a"}));
  ASSERT_EQ(r->pending.size(), 1u);
  // A denied device that shows up again is listed as pending with this reason, even with the key
  // it was once pinned under.
  EXPECT_EQ(r->pending[0].Reason, "denied");
  ASSERT_EQ(adm_->Report().Denied.size(), 1u);
  EXPECT_EQ(adm_->Report().Denied[0].Pin.PublicKey, "KB=");
  EXPECT_EQ(adm_->Report().Denied[0].Pin.By, "revoke");
}

TEST_F(DecisionTest, UnderAnOwnerOnlySignedStatementsAdmit) {
  ASSERT_TRUE(Pass({P("dev-a", "KA="), P("dev-b", "KB=")}));  // first use pins both
  Key k1, r1, k2, r2;
  using admissiontest::Statement;
  // Installed together with the genesis that names k1, the key that signed all five. dev-b gets no
  // statement on purpose, to show that its earlier pin no longer admits it.
  ASSERT_TRUE(adm_->InstallOwner(
      {Statement(k1, "north", "dev-a", "KA=", "admit", "2026-02-01T00:00:00Z"),
       // Out of order: the later admit of dev-c comes first, its older deny after.
       Statement(k1, "north", "dev-c", "KC=", "admit", "2026-02-03T00:00:00Z"),
       Statement(k1, "north", "dev-c", "KC=", "deny", "2026-02-02T00:00:00Z"),
       // A later deny beats an earlier admit.
       Statement(k1, "north", "dev-d", "KD=", "admit", "2026-02-01T00:00:00Z"),
       Statement(k1, "north", "dev-d", "KD=", "deny", "2026-02-05T00:00:00Z")},
      kT0, admissiontest::Genesis(k1, r1, "north")));

  const std::vector<engine::Peer> all = {P("dev-a", "KA="), P("dev-b", "KB="), P("dev-c", "KC="),
                                         P("dev-d", "KD=")};
  auto r = Pass(all);
  ASSERT_TRUE(r) << r.error().text();
  // The latest "ts" decides for each device, not the position in the list: dev-c's admit of 3
  // February beats its deny of the 2nd, and dev-d's deny of the 5th beats its admit of the 1st.
  EXPECT_EQ(Ids(r->admitted), (std::vector<std::string>{"dev-a", "dev-c"}));
  Admissions rep = adm_->Report();
  EXPECT_TRUE(rep.Owner.Set);
  EXPECT_EQ(rep.Owner.Fingerprint, Fingerprint(k1.B64()));
  // Not kT0, although kT0 was the time given to InstallOwner.
  EXPECT_EQ(rep.Owner.SetAt, "2026-01-01T00:00:00Z");
  // dev-a was "first-run" before; its admission now rests on the signed statement.
  EXPECT_EQ(rep.Pinned[0].Pin.How, "approved");
  // The first-use pins count for nothing now.
  EXPECT_EQ(rep.Ignored, (std::vector<IgnoredRow>{{"dev-a", "KA=", "admit", "unsigned"},
                                                  {"dev-b", "KB=", "admit", "unsigned"}}));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0],
            "admission: 2 ledger row(s) were not believed: dev-a (admit): unsigned, dev-b "
            "(admit): unsigned");
  // The watermark rose to each device's latest statement: the older ones
  // are replays from now on, and the same rows are logged once.
  ASSERT_TRUE(Pass(all));
  // The set of rows grew from two to four, so a new line is logged. dev-c's deny of 2 February is
  // below its mark of the 3rd, and dev-d's admit of the 1st is below its mark of the 5th.
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[1],
            "admission: 4 ledger row(s) were not believed: dev-a (admit): unsigned, dev-b "
            "(admit): unsigned, dev-c (deny): replayed, dev-d (admit): replayed");
  ASSERT_TRUE(Pass(all));
  // The same four rows again add no line.
  EXPECT_EQ(logs_.size(), 2u);

  // After a rotation the old key's statements are not believed; the new
  // key signs again.
  ASSERT_TRUE(
      adm_->RotateOwner(admissiontest::Rotation(k1, "", k2, r2, "north", "2026-02-10T00:00:00Z")));
  auto rotated = Pass(all);
  ASSERT_TRUE(rotated);
  // dev-a and dev-c lose their admission at once, and the first-use pins do not come back into
  // force.
  EXPECT_TRUE(rotated->admitted.empty());
  EXPECT_EQ(adm_->Report().Owner.Rotations, 1);
  EXPECT_EQ(adm_->Report().Owner.Fingerprint, Fingerprint(k2.B64()));
  ASSERT_EQ(logs_.size(), 3u);
  EXPECT_NE(logs_[2].find("dev-a (admit): bad-signature"), std::string::npos) << logs_[2];
  ASSERT_TRUE(adm_->AppendStatement(
      kT0, Statement(k2, "north", "dev-a", "KA=", "admit", "2026-02-11T00:00:00Z")));
  // The other devices have no statement signed by k2 yet, so they stay out.
  EXPECT_EQ(Ids(Pass(all)->admitted), (std::vector<std::string>{"dev-a"}));
  // The time is later than any statement so far, so the refusal is due to the old key and not to a
  // replay. The code is read from the typed payload in the error.
  EXPECT_EQ(base::As<AdmissionRefusal>(
                adm_->AppendStatement(kT0, Statement(k1, "north", "dev-b", "KB=", "admit",
                                                     "2026-02-12T00:00:00Z"))
                    .error())
                ->Code,
            "bad-signature");

  // An older statement is a replay; one equal to the mark stays believed in
  // passes, but the route wants a newer one.
  auto replay = Statement(k2, "north", "dev-a", "KA=", "deny", "2026-01-15T00:00:00Z");
  // Signed with the current key, so only its time, 15 January against dev-a's admit of 11
  // February, can be the cause.
  EXPECT_EQ(base::As<AdmissionRefusal>(adm_->AppendStatement(kT0, replay).error())->Code,
            "replayed");
  auto equal = Statement(k2, "north", "dev-a", "KA=", "deny", "2026-02-11T00:00:00Z");
  EXPECT_EQ(base::As<AdmissionRefusal>(adm_->AppendStatement(kT0, equal).error())->Code,
            "replayed");
  ASSERT_TRUE(adm_->AppendStatement(
      kT0, Statement(k2, "north", "dev-b", "KB=", "admit", "2026-02-12T00:00:00Z")));
  EXPECT_EQ(Ids(Pass(all)->admitted), (std::vector<std::string>{"dev-a", "dev-b"}));
  // Run twice because marks rise during passes: the second pass meets statements whose time equals
  // the mark and must still believe them.
  EXPECT_EQ(Ids(Pass(all)->admitted), (std::vector<std::string>{"dev-a", "dev-b"}));
}

TEST_F(DecisionTest, AShortenedChainOrAnUnreadableVaultFailsClosed) {
  Key k1, r1, k2, r2, k3, r3;
  // An owner can be installed with no statements. The genesis and the two rotations below make a
  // chain of 3, the number in the expected error.
  ASSERT_TRUE(adm_->InstallOwner({}, kT0, admissiontest::Genesis(k1, r1, "north")));
  ASSERT_TRUE(
      adm_->RotateOwner(admissiontest::Rotation(k1, "", k2, r2, "north", "2026-01-02T00:00:00Z")));
  ASSERT_TRUE(
      adm_->RotateOwner(admissiontest::Rotation(k2, "", k3, r3, "north", "2026-01-03T00:00:00Z")));
  ASSERT_TRUE(Pass({P("dev-a", "KA=")}));
  auto rec = LoadOwnerRecord(Slot());
  ASSERT_TRUE(rec && rec->record);
  // Editing the saved record directly goes around RotateOwner and leaves ChainLen() at 2, below
  // the accepted 3.
  rec->record->Rotations.pop_back();
  ASSERT_TRUE(SaveOwnerRecord(Slot(), *rec->record));
  auto shortened = Pass({P("dev-a", "KA=")});
  // The pass returns an error rather than a decision that admits nobody, so a caller can tell the
  // two apart.
  ASSERT_FALSE(shortened);
  const std::string want =
      "admissions: the owner record holds 2 row(s), fewer than the 3 this device accepted: a "
      "rotation has been deleted";
  EXPECT_EQ(shortened.error().text(), want);
  EXPECT_EQ(adm_->Report().Error, want);
  EXPECT_EQ(adm_->Report().Owner.Error, want);
  // The report does not go on showing pins from the last good pass.
  EXPECT_TRUE(adm_->Report().Pinned.empty());

  // Another network's record fails every pass.
  rec->record->Network = "south";
  ASSERT_TRUE(SaveOwnerRecord(Slot(), *rec->record));
  // Fails even with no candidates. The chain is still one short as well, so this also shows that
  // the network name is reported ahead of the length.
  EXPECT_EQ(Pass({}).error().text(),
            "admissions: the owner record names network \"south\"; this device is on \"north\"");

  // Removed so that the next failure comes from the vault file and not from the owner record.
  fs::remove(Slot() / kOwnerFileName);
  const fs::path vault = AdmissionVaultPath(dir_.path() / "vault", Slot());
  fs::create_directories(vault.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(vault, "not json", 0644));
  auto closed = Pass({P("dev-a", "KA=")});
  ASSERT_FALSE(closed);
  // The unreadable vault file is still the one in use; the pass does not fall back to the data
  // directory.
  EXPECT_EQ(adm_->Report().Holder, "vault");
  // Only the start is compared, since the rest is the reader's own message.
  EXPECT_TRUE(adm_->Report().Error.starts_with("admissions: " + vault.string() + ": "))
      << adm_->Report().Error;
  const std::string json = EncodeAdmissions(adm_->Report());
  EXPECT_NE(json.find(R"("pinned":[],"pending":[],"denied":[])"), std::string::npos) << json;
}

TEST(AdmitAllTest, AdmitsEveryCandidateAndKeepsNoLedger) {
  AdmitAll all;
  auto d = all.DecideOnce({P("dev-a", "KA="), P("dev-b", "KB=")}, {}, {}, kT0, false);
  // Neither device is known beforehand, yet both are admitted. With no ledger to record a denial
  // in, Deny reports ErrNoLedger instead of appearing to succeed.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->admitted.size(), 2u);
  EXPECT_TRUE(base::Is(all.Deny("dev-a", "x", kT0).error(), ErrNoLedger));
}

}  // namespace
}  // namespace admission
