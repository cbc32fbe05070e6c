// The service's five requests: replies and record lines, in a temporary
// root with a stand-in for the person's proof.
#include "probe/helper/service.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe/helper/tests/temp_root.h"

namespace probe::helper {
namespace {

const std::string kGoodProof(32, 'p');

class ServiceTest : public ::testing::Test {
 protected:
  TempRoot tmp_;
  // Members are built in the order they are declared: the store needs the folder, the settings
  // point at the store, and the service takes the settings, so this order must stay.
  Store store_{tmp_.path(), [](std::string_view) {}};
  bool root_ = true;
  int proofsAsked_ = 0;
  // The callbacks capture this rather than values, so setting root_ or proofsAsked_ in a test
  // takes effect on a service that is already built.
  ServiceSettings settings_{&store_, ActionSettings{tmp_.path(), Tools{}, 1},
                            [this] { return root_; },
                            [this](std::string_view a) {
                              ++proofsAsked_;
                              return a == kGoodProof;
                            },
                            [] { return std::string("T"); }};
  Json caller_ = Json{{"pid", 42}, {"uid", 501}, {"program", "/app"}};
  Service service_{settings_, caller_};

  // Gives a null Json when the record is empty, so a comparison fails cleanly instead of calling
  // back() on an empty vector.
  Json lastLine() {
    auto lines = store_.lastRecords(1);
    return lines.empty() ? Json() : lines.back();
  }
  std::size_t lineCount() { return store_.lastRecords(500).size(); }
  // ASSERT_TRUE returns from this helper alone; after a failed write the calling test is marked
  // failed but runs on.
  void give(Json grants) { ASSERT_TRUE(store_.writeGrants(grants)); }
};

TEST_F(ServiceTest, StatusWithoutGrants) {
  Json s = Json::parse(service_.status());
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["version"], "1.3.1");
  EXPECT_EQ(s["root"], true);
  EXPECT_EQ(s["grants"], (Json{{"see", false}, {"act", false}}));
  EXPECT_EQ(s["granted_at"], nullptr);
  EXPECT_EQ(s["record"], "/Library/Logs/Wendle Probe/record.jsonl");
  ASSERT_EQ(s["actions"].size(), 8u);
  EXPECT_EQ(s["actions"][0], Json::parse(R"({"name":"panics","grant":"see","arg":false,
    "what":"list the kernel panic reports macOS kept"})"));
  EXPECT_EQ(s["actions"][7]["name"], "signal");
  EXPECT_EQ(lineCount(), 0u);  // a read records nothing
}

TEST_F(ServiceTest, PerformRefusalsAndTheirRecordLines) {
  // With "see" off and "act" on, the panics case below can be refused only for its own grant.
  give(Json{{"see", false}, {"act", true}});
  struct Case {
    const char* request;
    const char* reply;
    const char* line;  // the record line, "at" and "caller" left out
  };
  // Text that is not JSON is handled as a request with an empty action from "unnamed". The record
  // line has "arg" whenever the request had one, even an empty one, and has "grant" only in the
  // case refused for a missing grant; an unknown action or an unwanted argument is refused without
  // it.
  const Case cases[] = {
      {R"({"action":"nope","by":"fleet"})",
       R"({"action":"nope","ok":false,"refused":"not an action here: \"nope\" — only panics, panic, power, purge, end, logs, procs, signal"})",
       R"({"action":"nope","by":"fleet","ok":false,"refused":"not an action here: \"nope\" — only panics, panic, power, purge, end, logs, procs, signal"})"},
      {"not json",
       R"({"action":"","ok":false,"refused":"not an action here: \"\" — only panics, panic, power, purge, end, logs, procs, signal"})",
       R"({"action":"","by":"unnamed","ok":false,"refused":"not an action here: \"\" — only panics, panic, power, purge, end, logs, procs, signal"})"},
      {R"({"action":"panics","arg":""})",
       R"({"action":"panics","ok":false,"refused":"the person has not given the “see” grant on this Mac — only they give it, in Wendle Probe"})",
       R"({"action":"panics","arg":"","by":"unnamed","grant":"see","ok":false,"refused":"the person has not given the “see” grant on this Mac — only they give it, in Wendle Probe"})"},
      {R"({"action":"procs","arg":"x"})",
       R"({"action":"procs","ok":false,"refused":"procs takes no argument"})",
       R"({"action":"procs","arg":"x","by":"unnamed","ok":false,"refused":"procs takes no argument"})"},
  };
  for (const Case& c : cases) {
    // Both sides are parsed before comparing, so the order of keys in the reply does not matter.
    EXPECT_EQ(Json::parse(service_.perform(c.request)), Json::parse(c.reply)) << c.request;
    Json line = lastLine();
    EXPECT_EQ(line["at"], "T");
    EXPECT_EQ(line["caller"], caller_);
    // The two fields shared by all cases are checked above and taken out here, so the table can
    // hold the rest of the line exactly.
    line.erase("at");
    line.erase("caller");
    EXPECT_EQ(line, Json::parse(c.line)) << c.request;
  }
}

TEST_F(ServiceTest, ActActionsNeedRootSeeActionsDoNot) {
  give(Json{{"see", true}, {"act", true}});
  // Both grants are on, so the missing root is the one thing left that can refuse purge.
  root_ = false;
  EXPECT_EQ(Json::parse(service_.perform(R"({"action":"purge"})"))["refused"],
            "the probe's daemon is not running as root");
  // The grant is recorded although the action was refused, because this refusal comes after the
  // action's grant is known.
  EXPECT_EQ(lastLine()["grant"], "act");
  Json r = Json::parse(service_.perform(R"({"action":"panics","by":"  fleet  "})"));
  EXPECT_EQ(r,
            Json::parse(
                R"({"action":"panics","ok":true,"said":"no kernel panic reports","reports":[]})"));
  Json line = lastLine();
  EXPECT_EQ(line["ok"], true);
  EXPECT_EQ(line["said"], "no kernel panic reports");
  // The spaces around the name in the request were trimmed before it was recorded.
  EXPECT_EQ(line["by"], "fleet");
  EXPECT_EQ(line["grant"], "see");
}

TEST_F(ServiceTest, PerformGivesTheWholeArgumentButRecordsItsStart) {
  give(Json{{"see", true}});
  std::string arg = "panic-full-" + std::string(289, 'a');  // 300 characters
  Json r = Json::parse(service_.perform(JSON::string(Json{{"action", "panic"}, {"arg", arg}})));
  // The whole name reached the policy, which refuses it as too long.
  EXPECT_EQ(r["refused"], "not a panic report name: \"" + arg + "\"");
  // The reply above quotes all 300 characters, while the record keeps the first 160, so a long
  // argument cannot swell the record.
  EXPECT_EQ(lastLine()["arg"], arg.substr(0, 160));
}

TEST_F(ServiceTest, RecordGivesTheLastLines) {
  // Even an unknown action leaves a record line, which makes it a cheap way to get three of them.
  for (int i = 0; i < 3; ++i) service_.perform(R"({"action":"x"})");
  Json r = Json::parse(service_.record(2));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["path"], "/Library/Logs/Wendle Probe/record.jsonl");
  EXPECT_EQ(r["lines"].size(), 2u);
  // Counts below one are raised to one: both 0 and -3 give the newest line.
  EXPECT_EQ(Json::parse(service_.record(0))["lines"].size(), 1u);
  EXPECT_EQ(Json::parse(service_.record(-3))["lines"].size(), 1u);
}

TEST_F(ServiceTest, GivingAGrantNeedsTheProofTakingOneDoesNot) {
  // Refused without the proof: nothing written.
  Json r = Json::parse(service_.setGrants(R"({"act":true,"by":"fleet"})", ""));
  EXPECT_EQ(
      r,
      Json::parse(
          R"({"ok":false,"refused":"giving a grant needs the person's admin password in macOS's own dialog"})"));
  EXPECT_FALSE(std::filesystem::exists(store_.grantsPath()));
  // The recorded argument holds the grants asked for; "by" has its own field and is left out.
  EXPECT_EQ(lastLine()["arg"], "{\"act\":true}");
  EXPECT_EQ(lastLine()["by"], "fleet");

  // With the proof: both given under one proof.
  proofsAsked_ = 0;
  r = Json::parse(
      service_.setGrants(R"({"see":true,"act":true,"other":1,"by":"fleet"})", kGoodProof));
  // Two grants are given at once, yet the proof is checked once for the whole request.
  EXPECT_EQ(proofsAsked_, 1);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["grants"], (Json{{"see", true}, {"act", true}}));
  EXPECT_EQ(r["granted_at"], "T");
  Json line = lastLine();
  // A proven request is recorded under the person, and the "fleet" it claimed is dropped.
  EXPECT_EQ(line["by"], "the person (admin password)");
  EXPECT_EQ(line["said"], "see: on, act: on");
  // The unknown key "other" is left out, and the keys are sorted.
  EXPECT_EQ(line["arg"], "{\"act\":true,\"see\":true}");
  EXPECT_EQ(line["ok"], true);

  // Giving a grant already given, and taking one away, need nothing.
  proofsAsked_ = 0;
  // From both on, this turns "see" off and asks for "act" as it already is. Neither is a new
  // grant, so the empty proof is never looked at.
  r = Json::parse(service_.setGrants(R"({"see":false,"act":true})", ""));
  EXPECT_EQ(proofsAsked_, 0);
  EXPECT_EQ(r["grants"], (Json{{"see", false}, {"act", true}}));
  EXPECT_EQ(lastLine()["by"], "unnamed");
  EXPECT_EQ(lastLine()["said"], "see: off, act: on");
}

TEST_F(ServiceTest, SetGrantsCarriesOtherKeysAndRewritesOnNoChange) {
  give(Json{{"see", true}, {"kept", "x"}, {"at", "old"}});
  Json r = Json::parse(service_.setGrants("{}", ""));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["granted_at"], "T");
  // An empty request still rewrites the file: "at" moves from "old" to "T", while "see" and the
  // unrelated "kept" survive.
  EXPECT_EQ(store_.grants(), (Json{{"see", true}, {"kept", "x"}, {"at", "T"}}));
  EXPECT_EQ(lastLine()["arg"], "{}");
}

TEST_F(ServiceTest, AFailedGrantsWriteIsRefusedAndRecorded) {
  // A folder where the grants file belongs: the rename cannot replace it.
  std::filesystem::create_directories(store_.grantsPath() / "x");
  Json r = Json::parse(service_.setGrants(R"({"see":false})", ""));
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["refused"].get<std::string>().starts_with("could not write the grants ("));
  // The reply and the record carry the same reason; its tail is the system's error text, so the
  // check above compares just the start.
  EXPECT_EQ(lastLine()["refused"], r["refused"]);
}

TEST_F(ServiceTest, ForgetNeedsTheProof) {
  give(Json{{"see", true}});
  // Leaves a line in the record, so there is something to erase.
  service_.perform(R"({"action":"x"})");
  Json r = Json::parse(service_.forget(""));
  EXPECT_EQ(
      r, Json::parse(
             R"({"ok":false,"refused":"erasing the record needs the person's admin password"})"));
  Json line = lastLine();
  EXPECT_EQ(line["by"], "unproven");
  EXPECT_EQ(line["action"], "forget");
  EXPECT_FALSE(line.contains("arg"));

  r = Json::parse(service_.forget(kGoodProof));
  EXPECT_EQ(r, Json::parse(R"({"ok":true,"said":"grants and record erased"})"));
  // This also shows that a successful forget adds no record line, since that would bring the log
  // folder back.
  EXPECT_FALSE(std::filesystem::exists(store_.supportDir()));
  EXPECT_FALSE(std::filesystem::exists(store_.logDir()));
  Json s = Json::parse(service_.status());
  EXPECT_EQ(s["grants"], (Json{{"see", false}, {"act", false}}));
  EXPECT_EQ(s["granted_at"], nullptr);
}

TEST(CallerFactsTest, NamesTheProgram) {
  Json c = callerFacts(::getpid(), 7);
  EXPECT_EQ(c["pid"], ::getpid());
  // The uid is passed through as given, not looked up from the process: 7 need not be the owner of
  // this one.
  EXPECT_EQ(c["uid"], 7);
  EXPECT_EQ(c["program"], std::filesystem::read_symlink("/proc/self/exe").string());
  // This number is far above the largest pid Linux hands out, so no process can have it and the
  // program's path cannot be read.
  EXPECT_EQ(callerFacts(0x7ffffff0, 0)["program"], "?");
}

}  // namespace
}  // namespace probe::helper
