/*
 * Checks which store Open picks from three inputs: CORAVEL_KEYSTORE, key files already in the
 * directory, and a `security` tool on PATH. The fixture prepares one directory with a link to the
 * fake tool and one without, and ToolOnPath points PATH at either. A dynamic_cast on the returned
 * store then shows the choice. Environment variables belong to the whole process, so TearDown must
 * undo what a test set.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "keystore/keystore.h"
#include "keystore/tests/fake_security.h"
#include "testing/scratch_dir.h"

namespace keystore {
namespace {

namespace fs = std::filesystem;

// Puts the fake `security` alone on PATH (or nothing, when absent), and
// sets CORAVEL_KEYSTORE, for one test.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    fs::create_directory(bin_.path() / "with");
    fs::create_directory(bin_.path() / "without");
    fs::create_symlink(FakeSecurity::Path(), bin_.path() / "with" / "security");
    ::unsetenv("CORAVEL_KEYSTORE");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("CORAVEL_KEYSTORE");
  }
  void ToolOnPath(bool on) {
    // PATH starts with a directory that doesn't exist, so the search has to go on past it.
    const fs::path dir = bin_.path() / (on ? "with" : "without");
    ::setenv("PATH", ("/nonexistent:" + dir.string()).c_str(), 1);
  }

  std::string saved_path_;
  scratch::Dir bin_{"keystore-bin"};
  scratch::Dir data_{"keystore-open"};
  // Built from data_, so it must be declared after it. The directory itself isn't created here.
  fs::path keys_ = data_.path() / "keys";
};

TEST_F(OpenTest, ChoiceOfStore) {
  struct Case {
    const char* variable;  // null: unset
    bool key_file;
    bool tool;
    bool want_keychain;
  };
  // An existing key file wins even over "keychain", and a missing tool also leads to files. Only
  // the exact text "file" turns the keychain down: "FILE" and "file " leave it chosen.
  const Case cases[] = {
      {nullptr, false, true, true},      {nullptr, false, false, false},
      {"file", false, true, false},      {"keychain", false, true, true},
      {"FILE", false, true, true},       {"file ", false, true, true},
      {nullptr, true, true, false},      {"keychain", true, true, false},
      {"keychain", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.variable ? c.variable : "(unset)") << " key file "
                                      << c.key_file << " tool " << c.tool);
    if (c.variable) {
      ::setenv("CORAVEL_KEYSTORE", c.variable, 1);
    } else {
      ::unsetenv("CORAVEL_KEYSTORE");
    }
    // Removes the key file of the case before, which would otherwise force the file store.
    fs::remove_all(keys_);
    if (c.key_file) scratch::Put(keys_ / "dev-old.key", "k\n");
    ToolOnPath(c.tool);
    auto store = Open(keys_);
    ASSERT_NE(store, nullptr);
    if (c.want_keychain) {
      auto* keychain = dynamic_cast<KeychainStore*>(store.get());
      ASSERT_NE(keychain, nullptr);
      EXPECT_EQ(keychain->security(), bin_.path() / "with" / "security");
    } else {
      auto* files = dynamic_cast<FileStore*>(store.get());
      ASSERT_NE(files, nullptr);
      EXPECT_EQ(files->dir(), keys_);
    }
  }
}

TEST_F(OpenTest, OnlyFilesEndingInDotKeyCount) {
  ToolOnPath(true);
  // Neither a token nor a half-written key file with a suffix after ".key" may hold Open to the
  // file store.
  scratch::Put(keys_ / "dev-a.token", "t\n");
  scratch::Put(keys_ / "dev-a.key.tmp0123456789ab", "half");
  EXPECT_NE(dynamic_cast<KeychainStore*>(Open(keys_).get()), nullptr);
}

}  // namespace
}  // namespace keystore
