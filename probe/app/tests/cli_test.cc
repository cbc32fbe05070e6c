// The command line end to end: the signed wendle-probe against the real
// helper running as root in a temporary root, each answer one JSON object
// on standard output with its exit status.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe/app/tests/app_process.h"
#include "probe/shared/signing.h"

namespace probe {
namespace {

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    app_ = std::make_unique<AppProcess>(tmp_.path());
  }

  void startHelper() { ASSERT_NO_FATAL_FAILURE(app_->startHelper()); }

  TempRoot tmp_;
  std::unique_ptr<AppProcess> app_;
};

Typing password(const std::string& pw) { return {{{"Name (root): ", ""}, {"Password: ", pw}}}; }

TEST_F(CliTest, AnswersTheCommandLineBuildsItself) {
  // No helper runs: none of these asks it.
  const std::string grantUsage = "grant <see|act> <on|off> [--no-dialog] [--by <who>]";
  struct Case {
    std::vector<std::string> args;
    Json answer;
  } cases[] = {
      {{"version", "x", "y"}, {{"ok", true}, {"version", "1.3.1"}}},
      {{"Status"},
       {{"ok", false},
        {"refused",
         "not a verb: Status — status, daemon, register, act, record, grant, uninstall, version, "
         "carry, lan"}}},
      {{"act", "--by", "ops"}, {{"ok", false}, {"refused", "act <action> [arg] --by <who>"}}},
      {{"grant", "see", "maybe"}, {{"ok", false}, {"refused", grantUsage}}},
      {{"grant", "look", "on"}, {{"ok", false}, {"refused", grantUsage}}},
      {{"grant", "see"}, {{"ok", false}, {"refused", grantUsage}}},
      {{"grant", "see", "on", "off"}, {{"ok", false}, {"refused", grantUsage}}},
  };
  for (const auto& c : cases) {
    AppRun r = app_->run(c.args);
    EXPECT_EQ(r.answer(), c.answer) << c.args[0];
    EXPECT_EQ(r.exit, c.answer["ok"] == true ? 0 : 2) << c.args[0];
    EXPECT_TRUE(r.out.ends_with("}\n") && r.out.find('\n') == r.out.size() - 1) << r.out;
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

TEST_F(CliTest, AnUnreachableOrForeignHelperAnswersUnreachable) {
  // Nothing listens.
  AppRun r = app_->run({"daemon"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.answer()["unreachable"], true);
  EXPECT_TRUE(
      r.answer()["refused"].get<std::string>().starts_with("the probe's daemon did not answer ("))
      << r.out;

  startHelper();
  // A helper that is not signed by the team the app trusts gets no request.
  r = app_->run({"act", "procs", "--by", "ops"}, nullptr,
                {{"WENDLE_PROBE_TEAM_KEY", app_->otherKey.string()}});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.answer()["refused"].get<std::string>().find("the helper is not the signed helper"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(app_->record().size(), 0u);
  // A reply after all: the helper's status as it sends it.
  r = app_->run({"daemon"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.answer()["version"], "1.3.1");
  EXPECT_EQ(r.answer()["root"], true);
}

// The places a socket may come from: only root can have put it there.
TEST_F(CliTest, OnlyAPlaceRootHoldsVouchesForARootHelper) {
  namespace fs = std::filesystem;
  ::chmod(tmp_.path().c_str(), 0755);
  startHelper();
  EXPECT_TRUE(signing::rootHeld(app_->socket)) << signing::rootHeld(app_->socket).error().text();
  const fs::path run = app_->socket.parent_path();
  ::chmod(run.c_str(), 0777);
  EXPECT_FALSE(signing::rootHeld(app_->socket));
  ::chmod(run.c_str(), 01777);  // sticky is enough above, not for the socket's own folder
  EXPECT_FALSE(signing::rootHeld(app_->socket));
  ::chmod(run.c_str(), 0755);
  ::chmod(tmp_.path().c_str(), 01777);
  EXPECT_TRUE(signing::rootHeld(app_->socket));
  ::chmod(tmp_.path().c_str(), 0777);
  EXPECT_FALSE(signing::rootHeld(app_->socket));
  ::chmod(tmp_.path().c_str(), 0755);
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(signing::rootHeld(app_->socket));
  ASSERT_EQ(::chown(run.c_str(), 0, 0), 0);
}

TEST_F(CliTest, APersonsAppReachesTheRootHelper) {
  // Everything the app reads is readable by another account; the helper's
  // program is not readable through /proc by it, so the socket's place
  // vouches for the helper.
  ::chmod(tmp_.path().c_str(), 0755);
  startHelper();
  app_->runAsUid = 65534;
  auto r = app_->run({"record"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(r.answer().value("ok", false), true) << r.out;
  EXPECT_FALSE(r.answer().contains("unreachable")) << r.out;
}

TEST_F(CliTest, AHelperThatNeverAnswersTimesOut) {
  startHelper();
  // Stopped, the helper's socket still takes the connection and the
  // request, but no reply ever comes.
  ASSERT_EQ(::kill(app_->helperPid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  AppRun r = app_->run({"daemon"}, nullptr, {{"WENDLE_PROBE_ASK_TIMEOUT", "300ms"}},
                       std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(app_->helperPid(), SIGCONT);
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.answer()["unreachable"], true) << r.out;
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(CliTest, ActAndRecordSendWhatTheArgumentsSay) {
  // 40 lines already in the record.
  std::string lines;
  for (int i = 1; i <= 40; ++i) lines += JSON::string(Json{{"action", "old"}, {"n", i}}) + "\n";
  writeFile(helper::underRoot(app_->root, Probe::kRecordPath), lines);
  startHelper();
  const size_t before = app_->record().size();

  // The option name last takes no caller name: it is the argument.
  AppRun r = app_->run({"act", "procs", "--by"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.answer(),
            (Json{{"ok", false}, {"action", "procs"}, {"refused", "procs takes no argument"}}));
  auto record = app_->record();
  ASSERT_EQ(record.size(), before + 1);
  EXPECT_EQ(record.back()["arg"], "--by");
  EXPECT_EQ(record.back()["by"], "unnamed");

  // Extra words are ignored; the option is taken from anywhere.
  r = app_->run({"act", "signal", "123:TERM", "extra", "--by", "ops"});
  EXPECT_EQ(r.exit, 2);
  record = app_->record();
  EXPECT_EQ(record.back()["action"], "signal");
  EXPECT_EQ(record.back()["arg"], "123:TERM");
  EXPECT_EQ(record.back()["by"], "ops");

  struct Case {
    std::vector<std::string> args;
    size_t lines;
  } cases[] = {
      {{"record"}, 30},
      {{"record", "--limit", "abc"}, 30},
      {{"record", "--limit", ""}, 30},
      {{"record", "--limit", "99999999999999999999"}, 30},
      {{"record", "--limit"}, 30},
      {{"record", "--limit", "+3"}, 3},
      {{"record", "--limit", "-5"}, 1},  // the helper's bound
      {{"record", "--limit", "10000"}, 42},
  };
  for (const auto& c : cases) {
    r = app_->run(c.args);
    EXPECT_EQ(r.exit, 0) << c.args.back();
    EXPECT_EQ(r.answer()["lines"].size(), c.lines) << c.args.back();
    EXPECT_EQ(r.answer()["path"], Probe::kRecordPath);
  }
  // Newest last, as the helper keeps them.
  EXPECT_EQ(app_->run({"record", "--limit", "1"}).answer()["lines"][0]["arg"], "123:TERM");
}

TEST_F(CliTest, GrantsAskThePasswordOnTheTerminalOnlyToGive) {
  startHelper();
  // No dialog: an empty authorization, refused by the helper; both flags go.
  AppRun r = app_->run({"grant", "see", "on", "--no-dialog", "--no-dialog"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.answer(),
            (Json{{"ok", false},
                  {"refused",
                   "giving a grant needs the person's admin password in macOS's own dialog"}}));
  EXPECT_EQ(app_->record().back()["arg"], "{\"see\":true}");

  // Nobody to ask (no terminal): nothing reaches the helper.
  const size_t before = app_->record().size();
  r = app_->run({"grant", "act", "on"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.answer(),
            (Json{{"ok", false}, {"refused", "the person did not give the act grant"}}));
  EXPECT_EQ(app_->record().size(), before);

  // A wrong password three times: refused, the terminal told why.
  Typing wrong{{{"Name (root): ", ""},
                {"Password: ", "nope"},
                {"Name (root): ", ""},
                {"Password: ", "nope"},
                {"Name (root): ", ""},
                {"Password: ", "nope"}}};
  r = app_->run({"grant", "see", "on"}, &wrong);
  EXPECT_EQ(r.answer(),
            (Json{{"ok", false}, {"refused", "the person did not give the see grant"}}));
  EXPECT_NE(r.tty.find("the name or password is not an administrator's"), std::string::npos);
  EXPECT_EQ(r.tty.find("nope"), std::string::npos) << "the password was echoed";

  // The person's password: given, and the record says by whom.
  Typing right = password("matrix-secret");
  r = app_->run({"grant", "see", "on", "--by", "fleet"}, &right);
  EXPECT_EQ(r.exit, 0) << r.out << r.tty;
  EXPECT_EQ(r.answer()["grants"], (Json{{"see", true}, {"act", false}}));
  EXPECT_NE(r.tty.find("Wendle Probe wants to let the station see on this Mac: read what macOS "
                       "keeps from programs: kernel panic reports, power use, and every process."),
            std::string::npos)
      << r.tty;
  EXPECT_EQ(app_->record().back()["by"], "the person (admin password)");
  EXPECT_EQ(r.tty.find("matrix-secret"), std::string::npos);

  // Taking it away asks nothing, even with a terminal at hand.
  Typing none;
  r = app_->run({"grant", "see", "off"}, &none);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.answer()["grants"]["see"], false);
  EXPECT_EQ(r.tty, "");
  EXPECT_EQ(app_->record().back()["by"], "the command line");
}

TEST_F(CliTest, StatusAndRegisterFollowTheLauncher) {
  startHelper();
  AppRun r = app_->run({"status", "-psn_0_1"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.answer(), (Json{{"ok", true},
                              {"registration", "not_registered"},
                              {"daemon", nullptr},
                              {"app",
                               {{"version", "1.3.1"},
                                {"path", app_->bundle.string()},
                                {"team", "W3QR7KJM2B"},
                                {"ours", true}}}}));
  // Signed by another key, the app does not know its team.
  r = app_->run({"status"}, nullptr, {{"WENDLE_PROBE_TEAM_KEY", app_->otherKey.string()}});
  EXPECT_EQ(r.answer()["app"]["team"], nullptr);
  EXPECT_EQ(r.answer()["app"]["ours"], false);

  const Json waiting{
      {"ok", true},
      {"registration", "requires_approval"},
      {"next", "allow “Wendle Probe” in System Settings › General › Login Items & Extensions"}};
  r = app_->run({"register"});
  EXPECT_EQ(r.answer(), waiting);
  EXPECT_EQ(r.exit, 0);
  EXPECT_FALSE(std::filesystem::exists(app_->settingsOpened));
  r = app_->run({"register", "--open-settings"});
  EXPECT_EQ(r.answer(), waiting);
  EXPECT_TRUE(std::filesystem::exists(app_->settingsOpened));

  writeFile(app_->approval(), "");
  r = app_->run({"register"});
  EXPECT_EQ(r.answer(), (Json{{"ok", true}, {"registration", "enabled"}}));
  r = app_->run({"status"});
  EXPECT_EQ(r.answer()["registration"], "enabled");
  EXPECT_EQ(r.answer()["daemon"]["ok"], true);
  EXPECT_EQ(r.answer()["daemon"]["grants"], (Json{{"see", false}, {"act", false}}));

  // Not in this copy of the app.
  std::filesystem::remove(app_->plist);
  r = app_->run({"register"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.answer()["ok"], false);
  EXPECT_EQ(r.answer()["registration"], "not_found");
  EXPECT_TRUE(r.answer()["error"].is_string()) << r.out;
  EXPECT_FALSE(r.answer().contains("next"));
}

TEST_F(CliTest, UninstallErasesWithThePasswordAndUnregisters) {
  startHelper();
  app_->registerAndApprove();
  Typing right = password("matrix-secret");
  ASSERT_EQ(app_->run({"grant", "act", "on"}, &right).exit, 0);

  // Cancelled at the terminal (end of input): nothing happens.
  Typing cancel{{{"Name (root): ", "\x04"}}};
  AppRun r = app_->run({"uninstall"}, &cancel);
  EXPECT_EQ(r.answer(),
            (Json{{"ok", false}, {"refused", "uninstalling needs the person's admin password"}}));
  EXPECT_TRUE(std::filesystem::exists(app_->registered()));

  r = app_->run({"uninstall"}, &right);
  EXPECT_EQ(r.exit, 0) << r.out << r.tty;
  EXPECT_EQ(r.answer(), (Json{{"ok", true},
                              {"said", "grants and record erased; macOS no longer runs the daemon"},
                              {"next", "move Wendle Probe to the Trash"}}));
  EXPECT_FALSE(std::filesystem::exists(app_->registered()));
  EXPECT_FALSE(std::filesystem::exists(app_->approval()));
  EXPECT_FALSE(std::filesystem::exists(helper::underRoot(app_->root, Probe::kGrantsPath)));

  // Not enabled: no password, no request; unregistering alone.
  r = app_->run({"uninstall"});
  EXPECT_EQ(r.answer()["said"], "macOS no longer runs the daemon");
  EXPECT_EQ(r.exit, 0);
}

TEST_F(CliTest, UninstallThatCannotUnregisterAnswersFailure) {
  // Something the launcher's side cannot remove stands where the
  // registration lies.
  std::filesystem::create_directories(app_->registered() / "stuck");
  AppRun r = app_->run({"uninstall"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.answer()["ok"], false);
  EXPECT_TRUE(r.answer()["said"].get<std::string>().starts_with("unregister: ")) << r.out;
  EXPECT_FALSE(r.answer().contains("next"));
}

TEST_F(CliTest, APlainLaunchRegistersOnlyAHelperThatIsNotRegistered) {
  // Only a serial number: the window, after registering the helper and
  // opening the approval settings.
  AppRun r = app_->run({"-psn_0_12345"}, nullptr, {}, std::chrono::seconds(3));
  EXPECT_EQ(r.exit, -1) << "the window app ended: " << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::exists(app_->registered()));
  EXPECT_TRUE(std::filesystem::exists(app_->settingsOpened));

  // Awaiting approval: the launch goes straight to the window.
  std::filesystem::remove(app_->settingsOpened);
  r = app_->run({}, nullptr, {}, std::chrono::seconds(3));
  EXPECT_EQ(r.exit, -1);
  EXPECT_FALSE(std::filesystem::exists(app_->settingsOpened));

  // Not in this copy of the app: nothing is registered.
  std::filesystem::remove(app_->registered());
  std::filesystem::remove(app_->plist);
  r = app_->run({}, nullptr, {}, std::chrono::seconds(3));
  EXPECT_EQ(r.exit, -1);
  EXPECT_FALSE(std::filesystem::exists(app_->registered()));
}

}  // namespace
}  // namespace probe
