// The registration directory through its states, with real files and a real
// settings command.
#include "probe/app/registration.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace probe {
namespace {

namespace fs = std::filesystem;

// The expected error texts below spell this name out, so a change here must be made there too.
constexpr const char* kPlist = "com.zelt.probe.daemon.plist";

// A file that cannot be opened reads as "", so a match with non-empty text also proves that the
// file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent folders are made first because ofstream creates only the file itself.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Each test works in its own temporary root. SetUp only names the two folders and creates neither,
// so a test starts with no property list and no registration and puts in place what it needs.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, and root_
    // takes it only after the call.
    char tmpl[] = "/tmp/registration-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    settings_.plistDir = root_ / "app" / "daemons";
    settings_.registrationDir = root_ / "launcher";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  RegistrationDirectory::Settings settings_;
};

// One object serves the whole walk while the files change beneath it, so status() has to follow
// the disk and not a remembered state. The order matters, as each step starts from the files the
// last one left.
TEST_F(RegistrationTest, GoesThroughItsStates) {
  RegistrationDirectory service(kPlist, settings_);
  // This copy of the app carries no property list yet.
  EXPECT_EQ(service.status(), ServiceStatus::notFound);
  auto refused = service.registerService();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "register com.zelt.probe.daemon.plist: open " +
                                        (settings_.plistDir / kPlist).string() +
                                        ": no such file or directory");
  EXPECT_EQ(service.status(), ServiceStatus::notFound);
  EXPECT_FALSE(fs::exists(settings_.registrationDir / kPlist));

  put(settings_.plistDir / kPlist, "<plist>helper</plist>\n");
  EXPECT_EQ(service.status(), ServiceStatus::notRegistered);

  ASSERT_TRUE(service.registerService());
  EXPECT_EQ(service.status(), ServiceStatus::requiresApproval);
  // The registration is a copy of the property list's text under the same name.
  EXPECT_EQ(slurp(settings_.registrationDir / kPlist), "<plist>helper</plist>\n");

  ASSERT_TRUE(service.approve());
  EXPECT_EQ(service.status(), ServiceStatus::enabled);
  // Registering again keeps the person's approval.
  ASSERT_TRUE(service.registerService());
  EXPECT_EQ(service.status(), ServiceStatus::enabled);

  ASSERT_TRUE(service.unregisterService());
  EXPECT_EQ(service.status(), ServiceStatus::notRegistered);
  EXPECT_FALSE(fs::exists(settings_.registrationDir / kPlist));
  // The approval has to go with the registration. If it stayed, the next registerService() would
  // come out enabled without asking the person again.
  EXPECT_FALSE(fs::exists(settings_.registrationDir / "approved" / kPlist));
  // A fresh registration asks for approval again; unregistering twice is fine.
  ASSERT_TRUE(service.registerService());
  EXPECT_EQ(service.status(), ServiceStatus::requiresApproval);
  ASSERT_TRUE(service.unregisterService());
  EXPECT_TRUE(service.unregisterService());
}

TEST_F(RegistrationTest, ANameThatLeavesItsFoldersIsNeverFound) {
  // Files that a name climbing out of the folders would reach.
  put(root_ / "app" / "x.plist", "<plist/>");
  put(settings_.plistDir / "sub" / "y.plist", "<plist/>");
  put(settings_.plistDir / "com.zelt.probe.daemon", "<plist/>");
  for (std::string name : {"../x.plist", "sub/y.plist", ".plist", "com.zelt.probe.daemon"}) {
    SCOPED_TRACE(name);
    RegistrationDirectory service(name, settings_);
    EXPECT_EQ(service.status(), ServiceStatus::notFound);
    EXPECT_FALSE(service.registerService());
    EXPECT_FALSE(service.approve());
    EXPECT_FALSE(service.unregisterService());
  }
  // The folder's absence shows that the refused calls wrote nothing, not even an empty directory.
  EXPECT_FALSE(fs::exists(settings_.registrationDir));
}

TEST_F(RegistrationTest, ARegistrationThatCannotBeWrittenLeavesItNotRegistered) {
  put(settings_.plistDir / kPlist, "<plist/>");
  put(root_ / "blocker", "a file where the launcher's folder would be");
  // A regular file stands in the middle of this path, so creating the folder fails even for root,
  // whom permission bits would not stop.
  settings_.registrationDir = root_ / "blocker" / "launcher";
  RegistrationDirectory service(kPlist, settings_);
  auto refused = service.registerService();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("register com.zelt.probe.daemon.plist: "))
      << refused.error().text();
  EXPECT_EQ(service.status(), ServiceStatus::notRegistered);
}

TEST_F(RegistrationTest, OpenSettingsRunsTheCommandAsGiven) {
  fs::path out = root_ / "opened";
  // The last word would do harm if a shell read it.
  settings_.settingsCommand = {"/bin/sh", "-c", "printf '%s' \"$1\" > \"$0\"", out.string(),
                               "login-items; touch " + (root_ / "harm").string()};
  ASSERT_TRUE(RegistrationDirectory(kPlist, settings_).openSettings());
  // The file is read straight after the call, so openSettings() must return only once the command
  // has ended.
  EXPECT_EQ(slurp(out), "login-items; touch " + (root_ / "harm").string());
  EXPECT_FALSE(fs::exists(root_ / "harm"));
}

TEST_F(RegistrationTest, OpenSettingsReportsACommandThatFails) {
  struct Case {
    std::vector<std::string> command;
    std::string error;
  };
  // The rows cover no command, a non-zero exit, death by a signal and a program that cannot be
  // started. In the third, $$ is the shell's own process id, so it ends itself with SIGTERM, which
  // is 15.
  const std::vector<Case> cases = {
      {{}, "open settings: no command is set"},
      {{"/bin/sh", "-c", "exit 3"}, "open settings: /bin/sh exited with status 3"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "open settings: /bin/sh ended by signal 15"},
      {{"no-such-settings-tool"},
       "open settings: no-such-settings-tool: No such file or directory"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    settings_.settingsCommand = k.command;
    auto opened = RegistrationDirectory(kPlist, settings_).openSettings();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), k.error);
  }
}

}  // namespace
}  // namespace probe
