// The control API's admission routes and the network facts, through the
// daemon's hooks, asked with curl on the control socket: without an
// overlay, and with a syncer on the admission ledger.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "admission/ledger.h"
#include "admission/owner.h"
#include "admission/tests/owner_keys.h"
#include "daemon/daemon.h"
#include "syncer/syncer.h"
#include "testing/fake_peer_engine.h"
#include "testing/membership_fixtures.h"
#include "testing/memory_store.h"
#include "testing/shell.h"

namespace dovand {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// 56 years of 365 days each, leap days not counted, so the clock starts 20440 days after
// WallTime's zero and moves only when a test moves it.
const base::WallTime kStart = base::WallTime{} + std::chrono::hours(24 * 365 * 56);

// Each test gets its own started daemon, with its data under a fresh temporary directory. The
// tests talk to it from outside, by running curl on its control socket, and reach inside it only
// to publish an overlay.
class AdmissionHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ah-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The slot sits beside the data directory, not in it. RunOverlay hands it to the syncer, and
    // the owner test reads the owner record and the ledger back from it.
    fs::create_directories(dir_ / "slot");
    Options o;
    o.DataDir = (dir_ / "data").string();
    o.BackendPort = 8080;
    o.Logger = [](std::string_view) {};
    Seams seams;
    // The daemon gets only a pointer, so clock_ must outlive it.
    seams.clock = &clock_;
    auto d = Daemon::New(o, seams);
    ASSERT_TRUE(d) << d.error().text();
    d_ = *d;
    ASSERT_TRUE(d_->Start());
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but still runs TearDown, so there may be no
    // daemon to close.
    if (d_) {
      EXPECT_TRUE(d_->Close());
    }
    // Removed only after Close, so that a running daemon does not lose its files underneath it.
    fs::remove_all(dir_);
  }

  struct Reply {
    int status = 0;
    json body;
  };
  // Runs one request through the curl program and splits its output into status and body. A null
  // body sends none at all, while json::object() is not null and goes out as {}.
  Reply Curl(const std::string& method, const std::string& path, const json& body = nullptr) {
    std::string cmd = "curl -s --max-time 10 -w '\\n%{http_code}' -X " + method +
                      " --unix-socket " + d_->SocketPath();
    if (!body.is_null()) {
      // The body travels through a file, which keeps the JSON's quotes away from the shell. The
      // temporary stream is closed at the end of this statement, before curl reads the file.
      std::ofstream(dir_ / "body.json") << body.dump();
      cmd += " -H 'Content-Type: application/json' --data-binary @" + (dir_ / "body.json").string();
    }
    std::string out = shelltest::Output(cmd + " http://localhost" + path);
    // The -w format puts the status on a line of its own after the body, so the last newline is
    // the split even when the body has newlines itself. The output {} followed by 200 on the next
    // line gives status 200 and an empty object.
    const size_t nl = out.rfind('\n');
    Reply r;
    r.status = std::atoi(out.substr(nl + 1).c_str());
    // With exceptions turned off, a body that is not JSON becomes a discarded value and the test
    // goes on to its own checks.
    r.body = json::parse(out.substr(0, nl), nullptr, false);
    return r;
  }

  // dev-b, a member, with a syncer on the ledger published as the
  // overlay; returns once the first pass has pinned what it saw.
  std::shared_ptr<syncer::Syncer> RunOverlay() {
    using namespace membershiptest;
    PutNetwork(*store_, NetworkOf("dev-a"));
    auto a = DeviceOf("dev-a", "100.83.0.1", "authority");
    a.wg_public_key = base::Base64Encode(std::string(32, 'a'));
    PutDevice(*store_, a);
    auto b = DeviceOf("dev-b", "100.83.0.2");
    b.wg_public_key = base::Base64Encode(std::string(32, 'b'));
    PutDevice(*store_, b);
    // The membership is built from what the store returns for dev-b and the network, so both must
    // have been put there first.
    auto member = std::make_shared<membership::SharedMembership>(membership::Membership{
        .self = StoredDevice(*store_, "dev-b"), .network = StoredNetwork(*store_)});
    syncer::SyncerConfig cfg;
    cfg.clock = &clock_;
    auto s = syncer::NewSyncer(store_, engine_, member, dir_ / "slot", cfg);
    EXPECT_TRUE(d_->submit(base::Context::Background(), [&](const base::Context&) {
      d_->publishOverlay({.syncer = s, .member = member, .store = store_, .changes = true});
      return base::Ok();
    }));
    // Waits in real time, for about two seconds at the least before giving up. A wait that runs
    // out is not reported here; the caller has to check Pinned itself.
    for (int i = 0; i < 2000 && s->Admissions().Pinned.empty(); ++i)
      std::this_thread::sleep_for(1ms);
    return s;
  }

  // Members are destroyed in reverse order, so the clock, declared first, is still there when d_
  // lets go of the daemon.
  base::ManualClock clock_{kStart};
  fs::path dir_;
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<storetest::MemoryStore> store_ = std::make_shared<storetest::MemoryStore>();
  std::shared_ptr<syncer::testing::FakePeerEngine> engine_ =
      std::make_shared<syncer::testing::FakePeerEngine>();
};

TEST_F(AdmissionHooksTest, WithoutAnOverlayTheRoutesSaySo) {
  Reply r = Curl("GET", "/admissions");
  EXPECT_EQ(r.status, 200);
  // Reading the report without an overlay is no failure: it answers 200 and carries the reason in
  // the body. The statement route below refuses with 409 and a shorter text.
  EXPECT_EQ(r.body.value("error", ""), "no overlay is running on this daemon") << r.body.dump();
  // A list missing from the reply would read as null here and fail is_array, so all four must be
  // present and empty.
  for (const char* list : {"pinned", "pending", "denied", "ignored"})
    EXPECT_TRUE(r.body[list].is_array() && r.body[list].empty()) << list;

  Reply st = Curl("POST", "/admissions/statement", json::object());
  EXPECT_EQ(st.status, 409);
  EXPECT_EQ(st.body.value("error", ""), "no overlay is running") << st.body.dump();

  Reply status = Curl("GET", "/status");
  EXPECT_FALSE(status.body.contains("admission")) << status.body.dump();
  EXPECT_FALSE(status.body.contains("control_plane"));
}

TEST_F(AdmissionHooksTest, TheOwnerRoutesReachTheLedgerAndStopAtTheFirstRefusal) {
  auto s = RunOverlay();
  // Also catches a wait in RunOverlay that ran out. The store holds two devices, yet one pin is
  // expected.
  ASSERT_EQ(s->Admissions().Pinned.size(), 1u);
  const std::string network = s->Admissions().NetworkID;

  Reply status = Curl("GET", "/status");
  ASSERT_TRUE(status.body.contains("admission")) << status.body.dump();
  EXPECT_EQ(status.body["admission"].value("holder", ""), "data-dir");
  // The default of -1 keeps a missing field from passing as a real count.
  EXPECT_EQ(status.body["admission"].value("pinned", -1), 1);
  EXPECT_EQ(status.body["admission"].value("ledger_version", -1), 2);

  admissiontest::Key k1, r1, k2, r2;
  auto g = admissiontest::Genesis(k1, r1, network);
  json genesis = {{"public_key", g.PublicKey},
                  {"recovery_public_key", g.RecoveryPublicKey},
                  {"nonce", g.Nonce},
                  {"ts", g.TS},
                  {"signature", g.Signature}};
  // An empty list of statements with neither a genesis nor a rotation gives the route nothing to
  // do, and it answers 400.
  Reply none = Curl("POST", "/admissions/owner", json{{"statements", json::array()}});
  EXPECT_EQ(none.status, 400);
  Reply installed = Curl("POST", "/admissions/owner", json{{"genesis", genesis}});
  EXPECT_EQ(installed.status, 200) << installed.body.dump();
  // Installing is not idempotent: even the identical genesis is refused once an owner key is set.
  Reply twice = Curl("POST", "/admissions/owner", json{{"genesis", genesis}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body.value("error", ""), "owner_key_set");

  // A rotation with three statements, the second of them signed by the
  // key the rotation retires: the rotation and the first statement stay.
  auto rot = admissiontest::Rotation(k1, "", k2, r2, network, "2026-01-02T00:00:00Z");
  json rotate = {{"public_key", rot.PublicKey}, {"recovery_public_key", rot.RecoveryPublicKey},
                 {"nonce", rot.Nonce},          {"ts", rot.TS},
                 {"signed_by", rot.SignedBy},   {"signature", rot.Signature}};
  auto as_json = [](const admission::AdmissionStatement& st) {
    return json{{"device_id", st.DeviceID},
                {"wg_public_key", st.PublicKey},
                {"choice", st.Choice},
                {"nonce", st.Nonce},
                {"ts", st.TS},
                {"signature", st.Signature}};
  };
  // The same key RunOverlay stored for dev-a, so the first statement names a device and key the
  // network has.
  const std::string ka = base::Base64Encode(std::string(32, 'a'));
  // The order is the point: dev-a's is signed by the new key, dev-c's by the retired one, and
  // dev-d's again by the new one. The last would pass by its signature, so its absence later shows
  // that the work stopped at dev-c.
  json statements = {
      as_json(admissiontest::Statement(k2, network, "dev-a", ka, "admit", "2026-02-01T00:00:00Z")),
      as_json(
          admissiontest::Statement(k1, network, "dev-c", "KC=", "admit", "2026-02-01T00:00:00Z")),
      as_json(
          admissiontest::Statement(k2, network, "dev-d", "KD=", "admit", "2026-02-01T00:00:00Z"))};
  Reply rotated =
      Curl("POST", "/admissions/owner", json{{"rotate", rotate}, {"statements", statements}});
  // A 403 does not mean that nothing changed: what was applied before the refusal remains, as the
  // files read next show.
  EXPECT_EQ(rotated.status, 403) << rotated.body.dump();
  EXPECT_EQ(rotated.body.value("error", ""), "bad-signature");
  // Read from disk and not through the API, which proves that the rotation was saved and not just
  // held in memory.
  auto rec = admission::LoadOwnerRecord(dir_ / "slot");
  ASSERT_TRUE(rec && rec->record);
  EXPECT_EQ(rec->record->Rotations.size(), 1u);
  auto led = admission::LoadLedger(dir_ / "slot" / admission::kLedgerFileName);
  ASSERT_TRUE(led);
  // Of the three statements one is kept: dev-c's was refused and dev-d's never reached.
  ASSERT_EQ(led->ledger.Statements.size(), 1u);
  EXPECT_EQ(led->ledger.Statements[0].DeviceID, "dev-a");

  Reply report = Curl("GET", "/admissions");
  EXPECT_EQ(report.status, 200);
  EXPECT_TRUE(report.body["owner"].value("set", false)) << report.body.dump();
}

}  // namespace
}  // namespace dovand
