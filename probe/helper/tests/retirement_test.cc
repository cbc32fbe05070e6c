// Retiring the old tool in a temporary root.
#include "probe/helper/retirement.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe/helper/tests/temp_root.h"

namespace probe::helper {
namespace {

// The tests lay out the old tool's files under a temporary root, run retireLegacy on a Store over
// that root, then check the files left on disk and the record. The outcome hangs on the sudoers
// file: no file means no work and no record line, exactly this line means removal, and other text
// means a recorded refusal with the tool kept. The clock passed in gives a fixed "T", so whole
// record lines can be compared.
constexpr const char* kLine = "alice ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet\n";

class RetirementTest : public ::testing::Test {
 protected:
  TempRoot tmp_;
  Store store_{tmp_.path(), [](std::string_view) {}};

  std::filesystem::path at(std::string_view mac) const { return underRoot(tmp_.path(), mac); }
  void retire() {
    retireLegacy(store_, [] { return std::string("T"); });
  }
};

TEST_F(RetirementTest, NoSudoersFileChangesNothing) {
  writeFile(at("/Library/ZELT/zelt-mollet"), "tool");
  retire();
  EXPECT_TRUE(store_.lastRecords(10).empty());
  EXPECT_TRUE(std::filesystem::exists(at("/Library/ZELT/zelt-mollet")));
}

TEST_F(RetirementTest, TheOldLineGoesWithTheToolAndItsFolder) {
  struct Case {
    const char* name;
    bool tool, settings;
    const char* other;  // a further entry of the folder, or null
    const char* said;
    bool folderStays;
  };
  // The said text names just the files that were there, in a fixed order, so the second case ends
  // after the sudoers path. The folder goes when nothing but hidden entries is left: .DS_Store
  // does not keep it, notes.txt does.
  const Case cases[] = {
      {"all three", true, true, nullptr,
       "the sudoers line and the old root copy are gone: /etc/sudoers.d/zelt-mollet, "
       "/Library/ZELT/zelt-mollet, /Library/ZELT/zelt-mollet.json",
       false},
      {"sudoers alone", false, false, nullptr,
       "the sudoers line and the old root copy are gone: /etc/sudoers.d/zelt-mollet", false},
      {"a visible file stays", true, false, "notes.txt",
       "the sudoers line and the old root copy are gone: /etc/sudoers.d/zelt-mollet, "
       "/Library/ZELT/zelt-mollet",
       true},
      {"hidden entries go", true, true, ".DS_Store",
       "the sudoers line and the old root copy are gone: /etc/sudoers.d/zelt-mollet, "
       "/Library/ZELT/zelt-mollet, /Library/ZELT/zelt-mollet.json",
       false},
  };
  for (const Case& c : cases) {
    // A fresh root and store for each case, because shared ones would carry files and record lines
    // over and break the count of one below.
    TempRoot tmp;
    Store store(tmp.path(), [](std::string_view) {});
    auto path = [&](std::string_view mac) { return underRoot(tmp.path(), mac); };
    writeFile(path("/etc/sudoers.d/zelt-mollet"), kLine);
    // The folder is made even when no file goes into it, so the sudoers-alone case shows that an
    // empty folder is removed too.
    std::filesystem::create_directories(path("/Library/ZELT"));
    if (c.tool) writeFile(path("/Library/ZELT/zelt-mollet"), "tool");
    if (c.settings) writeFile(path("/Library/ZELT/zelt-mollet.json"), "{}");
    if (c.other) writeFile(path("/Library/ZELT") / c.other, "x");
    retireLegacy(store, [] { return std::string("T"); });
    auto lines = store.lastRecords(10);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], (Json{{"at", "T"},
                              {"action", "retire-sudo"},
                              {"by", "the probe"},
                              {"ok", true},
                              {"said", c.said}}))
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(path("/etc/sudoers.d/zelt-mollet"))) << c.name;
    EXPECT_EQ(std::filesystem::exists(path("/Library/ZELT")), c.folderStays) << c.name;
    if (c.other && c.folderStays) {
      EXPECT_TRUE(std::filesystem::exists(path("/Library/ZELT") / c.other)) << c.name;
    }
  }
}

TEST_F(RetirementTest, AnEditedSudoersFileIsLeftAlone) {
  // The first text holds the expected line plus one more, so finding the line somewhere in the
  // file is not enough; the second has a different command.
  for (std::string text : {std::string(kLine) + "bob ALL=(ALL) ALL\n",
                           std::string("alice ALL=(root) NOPASSWD: /bin/sh\n")}) {
    writeFile(at("/etc/sudoers.d/zelt-mollet"), text);
    writeFile(at("/Library/ZELT/zelt-mollet"), "tool");
    retire();
    EXPECT_EQ(readFile(at("/etc/sudoers.d/zelt-mollet")), text);
    EXPECT_TRUE(std::filesystem::exists(at("/Library/ZELT/zelt-mollet")));
    // Both passes append to the same store_, so the newest line is the one this pass wrote.
    Json line = store_.lastRecords(1).back();
    EXPECT_EQ(line, (Json{{"at", "T"},
                          {"action", "retire-sudo"},
                          {"by", "the probe"},
                          {"ok", false},
                          {"refused",
                           "/etc/sudoers.d/zelt-mollet is not the line the old "
                           "installer wrote; left as it is"}}));
  }
}

}  // namespace
}  // namespace probe::helper
