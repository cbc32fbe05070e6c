// The ledger file, its locked changes, the vault and the two views.
#include "admission/ledger.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "testing/scratch_dir.h"

namespace admission {
namespace {

namespace fs = std::filesystem;

// Runs the ledger through real files in a scratch directory, from loading and locked updates to
// filtering, denying and the vault that takes over from the data directory. UpdateAdmissions hands
// its callback the loaded ledger, and the callback's result decides what reaches the disk: true
// writes, while false or an error leaves the file as it was. The tests read the file back, as text
// or through LoadLedger, so they check what was stored and not just what was returned. Pins and
// denials made in code share the one time kT, which lets the written JSON be compared exactly.
const base::WallTime kT = *base::ParseRFC3339("2026-03-01T10:00:00Z");

engine::Peer P(std::string id, std::string key) {
  engine::Peer p;
  p.DeviceID = std::move(id);
  p.PublicKey = std::move(key);
  p.OverlayIP = "100.83.0.9";
  return p;
}

std::string Read(const fs::path& p) { return scratch::Slurp(p); }

class LedgerTest : public ::testing::Test {
 protected:
  // Nothing creates this directory up front: the first test relies on UpdateAdmissions to make it.
  // Its last element also names the slot's file in the vault.
  fs::path Slot() const { return dir_.path() / "networks" / "net-0123456789ab"; }
  scratch::Dir dir_{"ledger"};
};

TEST_F(LedgerTest, AMissingLedgerLoadsEmptyAndIsWrittenAsVersionTwo) {
  auto l = LoadLedger(Slot() / kLedgerFileName);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_FALSE(l->exists);
  // An absent file is no error. The ledger in memory starts at version 1 and becomes 2 only
  // through a write.
  EXPECT_EQ(l->ledger.Version, 1);

  Updated u = UpdateAdmissions(Slot(), [](AdmissionLedger& led, bool exists) -> base::Result<bool> {
    EXPECT_FALSE(exists);
    led.Pin("dev-a", "KA=", "alpha", "", "", "first-run", kT);
    return true;
  });
  ASSERT_FALSE(u.err) << u.err.text();
  EXPECT_EQ(u.ledger.Version, 2);
  // The whole text counts, with key order, indentation and the final newline. Empty statements and
  // denied are still written, but the pin's two empty strings get no key.
  EXPECT_EQ(Read(Slot() / kLedgerFileName), R"({
  "version": 2,
  "statements": [],
  "pinned": {
    "dev-a": {
      "wg_public_key": "KA=",
      "name": "alpha",
      "admitted_at": "2026-03-01T10:00:00Z",
      "how": "first-run"
    }
  },
  "denied": {}
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(Slot().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. The directory is open to its owner alone, while
  // the ledger inside is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((Slot() / kLedgerFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(fs::exists(Slot() / "admissions.json.lock"));
}

TEST_F(LedgerTest, AVersionOneFileKeepsItsPinsAndAChangeThatChangesNothingWritesNothing) {
  fs::create_directories(Slot());
  // This text has no version key, and the callback below sees it as version 1.
  ASSERT_TRUE(base::WriteFileAtomic(Slot() / kLedgerFileName,
                                    R"({"pinned":{"dev-a":{"wg_public_key":"KA=","how":"approved",
                                    "admitted_at":"2026-01-01T00:00:00Z"}}})",
                                    0644));
  auto before = fs::last_write_time(Slot() / kLedgerFileName);
  const std::string content = Read(Slot() / kLedgerFileName);
  Updated none =
      UpdateAdmissions(Slot(), [](AdmissionLedger& l, bool exists) -> base::Result<bool> {
        EXPECT_TRUE(exists);
        EXPECT_EQ(l.Version, 1);
        return false;
      });
  ASSERT_FALSE(none.err);
  EXPECT_EQ(Read(Slot() / kLedgerFileName), content);
  // The time catches a rewrite with the same bytes, which comparing the content would miss.
  EXPECT_EQ(fs::last_write_time(Slot() / kLedgerFileName), before);

  Updated failing = UpdateAdmissions(Slot(), [](AdmissionLedger& l, bool) -> base::Result<bool> {
    // The pins are cleared before the error is returned, so the unchanged file shows that a failed
    // callback's edits are dropped.
    l.Pinned.clear();
    return base::Failf("no");
  });
  EXPECT_EQ(failing.err.text(), "no");
  EXPECT_EQ(Read(Slot() / kLedgerFileName), content);

  Updated u = UpdateAdmissions(Slot(), [](AdmissionLedger& l, bool) -> base::Result<bool> {
    l.Deny("dev-b", "", "me", kT);
    return true;
  });
  ASSERT_FALSE(u.err);
  auto again = LoadLedger(Slot() / kLedgerFileName);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ledger.Version, 2);
  EXPECT_EQ(again->ledger.Pinned.at("dev-a").PublicKey, "KA=");
  EXPECT_EQ(again->ledger.Denied.at("dev-b").PublicKey, "");
}

TEST_F(LedgerTest, FilterGivesEachCandidateItsVerdict) {
  AdmissionLedger l;
  l.Pin("dev-a", "KA=", "", "", "", "first-run", kT);
  l.Pin("dev-b", "KB=", "", "", "", "first-run", kT);
  l.Pin("dev-c", "KC=", "", "", "", "first-run", kT);
  AdmissionLedger both = l;
  // Set in the map directly, because Deny would take the pin away and the two could not stand
  // together.
  both.Denied["dev-c"] = AdmissionDenial{"KC=", kT, "x"};  // pinned and denied
  l = both;
  // The candidates go in as z, a, c, b and the pending ones come out as b, c, z. For dev-b the
  // offered KB2= differs from the pinned KB=, and for dev-c the denial wins although its pinned
  // key matches.
  auto f = Filter(l, {P("dev-z", "KZ="), P("dev-a", "KA="), P("dev-c", "KC="), P("dev-b", "KB2=")},
                  {{"dev-z", "zulu"}}, [](const std::string&, const std::string&) { return kT; });
  ASSERT_EQ(f.admitted.size(), 1u);
  EXPECT_EQ(f.admitted[0].DeviceID, "dev-a");
  ASSERT_EQ(f.pending.size(), 3u);
  EXPECT_EQ(f.pending[0].DeviceID, "dev-b");
  EXPECT_EQ(f.pending[0].Reason, "key-changed");
  EXPECT_EQ(f.pending[0].PinnedKey, "KB=");
  EXPECT_EQ(f.pending[1].Reason, "denied");
  EXPECT_EQ(f.pending[2].Reason, "new");
  EXPECT_EQ(f.pending[2].Name, "zulu");
  EXPECT_EQ(f.pending[2].OverlayIP, "100.83.0.9");
}

TEST_F(LedgerTest, DenyAndPinUndoEachOther) {
  AdmissionLedger l;
  l.Pin("dev-a", "KA=", "", "", "", "approved", kT);
  // With no key given, Deny takes KA= from the pin it removes. For dev-n there is no pin to take
  // it from, so the key stays empty.
  l.Deny("dev-a", "", "me", kT);
  EXPECT_FALSE(l.Pinned.contains("dev-a"));
  EXPECT_EQ(l.Denied.at("dev-a").PublicKey, "KA=");
  l.Deny("dev-n", "", "me", kT);
  EXPECT_EQ(l.Denied.at("dev-n").PublicKey, "");
  l.Pin("dev-a", "KA=", "", "", "", "approved", kT);
  EXPECT_FALSE(l.Denied.contains("dev-a"));
  auto rows = LedgerRows(l);
  ASSERT_EQ(rows.denied.size(), 1u);
  EXPECT_EQ(rows.denied[0].DeviceID, "dev-n");
  EXPECT_EQ(rows.denied[0].Pin.By, "me");
  EXPECT_TRUE(rows.denied[0].DeniedAt);
}

TEST_F(LedgerTest, AVaultHoldsWithTheDataDirDenialsOfDevicesItDoesNotPin) {
  const fs::path vault = dir_.path() / "vault";
  // A path that ends in a slash has an empty last element, so the slashes must be dropped before
  // the vault file can be named after the slot.
  EXPECT_EQ(AdmissionVaultPath(vault, Slot().string() + "//"), vault / "net-0123456789ab.json");
  EXPECT_EQ(AdmissionVaultPath(vault, Slot()), vault / "net-0123456789ab.json");

  Held none = LoadHeld(vault, Slot());
  EXPECT_EQ(none.holder, "data-dir");
  EXPECT_FALSE(none.ledger);

  AdmissionLedger v;
  v.Pin("dev-a", "KA=", "", "", "", "approved", kT);
  ASSERT_TRUE(SaveAdmissionsAt(AdmissionVaultPath(vault, Slot()), v));
  ASSERT_FALSE(UpdateAdmissions(Slot(), [](AdmissionLedger& l, bool) -> base::Result<bool> {
                 l.Pin("dev-p", "KP=", "", "", "", "first-run", kT);
                 // The vault pins dev-a, so this local denial is not held against it. The denial
                 // of dev-b is kept because the vault has no pin for that device, and the local
                 // pin of dev-p counts for nothing once the vault holds.
                 l.Deny("dev-a", "KA=", "local", kT);
                 l.Deny("dev-b", "KB=", "local", kT);
                 return true;
               }).err);
  Held h = LoadHeld(vault, Slot());
  ASSERT_FALSE(h.err) << h.err.text();
  EXPECT_EQ(h.holder, "vault");
  ASSERT_TRUE(h.ledger);
  EXPECT_TRUE(h.ledger->Pinned.contains("dev-a"));
  EXPECT_FALSE(h.ledger->Denied.contains("dev-a"));
  EXPECT_TRUE(h.ledger->Denied.contains("dev-b"));
  EXPECT_FALSE(h.ledger->Pinned.contains("dev-p"));

  // An unreadable vault does not fall back to the data directory, whose ledger is still there: the
  // holder stays "vault" and the error names the file.
  ASSERT_TRUE(base::WriteFileAtomic(AdmissionVaultPath(vault, Slot()), "{", 0644));
  Held bad = LoadHeld(vault, Slot());
  EXPECT_EQ(bad.holder, "vault");
  EXPECT_TRUE(bad.err.text().starts_with(
      "admissions: " + AdmissionVaultPath(vault, Slot()).string() + ": "))
      << bad.err.text();
}

}  // namespace
}  // namespace admission
