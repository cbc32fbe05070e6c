// The group's file lane, the status mirror and the group leave of a daemon
// on a team network kept by the fake hosted service, asked with curl on the
// control socket.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "daemon/daemon.h"
#include "daemon/saved_networks.h"
#include "hosted/client.h"
#include "http/url.h"
#include "keystore/keystore.h"
#include "testing/fake_hosted.h"
#include "testing/memory_store.h"
#include "testing/shell.h"

namespace dovand {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kSlot[] = "net-0123456789ab";
constexpr char kGroup[] = "grp-7";

// Runs a real daemon against the fake service and talks to it over its control socket. The saved
// account and the running store are set separately, through SaveSlot and Run, because the group
// routes check both; tests change one and leave the other to reach each refusal.
class GroupFilesTest : public ::testing::Test {
 protected:
  // The order matters: the network must exist before its id goes into the account, and the account
  // must be on disk before the slot is made active and adopted. Run comes last and gives the
  // daemon the client it works through.
  void SetUp() override {
    ::setenv("CORAVEL_KEYSTORE", "file", 1);
    // mkdtemp writes the chosen name into its argument, so this must be a writable array.
    char tmpl[] = "/tmp/gf-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    net_ = svc_.CreateNetwork();
    Options o;
    o.DataDir = (dir_ / "data").string();
    o.BackendPort = 8080;
    // The daemon may log from threads of its own, hence the lock. The lambda holds the fixture's
    // address, so the daemon has to be closed while the fixture is still alive.
    o.Logger = [this](std::string_view line) {
      std::lock_guard lk(log_mu_);
      log_ += std::string(line) + "\n";
    };
    // The daemon's clock moves only when a test moves it; the status test relies on that to hold
    // back a push.
    Seams seams;
    seams.clock = &clock_;
    auto d = Daemon::New(o, seams);
    ASSERT_TRUE(d) << d.error().text();
    d_ = *d;
    ASSERT_TRUE(d_->Start());
    // The station's active network is the group's team network, and it runs it.
    SaveSlot(kSlot, Account{.kind = "hosted",
                            .worker_url = svc_.URL(),
                            .network_id = net_.network_id,
                            .group_id = kGroup});
    // Choosing the slot on disk and having the live daemon adopt it are two steps; without the
    // second the daemon would not have taken up this slot's identity.
    ASSERT_TRUE(SetActiveSlot(o.DataDir, kSlot));
    ASSERT_TRUE(d_->adoptSlot(kSlot));
    Run(hosted::NewHostedClient(svc_.URL(), net_.network_id, net_.authority_credential));
  }
  // d_ is null if an assertion in SetUp failed before the daemon was made. Close runs before the
  // directory is removed, so the daemon is not left working on files that vanish, and before log_
  // and log_mu_ are destroyed, which happens earlier than d_ itself.
  void TearDown() override {
    if (d_) {
      EXPECT_TRUE(d_->Close());
    }
    fs::remove_all(dir_);
  }

  fs::path SlotPath(const std::string& slot) const { return SlotDir(dir_ / "data", slot); }
  // Overwrites an account already saved there, which is how tests turn one slot from a team
  // network into another kind. A failed assertion in here ends only this helper, not the calling
  // test.
  void SaveSlot(const std::string& slot, const Account& a) {
    fs::create_directories(SlotPath(slot));
    ASSERT_TRUE(SaveAccount(SlotPath(slot), a));
  }
  // Swaps the store the daemon runs on, as a submitted task of the daemon rather than from the
  // test's thread. A null store means no network is running. The task captures the argument by
  // reference, so it must be done by the time submit returns.
  void Run(std::shared_ptr<store::Store> store) {
    ASSERT_TRUE(d_->submit(base::Context::Background(), [&](const base::Context&) {
      d_->publishOverlay({.store = store});
      return base::Ok();
    }));
  }
  // Returns a copy taken under the lock, so a test can search it while the daemon goes on logging.
  std::string Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  // A status of 0 means curl got no HTTP answer; a body that is not JSON becomes a discarded
  // value, which equals no expected document.
  struct Reply {
    int status = 0;
    json body;
  };
  // Sends one request and splits the output into body and status. A missing body and an empty one
  // differ: nullopt sends no data, while "" still sends a request with zero bytes of data.
  Reply Curl(const std::string& method, const std::string& target,
             const std::optional<std::string>& body = std::nullopt) {
    // The status is printed after a newline of its own, so the last newline in the output divides
    // the two even if the body has line breaks.
    std::string cmd = "curl -s --max-time 10 -w '\\n%{http_code}' -X " + method +
                      " --unix-socket " + d_->SocketPath();
    // The body goes through a file so the shell never interprets it, and --data-binary keeps its
    // bytes unchanged. The temporary stream closes at the end of its statement, so the file is
    // complete before curl reads it.
    if (body) {
      std::ofstream(dir_ / "body.json", std::ios::binary) << *body;
      cmd += " --data-binary @" + (dir_ / "body.json").string();
    }
    // The single quotes keep "?" and "&" from the shell, so a target must not contain a single
    // quote itself.
    std::string out = shelltest::Output(cmd + " 'http://localhost" + target + "'");
    const size_t nl = out.rfind('\n');
    Reply r;
    r.status = std::atoi(out.substr(nl + 1).c_str());
    // With exceptions turned off, a malformed answer fails the test's comparison instead of
    // throwing out of the helper.
    r.body = json::parse(out.substr(0, nl), nullptr, false);
    return r;
  }
  Reply Read(const std::string& path) {
    return Curl("GET", "/group-file?path=" + http::QueryEscape(path));
  }
  // Leaving sha empty drops the field, which makes the write unconditional; with a sha the write
  // holds only if the file still has that hash.
  Reply Write(const std::string& path, std::string_view bytes, const std::string& sha = "") {
    json b = {{"path", path}, {"content", base::Base64Encode(bytes)}};
    if (!sha.empty()) b["sha"] = sha;
    return Curl("PUT", "/group-file", b.dump());
  }

  // The clock and the service are declared ahead of the daemon because members are destroyed in
  // reverse order, and the daemon holds a pointer to the clock.
  base::ManualClock clock_;
  hostedtest::FakeHosted svc_;
  hostedtest::FoundedNetwork net_;
  fs::path dir_;
  std::shared_ptr<Daemon> d_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(GroupFilesTest, PathsAreRefusedBeforeTheDaemonIsAsked) {
  // 508 letters and the 4 of ".txt" make exactly 512 bytes, the longest path allowed; one more "x"
  // makes the 513 of the refusal.
  const std::string at_limit = std::string(508, 'p') + ".txt";
  ASSERT_EQ(at_limit.size(), 512u);
  struct Case {
    std::string path;
    std::string detail;
  };
  // A doubled slash and a trailing one both count as an empty segment. In the last case "byte 9"
  // is the value of the tab character, not its position, which is 1.
  const std::vector<Case> refused = {
      {"", "a path is required \xe2\x80\x94 it names one file inside the group's lane"},
      {at_limit + "x", "the path is 513 bytes, over the 512-byte limit"},
      {"a/./b", "\".\" is not a name a file in the group's lane can have"},
      {"a/../b", "\"..\" is not a name a file in the group's lane can have"},
      {"a//b", "the path has an empty segment"},
      {"a/", "the path has an empty segment"},
      {"/a", "the path is relative to the group's lane, so it does not start with /"},
      {"a\\b", "a backslash is not a path separator here \xe2\x80\x94 use /"},
      {"a\tb", "the path carries a control character (byte 9)"},
  };
  // Taken before the loop, so that the comparison after it covers the reads, the writes and the
  // listing together.
  const size_t before = svc_.Requests().size();
  for (const Case& c : refused) {
    Reply r = Read(c.path);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, (json{{"error", "bad-path"}, {"detail", c.detail}})) << r.body.dump();
    Reply w = Write(c.path, "x");
    EXPECT_EQ(w.status, 400) << c.path;
    EXPECT_EQ(w.body.value("detail", ""), c.detail);
  }
  // A missing path parameter is treated as an empty path and gets the same wording.
  Reply no_path = Curl("GET", "/group-file");
  EXPECT_EQ(no_path.body.value("detail", ""), refused[0].detail);
  // A listing's directory obeys the path rules too. Only leaving it out is different: that lists
  // the lane's root.
  Reply dir = Curl("GET", "/group-files?dir=notes/");
  EXPECT_EQ(dir.status, 400);
  EXPECT_EQ(dir.body.value("detail", ""), "the path has an empty segment");
  EXPECT_EQ(svc_.Requests().size(), before) << "a refused path never reaches the service";

  // 512 bytes pass the length test and reach the lane, which holds nothing.
  Reply long_ok = Read(at_limit);
  EXPECT_EQ(long_ok.status, 404) << long_ok.body.dump();
  EXPECT_EQ(long_ok.body, (json{{"error", "no-such-file"},
                                {"detail", "the group's file lane holds nothing at that path"}}));
}

TEST_F(GroupFilesTest, FilesAreWrittenReadAndListedThroughTheTeamNetwork) {
  // "?", "#" and "%" are a name's own bytes: escaped on the wire, stored
  // as they are.
  const std::string odd = "notes/a?b#c%d.txt";
  Reply put = Write(odd, "hello");
  ASSERT_EQ(put.status, 200) << put.body.dump();
  const std::string sha = put.body.value("sha", "");
  EXPECT_FALSE(sha.empty());
  // The service keeps the lane's files under "group/", a prefix that callers of the control socket
  // neither send nor get back.
  EXPECT_EQ(svc_.File(net_.network_id, "group/" + odd), std::optional<std::string>("hello"));
  bool escaped = false;
  // Looks for the path as sent: "?" becomes %3F, "#" becomes %23 and "%" becomes %25, while the
  // slash stays a separator. Unescaped, the "?" would have begun a query and cut the name short.
  for (const auto& rec : svc_.Requests())
    escaped |= rec.method == "PUT" && rec.target.ends_with("/files/group/notes/a%3Fb%23c%25d.txt");
  EXPECT_TRUE(escaped);

  Reply got = Read(odd);
  ASSERT_EQ(got.status, 200) << got.body.dump();
  EXPECT_EQ(got.body,
            (json{{"path", odd}, {"content", base::Base64Encode("hello")}, {"sha", sha}}));

  ASSERT_EQ(Write("readme.md", "# team").status, 200);
  Reply root = Curl("GET", "/group-files");
  ASSERT_EQ(root.status, 200) << root.body.dump();
  EXPECT_EQ(root.body["group_id"], kGroup);
  // The lane holds two files by now, but the one under notes/ is not listed: a listing covers its
  // own directory and does not descend.
  ASSERT_EQ(root.body["entries"].size(), 1u) << root.body.dump();
  EXPECT_EQ(root.body["entries"][0]["path"], "readme.md");
  EXPECT_EQ(root.body["entries"][0]["kind"], "file");
  Reply notes = Curl("GET", "/group-files?dir=notes");
  ASSERT_EQ(notes.status, 200) << notes.body.dump();
  EXPECT_EQ(notes.body["entries"][0]["name"], "a?b#c%d.txt");
  // An entry's path starts at the lane's root, so it can be passed straight back to a read, while
  // its name is just the last segment.
  EXPECT_EQ(notes.body["entries"][0]["path"], odd);
  EXPECT_EQ(notes.body["entries"][0]["sha"], sha);

  // A stale hash, and a member the lane refuses.
  ASSERT_EQ(Write(odd, "second", sha).status, 200);
  // The write before this one used the same hash and succeeded, which changed the file. Using it
  // again must therefore conflict and not overwrite "second".
  Reply stale = Write(odd, "third", sha);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, (json{{"error", "sha-mismatch"},
                              {"detail",
                               "the file changed on the network since it was read "
                               "\xe2\x80\x94 read it again and decide"}}));
  // A refusal for lack of rights keeps its 403 and its code and gets the daemon's wording. The 503
  // further down is different: a failing service is reported as 502 "upstream", so it is not
  // mistaken for a fault of the daemon.
  svc_.FailNext(403, "not-a-writer", 1, "/files/group/");
  Reply member = Write("readme.md", "mine");
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.body.value("error", ""), "not-a-writer");
  EXPECT_EQ(member.body.value("detail", ""),
            "only the network's authority, or the station carrying its hub duty, may write the "
            "group's files");
  svc_.FailNext(503, "busy", 1, "/files/group/");
  Reply down = Read("readme.md");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body.value("error", ""), "upstream");
}

TEST_F(GroupFilesTest, ContentIsCheckedAndTheBodyDecodedStrictly) {
  // Sent raw because Write encodes its content and could not produce broken base64.
  Reply bad = Curl("PUT", "/group-file", R"({"path":"a","content":"not base64!"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            (json{{"error", "bad-content"}, {"detail", "content is the file's bytes as base64"}}));
  // The cap counts decoded bytes: 65536 bytes take 87384 characters as base64 and still pass, and
  // one byte more is refused.
  EXPECT_EQ(Write("full.bin", std::string(65536, 'z')).status, 200) << "exactly the cap passes";
  Reply big = Write("big.bin", std::string(65537, 'z'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body,
            (json{{"error", "file-too-large"},
                  {"detail", "the file is 65537 bytes, over the network's 65536-byte cap"}}));
  // The refusal comes before anything is stored.
  EXPECT_FALSE(svc_.File(net_.network_id, "group/big.bin"));

  struct Case {
    std::string body;
    std::string error;
  };
  // These bodies fail as documents, before path or content are looked at: an unknown field,
  // nothing at all, and a second document after the first. Their answer is one sentence under
  // "error", with no code and no "detail".
  for (const Case& c : std::vector<Case>{
           {R"({"path":"a","content":"","extra":1})", "json: unknown field \"extra\""},
           {"", "the request has no body"},
           {R"({"path":"a","content":""} {})", "the request carries more than one JSON document"},
       }) {
    Reply r = Curl("PUT", "/group-file", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, (json{{"error", "write one of the group's files: " + c.error}}))
        << r.body.dump();
  }
}

TEST_F(GroupFilesTest, OffATeamNetworkEveryRouteSaysWhy) {
  const std::string own =
      "this station's active network is its own, not a group's \xe2\x80\x94 join the team network "
      "to reach its files";
  // Listing, reading and writing must give the same refusal, so a caller learns the reason
  // whichever route it tries.
  auto every_route = [&](const std::string& detail) {
    for (Reply r : {Curl("GET", "/group-files"), Read("a.txt"), Write("a.txt", "x")}) {
      EXPECT_EQ(r.status, 409) << detail;
      EXPECT_EQ(r.body, (json{{"error", "not-on-team-network"}, {"detail", detail}}))
          << r.body.dump();
    }
  };
  // Its group's network, saved, while it runs another one.
  Run(hosted::NewHostedClient(svc_.URL(), "net-other", net_.authority_credential));
  every_route(
      "this station is between networks \xe2\x80\x94 the one it is running is not the group's");
  // The saved account still names the team network here; only the running store is gone.
  Run(nullptr);
  every_route("this station is not running its team network right now");
  // A hosted network of its own, and a GitHub network.
  SaveSlot(kSlot, Account{.kind = "hosted", .worker_url = svc_.URL(), .network_id = "n"});
  // The store is still null from the step before, yet the answer is about the account. The saved
  // account is thus checked before the running network.
  every_route(own);
  SaveSlot(kSlot, Account{.owner = "someone", .repo = "net"});
  every_route(own);
  // An empty slot name clears the active choice. No adoptSlot follows, so the routes must look at
  // the saved choice when asked.
  ASSERT_TRUE(SetActiveSlot(dir_ / "data", ""));
  every_route("this station has no active network");
}

TEST_F(GroupFilesTest, AStatusDocumentReachesTheServiceAndAMovedStateGoesAtOnce) {
  const std::string device = d_->DeviceID();
  // The state is what decides how soon a document is pushed; n only tells apart documents with the
  // same state. Doubled braces are how fmt writes literal ones.
  auto doc = [](const std::string& state, int n) {
    return fmt::format(R"({{"rows":[{{"name":"web","state":"{}","citizen_state":"ok"}}],"n":{}}})",
                       state, n);
  };
  auto offer = [&](const std::string& body) { return Curl("POST", "/status-doc", body); };
  // A device with nothing stored reads as an empty string, which equals none of the documents.
  auto stored = [&] { return svc_.Status(net_.network_id, device).value_or(""); };
  // The push happens apart from the reply, so the service is polled, up to 1000 times 5 ms or
  // about 5 seconds of real time.
  auto eventually = [&](const std::string& want) {
    for (int i = 0; i < 1000 && stored() != want; ++i) std::this_thread::sleep_for(5ms);
    return stored() == want;
  };

  // This answer says the document was taken, not that the service already has it.
  Reply ack = offer(doc("up", 1));
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body, (json{{"ok", true}})) << ack.body.dump();
  EXPECT_TRUE(eventually(doc("up", 1)));
  // The same state within the floor waits for it (the clock stands still).
  EXPECT_EQ(offer(doc("up", 2)).status, 200);
  // Real time, to let a push that should not happen show itself. The daemon's own clock does not
  // move, so waiting longer would not release document 2.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stored(), doc("up", 1));
  // Going from "up" to "down" lifts the wait. Document 3 is what must arrive, whatever became of
  // the held document 2.
  EXPECT_EQ(offer(doc("down", 3)).status, 200);
  EXPECT_TRUE(eventually(doc("down", 3))) << "a moved state is pushed without waiting";

  Reply fleet = Curl("GET", "/fleet-status");
  ASSERT_EQ(fleet.status, 200) << fleet.body.dump();
  EXPECT_EQ(fleet.body["ok"], true);
  EXPECT_EQ(fleet.body["network_id"], net_.network_id);
  // The fleet is keyed by device id, and each entry is the document that device offered.
  EXPECT_EQ(fleet.body["fleet"]["devices"][device]["n"], 3) << fleet.body.dump();

  // Without a hosted network nothing is taken.
  Run(std::make_shared<storetest::MemoryStore>());
  EXPECT_EQ(offer(doc("up", 4)).body, (json{{"ok", false}, {"reason", "no-hosted-network"}}));
  EXPECT_EQ(Curl("GET", "/fleet-status").body.value("reason", ""), "no-hosted-network");
  Reply no_account = Curl("GET", "/account-of");
  EXPECT_EQ(no_account.body.value("ok", true), false) << no_account.body.dump();
  EXPECT_EQ(no_account.body.value("reason", ""), "no-hosted-network");
  // The document refused above left the stored one as it was.
  EXPECT_EQ(stored(), doc("down", 3));
}

TEST_F(GroupFilesTest, LeavingATeamNetworkTellsItBestEffort) {
  const base::Context bg = base::Context::Background();
  const std::string device = d_->DeviceID();
  // No token has been saved for the slot yet, so this call can only log. It reports no failure to
  // its caller, which lets a leave go on without the goodbye.
  d_->signalGroupLeave(bg, kSlot, true);
  EXPECT_NE(Log().find(fmt::format("leave: {} holds no credential to say goodbye with: ", kSlot)),
            std::string::npos)
      << Log();
  EXPECT_TRUE(svc_.Leaves(net_.network_id).empty());

  auto ks = keystore::Open(SlotPath(kSlot) / kKeysDirName);
  // The goodbye is signed in with the token saved under this station's device id in the slot's own
  // keystore; a token kept elsewhere would not be found.
  ASSERT_TRUE(ks->SaveToken(device, net_.authority_credential));
  d_->signalGroupLeave(bg, kSlot, false);
  EXPECT_NE(Log().find(
                fmt::format("told {}'s team network this station is off it (retire=false)", kSlot)),
            std::string::npos)
      << Log();
  auto leaves = svc_.Leaves(net_.network_id);
  ASSERT_EQ(leaves.size(), 1u);
  // Each recorded leave pairs the device with its retire flag, so this false is the argument of
  // the call above.
  EXPECT_EQ(leaves[0], std::make_pair(device, false));

  // A network that is not a team's, an empty id: nothing is said.
  SaveSlot(kSlot,
           Account{.kind = "hosted", .worker_url = svc_.URL(), .network_id = net_.network_id});
  const std::string before = Log();
  // The slot keeps its token and its network id and has lost just the group id, so that alone must
  // stop the message. An unchanged log shows that skipping is silent, unlike the missing
  // credential.
  d_->signalGroupLeave(bg, kSlot, true);
  d_->signalGroupLeave(bg, "", true);
  EXPECT_EQ(Log(), before);
  EXPECT_EQ(svc_.Leaves(net_.network_id).size(), 1u);
}

TEST_F(GroupFilesTest, LeavingOrSwitchingAwayFromATeamNetworkTellsIt) {
  const std::string device = d_->DeviceID();
  auto ks = keystore::Open(SlotPath(kSlot) / kKeysDirName);
  ASSERT_TRUE(ks->SaveToken(device, net_.authority_credential));
  // A second team network saved beside the active one, and a network of
  // the station's own.
  const std::string other_team = "net-bbbbbbbbbbbb";
  // Both team slots point at the same network on the service, so their leaves land in one list;
  // the device ids tell them apart.
  SaveSlot(other_team, Account{.kind = "hosted",
                               .worker_url = svc_.URL(),
                               .network_id = net_.network_id,
                               .group_id = kGroup});
  // Each slot has a device id of its own. The goodbye for this slot must carry that one and not
  // the active slot's.
  auto other_device = DeviceIDIn(SlotPath(other_team));
  ASSERT_TRUE(other_device);
  ASSERT_TRUE(keystore::Open(SlotPath(other_team) / kKeysDirName)
                  ->SaveToken(*other_device, net_.authority_credential));
  const std::string own = "net-aaaaaaaaaaaa";
  SaveSlot(own, Account{.kind = "hosted", .worker_url = svc_.URL(), .network_id = "n"});
  using Leaves = std::vector<std::pair<std::string, bool>>;

  // Leaving a saved team network retires this station from it.
  Reply left = Curl("POST", "/leave", json{{"network", other_team}}.dump());
  ASSERT_EQ(left.status, 200) << left.body.dump();
  EXPECT_EQ(svc_.Leaves(net_.network_id), (Leaves{{*other_device, true}}));
  // Leaving the active one too; switching away from it does not retire.
  d_->setState(kStateRunning);
  // An empty object names no network and means the active one. The list on the service grows, so
  // earlier leaves stay in the expected values.
  left = Curl("POST", "/leave", "{}");
  ASSERT_EQ(left.status, 200) << left.body.dump();
  EXPECT_EQ(svc_.Leaves(net_.network_id), (Leaves{{*other_device, true}, {device, true}}));
  // Back on the team network (its directory made again, so a new device
  // id), then off to the station's own network.
  SaveSlot(kSlot, Account{.kind = "hosted",
                          .worker_url = svc_.URL(),
                          .network_id = net_.network_id,
                          .group_id = kGroup});
  ASSERT_TRUE(SetActiveSlot(dir_ / "data", kSlot));
  ASSERT_TRUE(d_->adoptSlot(kSlot));
  // Read again because the remade slot has a new id; the earlier variable would name the device
  // already retired.
  const std::string again = d_->DeviceID();
  // The token saved at the start went with the old directory, and without a new one the switch
  // would send nothing.
  ASSERT_TRUE(
      keystore::Open(SlotPath(kSlot) / kKeysDirName)->SaveToken(again, net_.authority_credential));
  // The switch keeps the team network saved for a later return, so the station reports itself off
  // it with retire=false.
  Reply moved = Curl("POST", "/activate", json{{"network", own}}.dump());
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(svc_.Leaves(net_.network_id),
            (Leaves{{*other_device, true}, {device, true}, {again, false}}));
}

}  // namespace
}  // namespace dovand
