// The control API's command routes through curl on a real control socket,
// against a Commander that records what reached it.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "accounts/errors.h"
#include "control/command_api.h"
#include "control/server.h"
#include "hosted/errors.h"
#include "store/store.h"
#include "testing/shell.h"

namespace control {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Records each call; answers `fail` when set.
class RecordingCommander : public Commander {
 public:
  // The fixed values come back in the exact body that AcceptedRequestsReachTheCommanderAsSent
  // compares, so a change here must be made there too.
  base::Result<AccountOfPayload> AccountOf(const base::Context&) override {
    note("account-of");
    if (fail) return base::Fail(fail);
    return AccountOfPayload{.OK = true, .NetworkID = "n-1", .KID = "k1", .ExpiresAt = 99};
  }
  base::Status Activate(const base::Context&, const ActivateRequest& r) override {
    note("activate " + r.Network);
    return result();
  }
  base::Status Enroll(const base::Context&, const EnrollRequest& r) override {
    note("enroll " + r.ControlPlane);
    enrolled = r;
    return result();
  }
  // The return type needs its namespace, because inside this class the method's own name hides the
  // type. GroupFile below is written the same way.
  base::Result<control::ExplainStation> ExplainStation(const base::Context&,
                                                       const std::string& name) override {
    note("explain " + name);
    control::ExplainStation e;
    e.Name = name;
    e.Rows.push_back(ExplainRow{.DeviceID = "dev-a", .Endpoints = {"1.2.3.4:5"}, .Online = true});
    e.Verdicts = {"reachable"};
    return e;
  }
  base::Result<FleetStatusPayload> FleetStatus(const base::Context&) override {
    note("fleet");
    // The fleet part is raw JSON text: the route must place it in the answer as an object, not as
    // a quoted string.
    return FleetStatusPayload{.OK = true, .NetworkID = "n-1", .Fleet = RawJSON{R"({"a":[1]})"}};
  }
  base::Result<FollowAccountResult> FollowAccount(const base::Context&,
                                                  const FollowAccountRequest& r) override {
    note(std::string("follow ") + (r.Move ? "move" : "stay"));
    if (fail) return base::Fail(fail);
    return FollowAccountResult{.Action = "unchanged", .WorkerURL = "https://w", .NetworkID = "n"};
  }
  // The group file methods refuse without leaving a note, so a call to them would not show in
  // calls().
  base::Result<control::GroupFile> GroupFile(const base::Context&, const std::string&) override {
    return base::Fail(base::Errorf("no"));
  }
  base::Result<GroupListing> GroupFiles(const base::Context&, const std::string&) override {
    return base::Fail(base::Errorf("no"));
  }
  base::Result<InvitePayload> Invite(const base::Context&, const InviteRequest&) override {
    note("invite");
    if (fail) return base::Fail(fail);
    return InvitePayload{.WorkerURL = "https://w",
                         .NetworkID = "n",
                         .Invite = "inv-1",
                         .ExpiresAt = "2026-03-02T12:00:00+00:00"};
  }
  base::Status Leave(const base::Context&, const LeaveRequest& r) override {
    note("leave " + r.Network);
    return result();
  }
  base::Result<GroupFileWritten> PutGroupFile(const base::Context&, const std::string&,
                                              const std::string&, const std::string&) override {
    return base::Fail(base::Errorf("no"));
  }
  base::Status Rename(const base::Context&, const RenameRequest& r) override {
    note("rename " + r.DeviceID + " [" + r.Name + "]");
    return result();
  }
  base::Status Revoke(const base::Context&, const RevokeRequest& r) override {
    note("revoke " + r.DeviceID);
    return result();
  }
  base::Status Rotate(const base::Context&, const RotateRequest&) override {
    note("rotate");
    return result();
  }
  // This and the other setters, like ExplainStation, FleetStatus and StatusDoc, do not look at
  // fail: setting it has no effect on their answers.
  base::Result<LANLanePayload> SetLANLane(const base::Context&, bool on) override {
    note(std::string("lan ") + (on ? "on" : "off"));
    return LANLanePayload{.Enabled = on};
  }
  base::Result<NetworkPurposePayload> SetNetworkPurpose(const base::Context&,
                                                        const std::string& p) override {
    note("purpose " + p);
    return NetworkPurposePayload{.Purpose = p};
  }
  base::Result<RelayPayload> SetRelay(const base::Context&, bool on) override {
    note(std::string("relay ") + (on ? "on" : "off"));
    return RelayPayload{.Enabled = on, .From = "record"};
  }
  base::Result<SSHDoorPayload> SetSSHDoor(const base::Context&, bool open, int seconds,
                                          bool always) override {
    // The arguments are noted just as they arrive, so a test can see values the route passes on
    // unchanged, such as -4 seconds when closing.
    note(fmt::format("ssh {} {} {}", open, seconds, always));
    return SSHDoorPayload{.Open = open, .Port = 22, .Always = always};
  }
  base::Result<StatusAck> StatusDoc(const base::Context&, const std::string& doc) override {
    note("status-doc " + doc);
    // A negative acknowledgement is still a successful call: the route answers it with 200 and
    // "ok":false, not with an error status.
    return StatusAck{.OK = false, .Reason = "no-hosted-network"};
  }
  base::Status SyncNow(const base::Context&, const SyncNowRequest& r) override {
    note(std::string("sync ") + (r.Rebind ? "rebind" : "plain"));
    return result();
  }

  // Returns a copy made under the lock, since the notes are added on the server's connection
  // threads while the test reads on its own.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Tests set it between requests. Call waits for curl to finish, so the next request finds the
  // new value; the mutex covers only the list of calls.
  base::Error fail;
  EnrollRequest enrolled;

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Shared answer of the methods that return a plain status: the set error, or success, which the
  // routes answer with "{}".
  base::Status result() { return fail ? base::Status(base::Fail(fail)) : base::Ok(); }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// What curl brought back. A status of 0 means that no HTTP answer came, for example because the
// server did not start.
struct Answer {
  int status = 0;
  std::string body;
  // Parsing with exceptions turned off gives a discarded value for bad JSON, which is not an
  // object, so error() can go on without a try block.
  Json json() const { return Json::parse(body, nullptr, false); }
  // Falls back to the whole body when there is no "error" key, so a failed comparison shows what
  // the server really sent.
  std::string error() const {
    Json j = json();
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : body;
  }
};

// Runs a real server on a socket in a directory of its own. The server starts with the first Call,
// not in SetUp, so a test can still change cfg_ before then. Later changes to cfg_ would not
// restart it, but the commander is shared through a pointer and can be steered at any time between
// requests.
class ControlCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place. The short /tmp name
    // also keeps the socket path, 26 bytes with "/c.sock", well within the limit of a Unix socket
    // address.
    char tmpl[] = "/tmp/ctl-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.SocketPath = (dir_ / "c.sock").string();
    cfg_.Commands = commander_;
  }
  void TearDown() override {
    if (server_) {
      // Closing comes before the directory is removed, because the socket lies in it. The lock
      // file, which Close leaves on disk, goes with the directory.
      EXPECT_TRUE(server_->Close());
    }
    fs::remove_all(dir_);
  }
  void Serve() {
    auto s = ServeConfig(cfg_);
    // A failed ASSERT returns from Serve only. Call would then go on without a server and come
    // back with status 0.
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
  }
  // Without a body argument curl sends no body at all. An empty string still counts as a body: it
  // is sent as an empty one with the JSON content type, which is how Post tests the "no body"
  // cases.
  Answer Call(const std::string& method, const std::string& target,
              const std::optional<std::string>& body = std::nullopt) {
    if (!server_) Serve();
    std::string cmd = "curl -s --max-time 10 --unix-socket " + cfg_.SocketPath + " -X " + method;
    if (body) {
      const fs::path file = dir_ / "body";
      // The body goes through a file, so its quotes and backslashes need no shell quoting. The
      // temporary stream is destroyed at the end of the statement, which flushes and closes the
      // file before curl reads it.
      std::ofstream(file, std::ios::binary) << *body;
      cmd += " -H 'Content-Type: application/json' --data-binary @" + file.string();
    }
    // The single quotes keep "?" and "%" in the target from the shell and leave the \n for curl to
    // expand. A target must therefore contain no single quote itself.
    cmd += " -w '\\n%{http_code}' 'http://localhost" + target + "'";
    std::string out = shelltest::Output(cmd);
    Answer a;
    // The last newline is the one added by -w, so a body with newlines of its own is still split
    // at the right place. For "{}\n200" the body is "{}" and the status 200.
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.body = out.substr(0, nl);
    a.status = std::atoi(out.substr(nl + 1).c_str());
    return a;
  }
  Answer Post(const std::string& target, const std::optional<std::string>& body) {
    return Call("POST", target, body);
  }

  std::shared_ptr<RecordingCommander> commander_ = std::make_shared<RecordingCommander>();
  fs::path dir_;
  Config cfg_;
  std::shared_ptr<Server> server_;
};

// Every refusal reaches nothing behind it and answers 400 with its text.
TEST_F(ControlCommands, RefusedRequestsAnswer400AndNeverReachTheCommander) {
  // One byte past the limit of 64; the accepted counterpart is name64 in the next test.
  const std::string name65(65, 'n');
  struct Case {
    std::string route, body, error;
  } cases[] = {
      {"/activate", "{}", "activate a network: a network is required"},
      {"/activate", "", "activate a network: the request has no body"},
      {"/activate", "  \n", "activate a network: the request has no body"},
      {"/sync-now", R"({"rebind":true,"extra":1})", "sync now: json: unknown field \"extra\""},
      {"/leave", R"({"network":"a"}{"network":"b"})",
       "leave the network: the request carries more than one JSON document"},
      {"/leave", R"({"network":"a"} x)",
       "leave the network: the request carries more than one JSON document"},
      {"/leave", R"(["net-1"])",
       "leave the network: json: cannot unmarshal array into the request object"},
      {"/leave", R"({"network":7})",
       "leave the network: json: cannot unmarshal number into the field \"network\" of type text"},
      {"/leave", R"({"network":)", "leave the network: unexpected EOF"},
      {"/enroll", R"({"control_plane":"hosted","token":"ghp-zz"})",
       "enroll: a token belongs to the github lane"},
      {"/enroll", R"({"control_plane":"gitlab","token":"ghp-zz"})",
       "enroll: \"gitlab\" is not a control plane this daemon knows"},
      {"/enroll", R"({"device_name":"a"})", "enroll: a token is required"},
      {"/enroll", R"({"token":"ghp-zz","invite":"inv-zz"})",
       "enroll: worker_url, network_id, invite, account_token and group_id belong to the hosted "
       "lane"},
      {"/enroll", R"({"token":"ghp-zz","purpose":"home"})",
       "enroll: \"home\" is not a purpose: a network is \"place\" or \"always-on\""},
      {"/enroll", R"({"control_plane":"hosted","group_id":"g"})",
       "enroll: a group's network is joined with the account's sign-in: group_id needs "
       "account_token"},
      {"/enroll", R"({"control_plane":"hosted","network_id":"n"})",
       "enroll: joining a network needs an invite"},
      {"/enroll", R"({"control_plane":"hosted","invite":"inv-zz"})",
       "enroll: an invite names its network: network_id is required"},
      {"/enroll", R"({"control_plane":"hosted","account_token":"acct-zz","network_id":"n"})",
       "enroll: an account names its own network: network_id and invite do not travel with "
       "account_token"},
      {"/revoke", "{}", "revoke: a device_id is required"},
      {"/rename", R"({"name":"x"})", "rename: a device_id is required"},
      {"/rename", R"({"device_id":"d","name":"  "})", "rename: a name is required"},
      {"/rename", R"({"device_id":"d","name":")" + name65 + R"("})",
       "rename: a name is at most 64 bytes"},
      {"/rename", R"({"device_id":"d","name":"a\u0007b"})",
       "rename: a name cannot contain control characters"},
      {"/network-purpose", R"({"purpose":"home"})",
       "set the network's purpose: a purpose is \"place\" or \"always-on\""},
      {"/lan-lane", "{}", "set the LAN lane: the body says \"enabled\": true or false"},
      {"/relay", R"({"enabled":null})", "set the relay: the body says \"enabled\": true or false"},
      {"/ssh-door", "{}", "set the ssh door: the body says \"open\": true or false"},
      {"/ssh-door", R"({"open":true})",
       "set the ssh door: \"seconds\" is 1 to 86400 when opening a timed window"},
      {"/ssh-door", R"({"open":true,"seconds":86401})",
       "set the ssh door: \"seconds\" is 1 to 86400 when opening a timed window"},
      {"/ssh-door", R"({"open":true,"seconds":1.5})",
       "set the ssh door: json: cannot unmarshal number into the field \"seconds\" of type "
       "integer"},
      {"/status-doc", "[1]",
       "mirror the status rows: a status doc is one JSON object: json: cannot unmarshal array "
       "into an object"},
      {"/status-doc", "null", "mirror the status rows: a status doc is one JSON object"},
  };
  // One server takes the whole table, so the cases also show that a refused request does not spoil
  // the next one.
  for (const Case& c : cases) {
    Answer a = Post(c.route, c.body);
    EXPECT_EQ(a.status, 400) << c.route << " " << c.body << ": " << a.body;
    EXPECT_EQ(a.error(), c.error) << c.route << " " << c.body;
  }
  // The %20 decodes to a single space, so a name of blanks is refused like a missing one.
  Answer explain = Call("GET", "/explain/station?name=%20");
  EXPECT_EQ(explain.status, 400);
  EXPECT_EQ(explain.error(),
            "explain a station: name is required: it is the station's name, or a device id");
  // Checked once after all the refusals. The message is evaluated only when the check fails, so
  // front() is never called on an empty list.
  EXPECT_TRUE(commander_->calls().empty()) << commander_->calls().front();
}

TEST_F(ControlCommands, AcceptedRequestsReachTheCommanderAsSent) {
  // 64 letters with two blanks before and one after, 67 bytes in all. It is accepted, so the limit
  // applies to the trimmed name, yet the commander is expected to get it with its blanks.
  const std::string name64 = "  " + std::string(64, 'n') + " ";
  struct Case {
    std::string route, body, call, answer;
  } cases[] = {
      {"/sync-now", "", "sync plain", "{}"},
      {"/sync-now", R"({"rebind":true})", "sync rebind", "{}"},
      {"/leave", "", "leave ", "{}"},
      {"/leave", "null", "leave ", "{}"},
      {"/rotate-authority", "", "rotate", "{}"},
      {"/activate", R"({"network":"net-1"})", "activate net-1", "{}"},
      {"/rename", R"({"device_id":"d","name":")" + name64 + R"("})", "rename d [" + name64 + "]",
       "{}"},
      {"/ssh-door", R"({"open":true,"seconds":86400})", "ssh true 86400 false",
       R"({"open":true,"port":22})"},
      {"/ssh-door", R"({"open":false,"seconds":-4})", "ssh false -4 false",
       R"({"open":false,"port":22})"},
      {"/ssh-door", R"({"open":true,"always":true})", "ssh true 0 true",
       R"({"open":true,"port":22,"always":true})"},
      {"/lan-lane", R"({"enabled":false})", "lan off", R"({"enabled":false})"},
      {"/relay", R"({"enabled":true})", "relay on", R"({"enabled":true,"from":"record"})"},
      {"/network-purpose", R"({"purpose":"always-on"})", "purpose always-on",
       R"({"purpose":"always-on"})"},
      {"/invite", "", "invite",
       R"({"worker_url":"https://w","network_id":"n","invite":"inv-1","expires_at":"2026-03-02T12:00:00+00:00"})"},
      {"/follow-account", R"({"account_token":"a","move":true})", "follow move",
       R"({"action":"unchanged","worker_url":"https://w","network_id":"n"})"},
      {"/status-doc", "{}", "status-doc {}", R"({"ok":false,"reason":"no-hosted-network"})"},
      {"/enroll", R"({"control_plane":"hosted"})", "enroll hosted", "{}"},
      {"/enroll", R"({"control_plane":"hosted","network_id":"n","invite":"inv-zz"})",
       "enroll hosted", "{}"},
  };
  // Some cases mark the edge of a rule: /leave takes an empty body or null as no network named,
  // /ssh-door takes 86400 as the longest window, does not check seconds when closing, and needs
  // none with "always", which then arrives as 0.
  for (const Case& c : cases) {
    Answer a = Post(c.route, c.body);
    EXPECT_EQ(a.status, 200) << c.route << " " << c.body << ": " << a.body;
    // Compared as text, not as parsed JSON, so the order of the keys and the absence of a false
    // "always" are tested as well.
    EXPECT_EQ(a.body, c.answer) << c.route << " " << c.body;
    ASSERT_FALSE(commander_->calls().empty()) << c.route;
    // The commander keeps its notes across the cases, so the newest one belongs to this request.
    EXPECT_EQ(commander_->calls().back(), c.call) << c.route << " " << c.body;
  }
  Answer fleet = Call("GET", "/fleet-status");
  EXPECT_EQ(fleet.body, R"({"ok":true,"network_id":"n-1","fleet":{"a":[1]}})");
  Answer account = Call("GET", "/account-of");
  EXPECT_EQ(account.body, R"({"ok":true,"network_id":"n-1","kid":"k1","expires_at":99})");
  Answer explain = Call("GET", "/explain/station?name=%20web%20");
  EXPECT_EQ(explain.status, 200);
  // Here the name arrives trimmed, unlike the name of /rename, which is passed on with its blanks.
  EXPECT_EQ(commander_->calls().back(), "explain web");
  EXPECT_EQ(explain.json()["rows"][0]["online"], true);
}

TEST_F(ControlCommands, TheStatusDocumentIsPassedOnByteForByteAndCappedAt32KiB) {
  EXPECT_EQ(Post("/status-doc", R"( {"rows": [ ]} )").status, 200);
  // Two blanks follow "status-doc": one from the note's own prefix, one from the start of the
  // body. A document parsed and written again would lose it and the blank inside the brackets.
  EXPECT_EQ(commander_->calls().back(), R"(status-doc  {"rows": [ ]} )");
  // 40010 bytes with the JSON around the padding, above the 32768 of this route but far below the
  // general limit for a body, so the 413 must come from the smaller cap.
  std::string big = R"({"pad":")" + std::string(40000, 'x') + R"("})";
  Answer a = Post("/status-doc", big);
  EXPECT_EQ(a.status, 413) << a.body;
  // Still the one call of the accepted document: the large one was refused before the commander.
  EXPECT_EQ(commander_->calls().size(), 1u);
}

TEST_F(ControlCommands, ABodyPastOneMebibyteAnswers413) {
  // The padding alone fills the limit, and the 14 bytes of JSON around it push the body over. The
  // JSON is valid, so size is the one reason to refuse it.
  std::string big = R"({"network":")" + std::string(kMaxCommandBody, 'x') + R"("})";
  Answer a = Post("/leave", big);
  // Prints just the start of the answer if the check fails, to keep the log readable.
  EXPECT_EQ(a.status, 413) << a.body.substr(0, 200);
  EXPECT_TRUE(commander_->calls().empty());
}

// Apart from the plain "disk full", each error wraps a known one under further text, so the route
// must find the status from the wrapped cause and not by comparing messages. An error without a
// known cause gives 500.
TEST_F(ControlCommands, CommanderErrorsChooseTheStatus) {
  struct Case {
    base::Error err;
    int status;
  } cases[] = {
      {base::Wrapf(ErrForbidden, "{}: only the authority", ErrForbidden), 403},
      {base::Wrap(store::ErrNotFound, "no saved network"), 404},
      {base::Wrapf(ErrAlreadyEnrolled, "{}: in flight", ErrAlreadyEnrolled), 409},
      {base::Wrapf(ErrNotEnrolled, "{}: there is no network to leave", ErrNotEnrolled), 409},
      {base::Errorf("disk full"), 500},
  };
  for (const Case& c : cases) {
    commander_->fail = c.err;
    Answer a = Post("/revoke", R"({"device_id":"dev-b"})");
    EXPECT_EQ(a.status, c.status) << c.err.text();
    // The route puts its own name in front and keeps the commander's text whole.
    EXPECT_EQ(a.error(), "revoke: " + c.err.text());
  }
}

TEST_F(ControlCommands, SecretsEchoedByAFailingServiceAreRedacted) {
  // The hosted service echoes the sign-in and the invite back in its text.
  commander_->fail = base::Wrap(
      hosted::MakeHostedError("POST", "/v1/enroll", 401,
                              R"({"error":"bad sign-in acct-SECRET for inv-SECRET"})", {}),
      "join this account's network (ghp-SECRET)");
  Answer a =
      Post("/enroll",
           R"({"control_plane":"hosted","account_token":"acct-SECRET","signin_grant":"grant-zz"})");
  // The 401 of the hosted service is not passed on as the status of this route: to the local
  // client it is a failed command.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.find("acct-SECRET"), std::string::npos) << a.body;
  // The reason is the "error" text out of the service's answer. Only secrets this request carried
  // are replaced: the sign-in was in its body, while the invite was not and so stays readable.
  EXPECT_EQ(a.json()["reason"], "bad sign-in [redacted] for inv-SECRET");
  EXPECT_NE(a.error().find("[redacted]"), std::string::npos);

  // An invite and a token are redacted too, and so is a secret of a body
  // that failed to decode.
  a = Post(
      "/enroll",
      R"({"control_plane":"hosted","network_id":"n","invite":"inv-SECRET","token":"ghp-SECRET"})");
  // Refused by the route's own check, since a token does not go with the hosted lane, so the
  // commander's error plays no part here.
  EXPECT_EQ(a.status, 400);
  a = Post("/enroll", R"({"token":"ghp-SECRET","bogus":"ghp-SECRET"})");
  // The message names the unknown field but not its value, which here equals the token.
  EXPECT_EQ(a.error(), "enroll: json: unknown field \"bogus\"");
  // The string is cut off before its closing quote, so no token could be decoded from this body;
  // the answer must still not repeat any part of it.
  a = Post("/enroll", R"({"token":"ghp-SECRET)");
  EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << a.body;
  commander_->fail = base::Errorf("the service said inv-SECRET is spent");
  a = Post("/enroll", R"({"control_plane":"hosted","network_id":"n","invite":"inv-SECRET"})");
  // With the invite in the request, its echo is replaced now, in contrast to the first case above.
  EXPECT_EQ(a.error(), "enroll: the service said [redacted] is spent");
}

TEST_F(ControlCommands, WithoutCommandsEveryRouteAnswers503) {
  // Must come before the first Call, which starts the server with this configuration.
  cfg_.Commands = nullptr;
  Answer a = Post("/enroll", R"({"token":"ghp-zz"})");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.error(), "enroll: the daemon is not ready to run commands");
  // A route without a body refuses in the same way as one with a body.
  EXPECT_EQ(Call("GET", "/account-of").status, 503);
}

TEST_F(ControlCommands, AnAccountOfRefusalAnswersWithItsOwnStatus) {
  // The error carries a payload with a status and a reason beside its text. The route takes both
  // from the payload, so 401 does reach the client here, unlike in the enroll case above, and the
  // text of the error itself does not appear in the answer.
  commander_->fail = base::WithPayload("hosted: account-of refused: 401 stale",
                                       accounts::AccountOfRefusal{401, "stale"});
  Answer a = Call("GET", "/account-of");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"ok":false,"reason":"stale"})");
}

}  // namespace
}  // namespace control
