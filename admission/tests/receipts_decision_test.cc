// Sign-in receipts in the per-pass decision, against the fake accounts
// service's key set: a fresh receipt pins a new device (one refold), a
// receipt never admits a changed key, an expired one is shown, an
// on-demand member is vouched for, and missing keys leave devices pending.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accounts/account_id.h"
#include "admission/admission.h"
#include "admission/tests/owner_keys.h"
#include "netio/kernel.h"
#include "testing/fake_accounts.h"
#include "testing/scratch_dir.h"

namespace admission {
namespace {

namespace fs = std::filesystem;

// Runs decision passes over small sets of candidates and checks who is admitted, who waits and
// what the ledger keeps. Each test starts with a pass for dev-a alone, which pins it on first use,
// so the devices that come later are judged against an existing ledger. Receipts go in beside the
// candidates in a map keyed by device ID. One that pins a device leaves a pin and a statement in
// the ledger, while the trouble with a refused one is told in the pending entry's SignInReceipt.
engine::Peer P(std::string id, std::string key, bool on_demand = false) {
  engine::Peer p;
  p.DeviceID = std::move(id);
  p.PublicKey = std::move(key);
  p.OnDemand = on_demand;
  return p;
}

class ReceiptDecisionTest : public ::testing::Test {
 protected:
  // An empty URL means the fake service. Another URL changes only where the keys are fetched from:
  // acc_ still issues the receipts, so they are well made but cannot be checked. The log callback
  // holds this fixture, so the result must not outlive it.
  std::unique_ptr<LedgerAdmission> Make(std::string accounts_url = "") {
    AdmissionSettings s;
    s.vault_dir = dir_.path() / "vault";
    s.data_dir = Slot();
    s.network = "north";
    s.logf = [this](std::string_view l) { logs_.emplace_back(l); };
    s.account_network_id = accounts::AccountNetworkID(acc_.Subject());
    s.keys = accounts::NewAccountKeys(accounts_url.empty() ? acc_.URL() : accounts_url);
    return std::make_unique<LedgerAdmission>(std::move(s));
  }
  fs::path Slot() const { return dir_.path() / "net-0000000000b1"; }
  // The lifetime counts from the receipt's issue time. With -5 it expires five seconds before it
  // was issued.
  std::string Receipt(const std::string& id, const std::string& key, int64_t exp_from_now = 600) {
    auto spec = acc_.Spec(id, key);
    spec.exp = spec.iat + exp_from_now;
    return acc_.IssueReceipt(spec);
  }
  // Cut to whole seconds, so it can lie just under a second behind the real clock.
  base::WallTime Now() const {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  }

  scratch::Dir dir_{"adm-receipts"};
  accountstest::FakeAccounts acc_;
  std::vector<std::string> logs_;
};

TEST_F(ReceiptDecisionTest, AFreshReceiptPinsANewDeviceInTheSamePass) {
  auto adm = Make();
  ASSERT_TRUE(adm->DecideOnce({P("dev-a", "KA=")}, {}, {}, Now(), false));  // first use
  const std::string receipt = Receipt("dev-n", "KN=");
  // Three candidates give two admitted: dev-a by its pin and dev-n by its receipt. With neither of
  // these, dev-a2 is left out.
  auto d = adm->DecideOnce({P("dev-a", "KA="), P("dev-n", "KN="), P("dev-a2", "KX=")},
                           {{"dev-n", "newton"}}, {{"dev-n", receipt}}, Now(), false);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->admitted.size(), 2u);
  EXPECT_EQ(d->admitted[1].DeviceID, "dev-n");
  auto led = LoadLedger(Slot() / kLedgerFileName);
  ASSERT_TRUE(led);
  const AdmissionPin& pin = led->ledger.Pinned.at("dev-n");
  EXPECT_EQ(pin.How, "signed-in");
  EXPECT_EQ(pin.By, "signin-receipt");
  EXPECT_EQ(pin.Name, "newton");
  ASSERT_EQ(led->ledger.Statements.size(), 1u);
  const AdmissionStatement& st = led->ledger.Statements[0];
  EXPECT_EQ(st.Signer, "signin-receipt");
  // The statement keeps the whole receipt as its signature and the receipt's own ID as its nonce.
  EXPECT_EQ(st.Signature, receipt);
  EXPECT_EQ(st.Nonce, accounts::ReceiptJTI(receipt));
  EXPECT_EQ(st.Network, "north");
  EXPECT_EQ(st.Choice, "admit");
  // The log spans both passes, so the first use of dev-a wrote no line.
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "admission: dev-n (newton) admitted on a fresh sign-in receipt");

  // Later passes keep it admitted through its statement, also under an
  // owner record.
  admissiontest::Key k, r;
  // This owner key has signed nothing for dev-n, so the admission below cannot come from an
  // owner's statement.
  ASSERT_TRUE(adm->InstallOwner({}, Now(), admissiontest::Genesis(k, r, "north")));
  auto owned = adm->DecideOnce({P("dev-n", "KN=")}, {}, {{"dev-n", receipt}}, Now(), false);
  ASSERT_TRUE(owned) << owned.error().text();
  ASSERT_EQ(owned->admitted.size(), 1u);
  EXPECT_EQ(adm->Report().Pinned.at(0).Pin.How, "signed-in");
}

TEST_F(ReceiptDecisionTest, AReceiptDoesNotAdmitAChangedKeyAndExpiryIsShown) {
  auto adm = Make();
  ASSERT_TRUE(adm->DecideOnce({P("dev-a", "KA=")}, {}, {}, Now(), false));
  std::map<std::string, std::string> receipts = {
      {"dev-a", Receipt("dev-a", "KA2=")},     // valid for the new key, but a changed key
      {"dev-e", Receipt("dev-e", "KE=", -5)},  // expired
      {"dev-o", Receipt("dev-o", "KO=", -5)},  // expired, on demand: vouched
      {"dev-w", Receipt("dev-w", "wrong=")}};  // for another key
  auto d = adm->DecideOnce(
      {P("dev-a", "KA2="), P("dev-e", "KE="), P("dev-o", "KO=", true), P("dev-w", "KW=")}, {},
      receipts, Now(), false);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->admitted.size(), 1u);
  EXPECT_EQ(d->admitted[0].DeviceID, "dev-o");
  ASSERT_EQ(d->pending.size(), 3u);
  EXPECT_EQ(d->pending[0].Reason, "key-changed");
  // The receipt names the new key KA2=, yet the entry says nothing about it: the changed key alone
  // decides.
  EXPECT_EQ(d->pending[0].SignInReceipt, "");
  EXPECT_EQ(d->pending[1].SignInReceipt, "expired");
  EXPECT_EQ(d->pending[2].SignInReceipt, "key-mismatch");
  auto led = LoadLedger(Slot() / kLedgerFileName);
  // Being vouched for leaves neither a pin nor a statement, so nothing in the ledger carries the
  // admission of dev-o into a later pass.
  EXPECT_FALSE(led->ledger.Pinned.contains("dev-o"));
  EXPECT_TRUE(led->ledger.Statements.empty());
}

TEST_F(ReceiptDecisionTest, WithoutKeysADeviceStaysPendingAndThePassGoesOn) {
  // The test starts no server at this address, so fetching the keys fails. First use works all the
  // same, as it involves no receipt.
  auto adm = Make("http://127.0.0.1:9");
  ASSERT_TRUE(adm->DecideOnce({P("dev-a", "KA=")}, {}, {}, Now(), false));
  auto d = adm->DecideOnce({P("dev-a", "KA="), P("dev-n", "KN=")}, {},
                           {{"dev-n", Receipt("dev-n", "KN=")}}, Now(), false);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->pending.size(), 1u);
  EXPECT_EQ(d->pending[0].SignInReceipt, "accounts-keys-unavailable");
  // The trouble with the keys is told on the waiting device alone and is not reported as an error
  // of the whole admission.
  EXPECT_EQ(adm->Report().Error, "");
}

// A key set that never answers: the receipt checks of one pass share one
// fetch and one time budget, so the admission lock is not held longer.
TEST_F(ReceiptDecisionTest, ASilentAccountsServiceCostsOnePassOneBudget) {
  // Port 0 lets the system choose a free port, and LocalAddr below gives the one it chose.
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().text();
  std::atomic<int> accepted{0};
  std::vector<std::shared_ptr<netio::Conn>> held;
  std::thread acceptor([&] {
    // The loop ends when Accept fails, which happens once the listener is closed at the end of the
    // test.
    while (auto c = (*l)->Accept()) {
      ++accepted;
      // Keeping the connection holds it open, so the client meets silence and not a quick
      // disconnect.
      held.push_back(*c);  // never answered
    }
  });
  AdmissionSettings s;
  s.vault_dir = dir_.path() / "vault";
  s.data_dir = Slot();
  s.network = "north";
  s.account_network_id = accounts::AccountNetworkID(acc_.Subject());
  s.keys = accounts::NewAccountKeys("http://" + (*l)->LocalAddr().String());
  s.receipt_budget = base::milliseconds(300);
  LedgerAdmission adm(std::move(s));
  ASSERT_TRUE(adm.DecideOnce({P("dev-a", "KA=")}, {}, {}, Now(), false));
  std::vector<engine::Peer> cands = {P("dev-a", "KA=")};
  std::map<std::string, std::string> receipts;
  for (const char* id : {"dev-n1", "dev-n2", "dev-n3", "dev-n4"}) {
    // These devices are on demand and still end up pending: without keys a receipt cannot be
    // checked, and the device is not vouched for as it is with an expired one.
    cands.push_back(P(id, std::string(id) + "=", true));
    receipts[id] = Receipt(id, std::string(id) + "=");
  }
  const auto start = std::chrono::steady_clock::now();
  auto d = adm.DecideOnce(cands, {}, receipts, Now(), false);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_LT(took, std::chrono::seconds(2));
  // This is the sharper check. Four separate budgets of 300 ms would take 1.2 s and still pass the
  // limit of two seconds, but they would show up as more than one connection.
  EXPECT_EQ(accepted.load(), 1);
  // Five candidates give four pending, because dev-a is pinned and needs no receipt.
  ASSERT_EQ(d->pending.size(), 4u);
  for (const auto& p : d->pending) EXPECT_EQ(p.SignInReceipt, "accounts-keys-unavailable");
  (void)(*l)->Close();
  // The listener has to be closed first, or the thread would stay in Accept and this would never
  // return. After the join no other thread touches held, so it can be walked without a lock.
  acceptor.join();
  for (auto& c : held) (void)c->Close();
}

}  // namespace
}  // namespace admission
