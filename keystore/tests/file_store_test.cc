/*
 * Runs FileStore against a real scratch directory and checks what it returns, its exact error
 * texts, and the names, modes and bytes of the files it leaves. Every test gets a fresh fixture
 * whose key directory does not exist yet, so refusals and failed loads can be shown to create
 * nothing. States that the store would refuse to write, such as loose modes, bad keys or overlong
 * tokens, are put on disk directly and then read through the store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "keystore/keystore.h"
#include "testing/scratch_dir.h"

namespace keystore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FileStoreTest : public ::testing::Test {
 protected:
  // Declaration order matters here: keys_ is built from tmp_ and store_ from keys_, and members
  // are initialised in the order they are declared.
  scratch::Dir tmp_{"keystore"};
  fs::path keys_ = tmp_.path() / "net-0123456789ab" / "keys";
  FileStore store_{keys_};
};

TEST_F(FileStoreTest, KeyIsMadeOnceThenReadBack) {
  auto first = store_.PrivateKey("dev-aaaaaaaaaaaa");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(ValidateKey(first->key));
  // The newline belongs to the file only; the returned key comes without it.
  EXPECT_EQ(scratch::Slurp(keys_ / "dev-aaaaaaaaaaaa.key"), first->key + "\n");
  EXPECT_EQ(scratch::ModeOf(keys_ / "dev-aaaaaaaaaaaa.key"), 0600u);
  EXPECT_EQ(scratch::ModeOf(keys_), 0700u);

  auto again = store_.PrivateKey("dev-aaaaaaaaaaaa");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key, first->key);
  // Comparing the whole listing also shows that no temporary file stayed beside the key.
  EXPECT_EQ(scratch::Names(keys_), std::vector<std::string>{"dev-aaaaaaaaaaaa.key"});
}

TEST_F(FileStoreTest, RacingFirstCallsEndWithOneKey) {
  constexpr int kRacers = 8;
  // Sized before the threads start, so each racer writes only its own slot and the vector needs no
  // lock.
  std::vector<base::Result<engine::Keystore::PrivateKeyResult>> got(kRacers);
  {
    // The jthreads join when this inner block ends; without that, the loop below would read slots
    // still being written.
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i)
      racers.emplace_back([&, i] { got[i] = store_.PrivateKey("dev-race"); });
  }
  int created = 0;
  for (auto& r : got) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->key, got[0]->key);
    created += r->created ? 1 : 0;
  }
  // The racers that lose must report the winner's key as an existing one, not as one they created.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(scratch::Names(keys_), std::vector<std::string>{"dev-race.key"});
}

TEST_F(FileStoreTest, StoredKeysThatAreRefused) {
  // Any 32 bytes will do, since ValidateKey looks only at the base64 form and the decoded length.
  const std::string good = base::Base64Encode(std::string(32, '\x07'));
  const fs::path path = keys_ / "dev-k.key";
  struct Case {
    std::string content;
    mode_t mode;
    std::string want_error;  // empty: accepted
  };
  // Mode 0400 passes although the error text says "want 0600": the refused modes are those that
  // let group or others read. White space around the key is dropped on loading.
  const std::vector<Case> cases = {
      {good + "\n", 0600, ""},
      {good + "\n", 0400, ""},
      {"  " + good + "\n\n", 0600, ""},
      {good + "\n", 0644, "keystore: key file " + path.string() + " has mode 0644, want 0600"},
      {good + "\n", 0604, "keystore: key file " + path.string() + " has mode 0604, want 0600"},
      {base::Base64Encode(std::string(31, 'x')) + "\n", 0600,
       "keystore: key file " + path.string() + ": stored value decodes to 31 bytes, want 32"},
      {"not*base64\n", 0600,
       "keystore: key file " + path.string() + ": stored value is not valid base64"},
  };
  for (const Case& c : cases) {
    // The mode is traced in decimal, so 0644 shows up as 420.
    SCOPED_TRACE(c.content + " " + std::to_string(c.mode));
    scratch::Put(path, c.content, c.mode);
    auto got = store_.PrivateKey("dev-k");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->key, good);
      EXPECT_FALSE(got->created);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want_error);
      EXPECT_EQ(scratch::Slurp(path), c.content) << "a refused key is never replaced";
    }
  }
}

TEST_F(FileStoreTest, KeyWriteThatFailsLeavesNothingBehind) {
  {
    // The limit is confined to this block because the later call must write a full key file: 32
    // bytes make 44 base64 characters, 45 bytes with the newline.
    scratch::FileSizeLimit limit(10);  // shorter than a key and its newline
    ASSERT_TRUE(limit.ok());
    auto got = store_.PrivateKey("dev-torn");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), StartsWith("keystore: write key file: "));
    EXPECT_THAT(got.error().text(), HasSubstr("file too large"));
  }
  EXPECT_TRUE(scratch::Names(keys_).empty()) << "neither a torn key nor a temporary file";
  auto later = store_.PrivateKey("dev-torn");
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_TRUE(later->created) << "a later call makes the key afresh";
}

TEST_F(FileStoreTest, TokenIsReplacedWholeAndReadBack) {
  auto none = store_.LoadToken("dev-t");
  ASSERT_FALSE(none);
  // The store's prefix is wrapped around the sentinel, so callers match with base::Is and not by
  // text.
  EXPECT_TRUE(base::Is(none.error(), ErrNoToken));
  EXPECT_EQ(none.error().text(), "keystore: no token is stored for this device");
  EXPECT_FALSE(fs::exists(keys_)) << "loading makes no directory";

  ASSERT_TRUE(store_.SaveToken("dev-t", "ghp_first"));
  ASSERT_TRUE(store_.SaveToken("dev-t", "cred \"two\" \\ with inner space"));
  EXPECT_EQ(store_.LoadToken("dev-t").value(), "cred \"two\" \\ with inner space");
  // Quotes and backslashes are stored as they are, with no escaping.
  EXPECT_EQ(scratch::Slurp(keys_ / "dev-t.token"), "cred \"two\" \\ with inner space\n");
  EXPECT_EQ(scratch::ModeOf(keys_ / "dev-t.token"), 0600u);
  EXPECT_EQ(scratch::Names(keys_), std::vector<std::string>{"dev-t.token"});

  // The longest token allowed makes a file of 1025 bytes with its newline, and must still load
  // whole.
  const std::string longest(kMaxSecretBytes, 't');
  ASSERT_TRUE(store_.SaveToken("dev-t", longest));
  EXPECT_EQ(store_.LoadToken("dev-t").value(), longest);
}

TEST_F(FileStoreTest, LongTokenFileIsReadUpToTheCap) {
  // SaveToken would refuse this token, so the file is written directly. Loading cuts it to the
  // first 1024 bytes and reports no error.
  scratch::Put(keys_ / "dev-t.token", std::string(2000, 'z') + "\n");
  EXPECT_EQ(store_.LoadToken("dev-t").value(), std::string(1024, 'z'));

  // Read permission for the group alone is enough for a refusal.
  scratch::Put(keys_ / "dev-t.token", "tok\n", 0640);
  auto loose = store_.LoadToken("dev-t");
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().text(), "keystore: token file " + (keys_ / "dev-t.token").string() +
                                      " has mode 0640, want 0600");
}

TEST_F(FileStoreTest, TokensThatCouldNotComeBackAsSavedAreRefused) {
  // Each token breaks just one rule, so the expected text does not depend on the order of the
  // tests in ValidateToken.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "keystore: token is empty"},
      {"a\nb", "keystore: token carries a line break"},
      {"a\rb", "keystore: token carries a line break"},
      {std::string(kMaxSecretBytes + 1, 'x'),
       "keystore: token is 1025 bytes, longer than the 1024 a store keeps"},
      {" padded", "keystore: token begins or ends with white space"},
      {"padded\t", "keystore: token begins or ends with white space"},
  };
  for (const auto& [token, want] : cases) {
    auto st = store_.SaveToken("dev-t", token);
    ASSERT_FALSE(st) << token;
    EXPECT_EQ(st.error().text(), want);
  }
  EXPECT_FALSE(fs::exists(keys_)) << "nothing was touched";
}

TEST_F(FileStoreTest, BadDeviceIDsAreRefusedBeforeAnyFile) {
  // The explicit length 5 keeps the NUL inside the last id; without it the string would end at
  // "dev", which is a valid id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "keystore: device id is empty"},
      {".", "keystore: device id \".\" is not a bare name"},
      {"..", "keystore: device id \"..\" is not a bare name"},
      {"../dev-x", "keystore: device id \"../dev-x\" is not a bare name"},
      {"a\\b", "keystore: device id \"a\\\\b\" is not a bare name"},
      {"-rf", "keystore: device id \"-rf\" is not a bare name"},
      {std::string("dev\0x", 5), "keystore: device id \"dev\\x00x\" is not a bare name"},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    auto key = store_.PrivateKey(id);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), want);
    EXPECT_EQ(store_.SaveToken(id, "tok").error().text(), want);
    EXPECT_EQ(store_.LoadToken(id).error().text(), want);
    EXPECT_EQ(store_.Forget(id).error().text(), want);
  }
  EXPECT_FALSE(fs::exists(keys_));
  // Joined to keys_, "../dev-x" would name a path one level up, so looking in keys_ alone would
  // not be enough.
  EXPECT_EQ(scratch::Names(tmp_.path()), std::vector<std::string>{}) << "nothing beside it either";
}

TEST_F(FileStoreTest, ForgetRemovesTheDevicesFilesAndLeftovers) {
  EXPECT_TRUE(store_.Forget("dev-f")) << "nothing stored is no error";

  ASSERT_TRUE(store_.PrivateKey("dev-f"));
  ASSERT_TRUE(store_.SaveToken("dev-f", "tok"));
  ASSERT_TRUE(store_.PrivateKey("dev-other"));
  // These stand for temporary files of an interrupted write; Forget has to find them by the start
  // of their names, as the endings vary.
  scratch::Put(keys_ / "dev-f.token.tmp1a2b3c", "half");
  scratch::Put(keys_ / "dev-f.key.tmp4d5e6f", "half");
  // This id begins with "dev-f" too, so matching on the bare id would delete another device's
  // token.
  scratch::Put(keys_ / "dev-ff.token", "someone else's\n");
  ASSERT_TRUE(store_.Forget("dev-f"));
  EXPECT_EQ(scratch::Names(keys_), (std::vector<std::string>{"dev-ff.token", "dev-other.key"}));
  EXPECT_TRUE(base::Is(store_.LoadToken("dev-f").error(), ErrNoToken));
}

}  // namespace
}  // namespace keystore
