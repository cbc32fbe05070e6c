/*
 * Drives KeychainStore against a fake `security` tool that records the arguments and environment
 * of its calls and keeps the stored items for inspection. The tests act through the store, then
 * check both sides: the values and error texts it returns, and the calls and items the fake has
 * seen. A device's key is filed under the bare device ID and its token under "token:" plus that
 * ID, so one device can own two items. gtest builds a new fixture for each test, so call indexes
 * count from that test's first use of the store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "keystore/keystore.h"
#include "keystore/tests/fake_security.h"

namespace keystore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// An item file's name: keychain, service and account in hex.
std::string ItemName(const std::string& keychain, const std::string& account) {
  // Hex digits contain no "_", so the separators stay unambiguous, and accounts with ":" or
  // keychain paths with "/" still give a plain file name.
  return base::HexEncode(keychain) + "_" + base::HexEncode("coravel") + "_" +
         base::HexEncode(account);
}

class KeychainStoreTest : public ::testing::Test {
 protected:
  FakeSecurity fake_;
  KeychainStore store_{FakeSecurity::Path()};
};

// The first call finds nothing and adds a key; the second must return that same key with created
// false, not make another.
TEST_F(KeychainStoreTest, KeyIsCreatedUnderTheDeviceIDThenFound) {
  auto first = store_.PrivateKey("dev-aaaaaaaaaaaa");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(ValidateKey(first->key));
  EXPECT_THAT(fake_.Items(), ElementsAre(ItemName("", "dev-aaaaaaaaaaaa")));

  auto again = store_.PrivateKey("dev-aaaaaaaaaaaa");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key, first->key);

  // Taken after both lookups, so index 0 is the find that missed, 1 the add and 2 the find that
  // hit.
  const auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 3u);  // find (missing), add, find
  EXPECT_THAT(calls[0].argv, ElementsAre(FakeSecurity::Path(), "find-generic-password", "-w", "-s",
                                         "coravel", "-a", "dev-aaaaaaaaaaaa"));
  // The add runs the tool in interactive mode: its argv ends at "-i", which keeps the new key off
  // the command line.
  EXPECT_THAT(calls[1].argv, ElementsAre(FakeSecurity::Path(), "-i"));
}

TEST_F(KeychainStoreTest, TokenIsMissingThenSavedThenReplaced) {
  auto none = store_.LoadToken("dev-t");
  ASSERT_FALSE(none);
  // A missing token has its own error, so callers can tell it from a tool that failed.
  EXPECT_TRUE(base::Is(none.error(), ErrNoToken)) << none.error().text();
  EXPECT_EQ(none.error().text(), "keystore: no token is stored for this device");

  ASSERT_TRUE(store_.SaveToken("dev-t", "first"));
  // Spaces, both kinds of quote and a backslash are what a command-line parser would split on or
  // unescape; reading back the same string shows that the quoting holds.
  const std::string awkward = "a \"quoted\" \\ token with 'both' kinds";
  ASSERT_TRUE(store_.SaveToken("dev-t", awkward)) << "an existing item is updated";
  auto got = store_.LoadToken("dev-t");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, awkward);
  // One item after two saves: the second replaced the first instead of adding a duplicate.
  EXPECT_THAT(fake_.Items(), ElementsAre(ItemName("", "token:dev-t")));
}

TEST_F(KeychainStoreTest, NoSecretInAnyCommandLineOrEnvironment) {
  auto key = store_.PrivateKey("dev-s");
  ASSERT_TRUE(key);
  const std::string token = "ghs_secretsecretsecret";
  ASSERT_TRUE(store_.SaveToken("dev-s", token));
  ASSERT_EQ(store_.LoadToken("dev-s").value(), token);
  ASSERT_TRUE(store_.Forget("dev-s"));

  const auto calls = fake_.Calls();
  // Six fits a find and an add for the key, one save, one load and two deletes. The floor also
  // keeps the loop below from passing on an empty record.
  ASSERT_GE(calls.size(), 6u);
  for (const auto& call : calls) {
    for (const std::string& arg : call.argv) {
      EXPECT_THAT(arg, Not(HasSubstr(token)));
      EXPECT_THAT(arg, Not(HasSubstr(key->key)));
    }
    for (const std::string& var : call.env) {
      EXPECT_THAT(var, Not(HasSubstr(token)));
      EXPECT_THAT(var, Not(HasSubstr(key->key)));
    }
  }
}

TEST_F(KeychainStoreTest, KeychainFileGoesLastAndKeepsItsOwnItems) {
  KeychainStore other(FakeSecurity::Path(), "/tmp/coravel-test.keychain-db");
  ASSERT_TRUE(other.SaveToken("dev-k", "in the file"));
  EXPECT_EQ(other.LoadToken("dev-k").value(), "in the file");
  // Both stores run the same fake, so the miss here comes from the keychain they name, not from
  // separate tools.
  EXPECT_TRUE(base::Is(store_.LoadToken("dev-k").error(), ErrNoToken))
      << "the default keychain holds nothing";
  const auto calls = fake_.Calls();
  ASSERT_GE(calls.size(), 2u);
  // Index 0 is the save and 1 the find made by `other`; the keychain file follows the tool's other
  // arguments.
  EXPECT_EQ(calls[1].argv.back(), "/tmp/coravel-test.keychain-db");
  EXPECT_THAT(fake_.Items(), ElementsAre(ItemName("/tmp/coravel-test.keychain-db", "token:dev-k")));
}

TEST_F(KeychainStoreTest, ForgetRemovesBothItemsAndNothingIsNoError) {
  EXPECT_TRUE(store_.Forget("dev-f"));
  ASSERT_TRUE(store_.PrivateKey("dev-f"));
  ASSERT_TRUE(store_.SaveToken("dev-f", "tok"));
  ASSERT_TRUE(store_.PrivateKey("dev-other"));
  ASSERT_TRUE(store_.Forget("dev-f"));
  // The exact list shows two things: both items of dev-f are gone, and the neighbour's key was
  // left alone.
  EXPECT_THAT(fake_.Items(), ElementsAre(ItemName("", "dev-other")));
}

TEST_F(KeychainStoreTest, ToolFailuresCarryStatusAndMessage) {
  // Stored first, so the failing find below concerns an item that exists and can't be mistaken for
  // a miss.
  ASSERT_TRUE(store_.SaveToken("dev-e", "tok"));

  fake_.FailOn("find-generic-password");
  auto find = store_.LoadToken("dev-e");
  ASSERT_FALSE(find);
  EXPECT_EQ(find.error().text(),
            "keystore: security find-generic-password: exit status 1: "
            "security: the fake was told to fail");
  // Reporting a tool failure as ErrNoToken would tell the caller that no token is stored when one
  // is.
  EXPECT_FALSE(base::Is(find.error(), ErrNoToken));

  fake_.FailOn("delete-generic-password");
  auto forget = store_.Forget("dev-e");
  ASSERT_FALSE(forget);
  EXPECT_THAT(forget.error().text(),
              HasSubstr("keystore: security delete-generic-password: exit status 1: "));

  // The tool echoes the line it refused; the secret is cut out of the error.
  fake_.FailOn("add-generic-password");
  auto add = store_.SaveToken("dev-e", "tok-never-shown");
  ASSERT_FALSE(add);
  EXPECT_THAT(add.error().text(),
              HasSubstr("keystore: security add-generic-password: exit status 1: "));
  EXPECT_THAT(add.error().text(), Not(HasSubstr("tok-never-shown")));
  EXPECT_THAT(add.error().text(), HasSubstr("[redacted]"));

  // An interactive session that complains but exits 0 still failed.
  fake_.FailOn("add-quietly");
  // No item exists for dev-new, so PrivateKey gets past its find and reaches the add that
  // complains.
  auto quiet = store_.PrivateKey("dev-new");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().text(),
            "keystore: security add-generic-password: exit status 0: "
            "security: SecKeychainItemCreateFromContent: Write permissions error.");

  // The tool can't be started at all, so the text has the start error in place of an exit status,
  // and no tool message after the last colon.
  KeychainStore missing("/nonexistent/security");
  EXPECT_EQ(missing.LoadToken("dev-e").error().text(),
            "keystore: security find-generic-password: "
            "fork/exec /nonexistent/security: no such file or directory: ");
}

TEST_F(KeychainStoreTest, StoredValuesThatAreRefused) {
  // Valid Base64 of the wrong length: 31 bytes where a key needs 32, so the length check is what
  // refuses it.
  const std::string short_key = base::Base64Encode(std::string(31, 'x'));
  fake_.PutItem(ItemName("", "dev-short"), short_key);
  auto key = store_.PrivateKey("dev-short");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(),
            "keystore: keychain item coravel/dev-short: stored value decodes to 31 bytes, want 32");
  EXPECT_EQ(fake_.Item(ItemName("", "dev-short")), short_key) << "never replaced";

  // Put straight into the fake, so that LoadToken's own check of what it reads is tested without
  // SaveToken.
  fake_.PutItem(ItemName("", "token:dev-short"), "two\nlines");
  auto token = store_.LoadToken("dev-short");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(),
            "keystore: keychain item coravel/token:dev-short: token carries a line break");
}

TEST_F(KeychainStoreTest, BadDeviceIDsNeverReachTheTool) {
  // An empty ID, one with a path separator, one that reads as an option and one that names a
  // parent directory.
  for (const std::string id : {"", "a/b", "-w", ".."}) {
    EXPECT_FALSE(store_.PrivateKey(id));
    EXPECT_FALSE(store_.SaveToken(id, "tok"));
    EXPECT_FALSE(store_.LoadToken(id));
    EXPECT_FALSE(store_.Forget(id));
  }
  // No recorded call means each ID was refused before the tool was started, not by the tool.
  EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
}  // namespace keystore
