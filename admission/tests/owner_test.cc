// The owner chain: messages, keys, Resolve, and the owner routes'
// refusals.
#include "admission/owner.h"

#include <gtest/gtest.h>

#include "admission/admission.h"
#include "admission/tests/owner_keys.h"
#include "base/encoding.h"
#include "base/text.h"
#include "testing/scratch_dir.h"

namespace admission {
namespace {

using admissiontest::Key;

// Checks the owner chain at two levels: Resolve and the key helpers on records in memory, then the
// routes of LedgerAdmission that install an owner, rotate its key and append statements in a
// scratch slot. Most refusals come from taking a correctly signed record and changing one thing,
// such as a field, the signer or the signed text. Order matters throughout, since a rotation
// replaces the key that later rotations and statements are checked against.
const base::WallTime kNow = *base::ParseRFC3339("2026-03-01T10:00:00Z");

// Null stands for success and also for an error of another type, so the result has to be non-null
// before Code or Status is read.
const AdmissionRefusal* RefusalOf(const base::Status& st) {
  return st ? nullptr : base::As<AdmissionRefusal>(st.error());
}

TEST(OwnerTest, TheGenesisVerifiesOverExactlyItsLines) {
  Key k, rec;
  OwnerRecord r;
  r.Network = "north";
  r.Genesis = admissiontest::Genesis(k, rec, "north");
  EXPECT_FALSE(Resolve(r).err) << Resolve(r).err.text();
  // Seven lines joined by newlines, with none after the last. The record's KDF settings are not
  // part of them.
  EXPECT_EQ(GenesisMessage("north", r.Genesis), "zelt-owner/1\ngenesis\nnorth\n" + k.B64() + "\n" +
                                                    rec.B64() + "\ng-nonce\n" +
                                                    "2026-01-01T00:00:00Z");

  OwnerRecord trailing = r;
  // One extra newline in the signed text is enough to fail, as Resolve checks against the message
  // for the record's own fields.
  trailing.Genesis.Signature = k.Sign(GenesisMessage("north", r.Genesis) + "\n");
  EXPECT_EQ(Resolve(trailing).err.text(),
            "admission: the owner record's genesis does not verify: admission: signature does not "
            "verify");

  // An empty network name is accepted as long as the signature was made over the same empty name.
  OwnerRecord unnamed;
  unnamed.Genesis = admissiontest::Genesis(k, rec, "");
  EXPECT_FALSE(Resolve(unnamed).err);
  EXPECT_EQ(Resolve(OwnerRecord{}).err.text(), "admission: the owner record has no genesis key");
}

TEST(OwnerTest, RotationsVerifyAgainstTheKeyBeforeThem) {
  Key k1, r1, k2, r2, k3, r3;
  OwnerRecord rec;
  rec.Network = "north";
  rec.Genesis = admissiontest::Genesis(k1, r1, "north");
  // An empty signer name counts as the primary key, here k1. The next rotation is signed by r2,
  // the recovery key this one brings in, and not by r1 from the genesis.
  rec.Rotations.push_back(admissiontest::Rotation(k1, "", k2, r2, "north", "2026-01-02T00:00:00Z"));
  rec.Rotations.push_back(
      admissiontest::Rotation(r2, "recovery", k3, r3, "north", "2026-01-03T00:00:00Z"));
  Resolved ok = Resolve(rec);
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.primary, k3.B64());
  EXPECT_EQ(ok.rotations, 2);

  OwnerRecord odd = rec;
  // Rotations are counted from 0 in the messages, so "rotation 1" is the second one.
  odd.Rotations[1].SignedBy = "backup";
  Resolved bad = Resolve(odd);
  EXPECT_EQ(bad.err.text(),
            "admission: rotation 1 names signer \"backup\", which is neither \"primary\" nor "
            "\"recovery\"");
  // A failed Resolve still reports how far it got: the first rotation held, so the primary is k2
  // and the count is 1.
  EXPECT_EQ(bad.primary, k2.B64());
  EXPECT_EQ(bad.rotations, 1);

  OwnerRecord wrong = rec;
  wrong.Rotations[1].SignedBy = "primary";  // signed by r2, not k2
  EXPECT_TRUE(Resolve(wrong).err.text().starts_with(
      "admission: rotation 1 does not verify against the key before it: "));
}

TEST(OwnerTest, KeysOfTheWrongLengthAreRefusedAndHaveNoFingerprint) {
  // This is valid base64 of 31 bytes, so it is the length check that refuses it and not the
  // decoding.
  const std::string short_key = base::Base64Encode(std::string(31, 'k'));
  EXPECT_EQ(DecodeKey(short_key).error().text(), "admission: public key is 31 bytes, want 32");
  EXPECT_EQ(Fingerprint(short_key), "");
  Key k;
  // The hash runs over the raw key bytes, not their base64 text, and 16 hex digits are its first 8
  // bytes.
  EXPECT_EQ(Fingerprint(k.B64()), base::Sha256Hex(k.pub).substr(0, 16));
  EXPECT_EQ(VerifyB64(k.B64(), "m", base::Base64Encode(std::string(63, 's'))).error().text(),
            "admission: signature is 63 bytes, want 64");
}

class OwnerRoutesTest : public ::testing::Test {
 protected:
  LedgerAdmission Admission() {
    AdmissionSettings s;
    s.vault_dir = dir_.path() / "vault";
    s.data_dir = dir_.path() / "slot";
    s.network = "north";
    return LedgerAdmission(std::move(s));
  }
  scratch::Dir dir_{"owner"};
  Key k1_, r1_;
};

TEST_F(OwnerRoutesTest, InstallChecksEveryStatementBeforeWritingAnything) {
  auto adm = Admission();
  auto good =
      admissiontest::Statement(k1_, "north", "dev-a", "KA=", "admit", "2026-02-01T00:00:00Z");
  auto other_net = good;
  other_net.Network = "south";
  // The signature is a real one, but by the recovery key, and statements need the primary.
  auto bad =
      admissiontest::Statement(r1_, "north", "dev-b", "KB=", "admit", "2026-02-01T00:00:00Z");
  auto receipt = good;
  receipt.Signer = "signin-receipt";
  struct Case {
    std::vector<AdmissionStatement> statements;
    std::string code;
    int status;
  } cases[] = {
      {{good, bad}, "bad-signature", 403},
      {{good, other_net}, "other-network", 400},
      {{receipt}, "other-signer", 400},
  };
  for (const auto& c : cases) {
    auto st = adm.InstallOwner(c.statements, kNow, admissiontest::Genesis(k1_, r1_, "north"));
    ASSERT_NE(RefusalOf(st), nullptr) << c.code;
    EXPECT_EQ(RefusalOf(st)->Code, c.code);
    EXPECT_EQ(RefusalOf(st)->Status, c.status);
    EXPECT_EQ(st.error().text(), c.code);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "slot" / kLedgerFileName));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "slot" / kOwnerFileName));
  }
  auto forged = admissiontest::Genesis(k1_, r1_, "north");
  // The nonce is one of the signed lines, so changing it after signing breaks the signature.
  forged.Nonce = "changed";
  EXPECT_EQ(RefusalOf(adm.InstallOwner({}, kNow, forged))->Code, "bad-signature");

  ASSERT_TRUE(adm.InstallOwner({good}, kNow, admissiontest::Genesis(k1_, r1_, "north")));
  // The same keys, nonce and time give the same genesis again, and it is still refused: once an
  // owner is set, a further install is a conflict.
  auto again = adm.InstallOwner({}, kNow, admissiontest::Genesis(k1_, r1_, "north"));
  EXPECT_EQ(RefusalOf(again)->Code, "owner_key_set");
  EXPECT_EQ(RefusalOf(again)->Status, 409);
  auto led = LoadLedger(dir_.path() / "slot" / kLedgerFileName);
  ASSERT_TRUE(led);
  EXPECT_EQ(led->ledger.Network, "north");
  ASSERT_EQ(led->ledger.Statements.size(), 1u);
  EXPECT_EQ(led->ledger.Statements[0], good);
}

TEST_F(OwnerRoutesTest, RotateAndAppendNeedAnOwner) {
  auto adm = Admission();
  Key k2, r2;
  auto rot = admissiontest::Rotation(k1_, "primary", k2, r2, "north", "2026-01-05T00:00:00Z");
  auto st = admissiontest::Statement(k1_, "north", "dev-a", "KA=", "admit", "2026-02-01T00:00:00Z");
  // The same rotation is accepted further down, so here the refusal comes only from having no
  // owner yet.
  EXPECT_EQ(RefusalOf(adm.RotateOwner(rot))->Code, "no-owner-key");
  EXPECT_EQ(RefusalOf(adm.AppendStatement(kNow, st))->Code, "no-owner-key");
  ASSERT_TRUE(adm.InstallOwner({}, kNow, admissiontest::Genesis(k1_, r1_, "north")));
  auto forged_rot = rot;
  // Only the time changes. The signature still covers January 5, so it does not verify for January
  // 6.
  forged_rot.TS = "2026-01-06T00:00:00Z";
  EXPECT_EQ(RefusalOf(adm.RotateOwner(forged_rot))->Code, "bad-signature");
  ASSERT_TRUE(adm.RotateOwner(rot));
  // The old key no longer signs.
  EXPECT_EQ(RefusalOf(adm.AppendStatement(kNow, st))->Code, "bad-signature");
  auto unsigned_st = st;
  unsigned_st.Signature.clear();
  // An empty signature has a code of its own, apart from one that is present but wrong.
  EXPECT_EQ(RefusalOf(adm.AppendStatement(kNow, unsigned_st))->Code, "unsigned");
  // Device, key, choice, time and nonce equal those of st. The signer is the only difference, so
  // acceptance rests on k2 being the primary now.
  EXPECT_TRUE(adm.AppendStatement(kNow, admissiontest::Statement(k2, "north", "dev-a", "KA=",
                                                                 "admit", "2026-02-01T00:00:00Z")));
}

}  // namespace
}  // namespace admission
