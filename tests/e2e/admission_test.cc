// Admission end to end: two overlay nodes on the admission ledger (no
// admit-all), in network namespaces, over the fake GitHub. Someone else
// writes their key into the member's device document: the authority does
// not peer with that key (the member is pending "key-changed") and keeps
// its pin of the real key, so the real device's tunnel comes back as soon
// as its own document does; an owner-signed statement for the new key
// admits it.
#include <nlohmann/json.hpp>

#include "admission/tests/owner_keys.h"
#include "base/encoding.h"
#include "base/text.h"
#include "tests/e2e/synced_nodes.h"

namespace e2e {
namespace {

json Admissions(Side& s) { return Must(s, "admissions").value("admissions", json::object()); }

json Row(const json& list, const std::string& id) {
  for (const auto& r : list) {
    if (r.value("device_id", "") == id) return r;
  }
  return json::object();
}

TEST_F(SyncedNodes, AReplacedKeyIsHeldPendingUntilTheOwnerSignsForIt) {
  const json ledger = {{"admit_all", false}};
  Side& a = Enrolled(0, "dev-00000000000a", "hub", ledger);
  ASSERT_TRUE(a.node);
  Side& b = Enrolled(1, "dev-00000000000b", "berlin", ledger);
  ASSERT_TRUE(b.node);
  Report(a);  // first use: a pins b as its document stands
  Report(b);
  Report(a);
  ASSERT_TRUE(
      Eventually([&] { return !LastHandshake(a, b).empty() && !LastHandshake(b, a).empty(); }, 15s))
      << StateOf(a, b).dump();
  ExpectEcho(a, b, 7000, "pinned on first use");
  json pin = Row(Admissions(a).value("pinned", json::array()), b.id);
  EXPECT_EQ(pin.value("how", ""), "first-run") << Admissions(a).dump();
  const std::string real_key = pin.value("wg_public_key", "");
  ASSERT_FALSE(real_key.empty());

  // Someone else puts their key into b's document.
  const std::string path = "devices/" + b.id + ".json";
  auto original = store_->GetFile(ctx_, path);
  ASSERT_TRUE(original) << original.error().text();
  const std::string forged_key = base::Base64Encode(base::RandomBytes(32));
  auto forge = [&] {
    auto now = store_->GetFile(ctx_, path);
    ASSERT_TRUE(now);
    json doc = json::parse(now->data);
    doc["wg_public_key"] = forged_key;
    ASSERT_TRUE(store_->PutFile(ctx_, path, doc.dump(2) + "\n", now->sha, "replace the key"));
  };
  forge();
  Report(a);
  json held = Row(Admissions(a).value("pending", json::array()), b.id);
  EXPECT_EQ(held.value("reason", ""), "key-changed") << Admissions(a).dump();
  EXPECT_EQ(held.value("pinned_key", ""), real_key);
  EXPECT_EQ(held.value("wg_public_key", ""), forged_key);
  EXPECT_TRUE(StateOf(a, b).empty()) << "a holds no peer for the forged key: " << StateOf(a, b);
  EXPECT_EQ(Row(Admissions(a).value("pinned", json::array()), b.id).value("wg_public_key", ""),
            real_key)
      << "the pin of the real key stays";

  // The real device's document is back: its tunnel is too.
  auto now = store_->GetFile(ctx_, path);
  ASSERT_TRUE(store_->PutFile(ctx_, path, original->data, now->sha, "the real key"));
  Report(a);
  EXPECT_TRUE(Admissions(a).value("pending", json::array()).empty()) << Admissions(a).dump();
  ASSERT_TRUE(Eventually([&] { return !LastHandshake(a, b).empty(); }, 15s));
  ExpectEcho(a, b, 7001, "the real device again");

  // The owner signs for the new key: it is admitted, and the first-use pins
  // count for nothing any more.
  forge();
  Report(a);
  auto net = store_->GetFile(ctx_, "network.json");
  ASSERT_TRUE(net);
  const std::string network = json::parse(net->data).value("name", "");
  admissiontest::Key owner, recovery;
  admission::OwnerGenesis g = admissiontest::Genesis(owner, recovery, network);
  json genesis = {{"public_key", g.PublicKey},
                  {"recovery_public_key", g.RecoveryPublicKey},
                  {"nonce", g.Nonce},
                  {"ts", g.TS},
                  {"signature", g.Signature}};
  admission::AdmissionStatement st =
      admissiontest::Statement(owner, network, b.id, forged_key, "admit",
                               base::FormatRFC3339(std::chrono::system_clock::now()));
  json statement = {{"device_id", st.DeviceID},
                    {"wg_public_key", st.PublicKey},
                    {"choice", st.Choice},
                    {"nonce", st.Nonce},
                    {"ts", st.TS},
                    {"by", st.By},
                    {"signature", st.Signature}};
  Must(a, "owner " + json{{"genesis", genesis}, {"statements", {statement}}}.dump());
  Report(a);
  json adm = Admissions(a);
  EXPECT_TRUE(adm["owner"].value("set", false)) << adm.dump();
  json signed_pin = Row(adm.value("pinned", json::array()), b.id);
  EXPECT_EQ(signed_pin.value("how", ""), "approved") << adm.dump();
  EXPECT_EQ(signed_pin.value("wg_public_key", ""), forged_key);
  EXPECT_FALSE(StateOf(a, b).empty()) << "a peers with the signed-for key";
}

}  // namespace
}  // namespace e2e
