// The pair's checks, the renewal rule, the store's writes and the holder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "httpsname/holder.h"
#include "httpsname/pair.h"
#include "httpsname/store.h"
#include "testing/scratch_dir.h"
#include "testing/test_certs.h"

namespace httpsname {
namespace {

using certtest::MadeCert;
using certtest::MakeCert;
using std::chrono::hours;

constexpr auto kDay = hours(24);
// A fixed day works because needsIssue takes the current time as an argument.
const base::WallTime kDay0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

// A failed read gives an empty string, so a missing file shows up as a mismatch against the
// expected text.
std::string Read(const std::filesystem::path& p) {
  auto r = base::ReadFileCapped(p, 1 << 20);
  return r ? *r : "";
}

// The life is 90 days, so the last third starts at day 60: day 59 needs nothing and day 61 needs a
// new certificate. The remaining rows stay at day 1, so there only the name or the missing leaf
// can decide.
TEST(Renewal, LastThirdOfTheLifeAndTheName) {
  auto made = MakeCert({{"n1.links.example", "*.w.example"}, {}, kDay0, kDay0 + 90 * kDay});
  auto pair = parsePair(made.cert_pem, made.key_pem);
  ASSERT_TRUE(pair) << pair.error().text();
  // Borrowed from pair, which has to stay alive while the cases use it.
  const Leaf* leaf = pair->leaf.get();
  EXPECT_EQ(leaf->not_before, kDay0);
  EXPECT_EQ(leaf->not_after, kDay0 + 90 * kDay);

  struct Case {
    const Leaf* leaf;
    std::string name;
    base::WallTime now;
    bool want;
  } cases[] = {
      {leaf, "n1.links.example", kDay0 + 59 * kDay, false},
      {leaf, "n1.links.example", kDay0 + 61 * kDay, true},
      {leaf, "N1.Links.Example", kDay0 + kDay, false},  // host names ignore case
      {leaf, "a.w.example", kDay0 + kDay, false},
      {leaf, "a.b.w.example", kDay0 + kDay, true},  // a wildcard covers one label
      {leaf, "n2.links.example", kDay0 + kDay, true},
      {nullptr, "n1.links.example", kDay0 + kDay, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needsIssue(c.leaf, c.name, c.now), c.want) << c.name;
  }
  // The message lists every name of the certificate, not just the first.
  EXPECT_EQ(leaf->VerifyHostname("n2.links.example").error().text(),
            "x509: certificate is valid for n1.links.example, *.w.example, not n2.links.example");
}

// Both certificates carry the same name, so only the key can be the reason for the refusal.
TEST(Pair, RefusesAKeyOfAnotherCertificate) {
  auto a = MakeCert({"n1.links.example"});
  auto b = MakeCert({"n1.links.example"});
  auto mixed = parsePair(a.cert_pem, b.key_pem);
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(mixed.error().text().starts_with("httpsname: not a certificate over its key: "))
      << mixed.error().text();
  // A PEM private key has PRIVATE in its header line, so finding that word would mean the error
  // quotes key material.
  EXPECT_EQ(mixed.error().text().find("PRIVATE"), std::string::npos);
}

TEST(Store, WriteFileReplacesByRenameWithItsMode) {
  scratch::Dir dir("httpsname");
  const auto path = dir.path() / "account.key";
  ASSERT_TRUE(writeFile(path, "one"));
  // The second write has to replace an existing file, while the first one creates it.
  ASSERT_TRUE(writeFile(path, "two"));
  EXPECT_EQ(Read(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "account.key.tmp"));

  // A directory in the way: the rename fails and the temporary file goes.
  std::filesystem::create_directories(dir.path() / "cert.pem" / "x");
  // The temporary file is written without trouble, and only then does rename refuse to put a
  // regular file over a directory. This reaches the cleanup in RenameTemp.
  auto st2 = writeFile(dir.path() / "cert.pem", "data");
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().text().starts_with("httpsname: write cert.pem: rename "))
      << st2.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cert.pem.tmp"));
}

TEST(Holder, RefusesBadSettings) {
  scratch::Dir dir("httpsname");
  EXPECT_EQ(NewHolder("", "n").error().text(), "httpsname: no store directory");
  EXPECT_EQ(NewHolder(dir.path(), "").error().text(),
            "httpsname: no name to hold a certificate for");
  // A regular file used as a parent makes directory creation fail whatever rights the test runs
  // with.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_TRUE(NewHolder(dir.path() / "file" / "sub", "n")
                  .error()
                  .text()
                  .starts_with("httpsname: create the store: "));
}

TEST(Holder, AdoptChecksStoresAndSurvivesARestart) {
  scratch::Dir dir("httpsname");
  const std::string name = "n1.links.example";
  auto h = NewHolder(dir.path() / "httpsname", name);
  ASSERT_TRUE(h);
  EXPECT_FALSE((*h)->Ready());
  EXPECT_EQ((*h)->NotAfter(), base::kZeroTime);
  // A holder without a certificate counts as stale, so its owner knows to ask for one.
  EXPECT_TRUE((*h)->Stale(std::chrono::system_clock::now()));

  auto good = MakeCert({name});
  auto other = MakeCert({"n2.links.example"});
  // Each row passes the check that stopped an earlier one or fails at a different one: a name that
  // differs only in case, a key from another certificate, and a sound pair made for another name.
  // The material's name is compared exactly, although host names in a certificate ignore case.
  struct Case {
    Material m;
    std::string want_prefix;
  } refused[] = {
      {{"N1.links.example", good.cert_pem, good.key_pem},
       R"(httpsname: material is for "N1.links.example", this device serves "n1.links.example")"},
      {{name, good.cert_pem, other.key_pem}, "httpsname: not a certificate over its key: "},
      {{name, other.cert_pem, other.key_pem},
       "httpsname: material's certificate is not for n1.links.example: x509: certificate is "
       "valid for n2.links.example, not n1.links.example"},
  };
  for (const auto& c : refused) {
    auto st = (*h)->Adopt(c.m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix)) << st.error().text();
  }
  // A refusal must leave no trace, neither in memory nor on disk.
  EXPECT_FALSE((*h)->Ready());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "httpsname" / "cert.pem"));

  ASSERT_TRUE((*h)->Adopt({name, good.cert_pem, good.key_pem}));
  EXPECT_TRUE((*h)->Ready());
  // MakeCert gives 90 days from an hour ago, so the certificate is far from its last third.
  EXPECT_FALSE((*h)->Stale(std::chrono::system_clock::now()));
  EXPECT_EQ(Read(dir.path() / "httpsname" / "cert.pem"), good.cert_pem);
  EXPECT_EQ(Read(dir.path() / "httpsname" / "key.pem"), good.key_pem);

  // A second holder on the same directory plays the restart: what it knows can only come from the
  // files.
  auto again = NewHolder(dir.path() / "httpsname", name);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Ready());
  EXPECT_EQ((*again)->NotAfter(), (*h)->NotAfter());
  // The same store for another name: not held.
  EXPECT_FALSE((*NewHolder(dir.path() / "httpsname", "n2.links.example"))->Ready());
}

TEST(Holder, StartsEmptyOnABrokenStore) {
  const std::string name = "n1.links.example";
  auto a = MakeCert({name});
  auto b = MakeCert({name});
  struct Case {
    const char* what;
    // nullopt means that the file is not written at all.
    std::optional<std::string> cert, key;
  } cases[] = {
      {"cert.pem without key.pem", a.cert_pem, std::nullopt},
      {"a key of another certificate", a.cert_pem, b.key_pem},
      {"garbage", std::string("junk"), std::string("junk")},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one case's files from reaching the next.
    scratch::Dir dir("httpsname");
    if (c.cert) std::ofstream(dir.path() / "cert.pem") << *c.cert;
    if (c.key) std::ofstream(dir.path() / "key.pem") << *c.key;
    // This has to be an error. An empty store would give a successful result holding an empty
    // optional, which tests true here.
    EXPECT_FALSE(loadPair(dir.path())) << c.what;
    auto h = NewHolder(dir.path(), name);
    // The same error does not stop NewHolder, which starts without a certificate instead.
    ASSERT_TRUE(h) << c.what;
    EXPECT_FALSE((*h)->Ready()) << c.what;
  }
}

// Readers of the store never see a certificate beside another key while
// the pair is replaced.
TEST(Holder, ReadersNeverSeeAMixedPair) {
  scratch::Dir dir("httpsname");
  const std::string name = "n1.links.example";
  // Same name, different keys: parsePair can tell a mixed pair only by the key.
  MadeCert certs[] = {MakeCert({name}), MakeCert({name})};
  auto h = NewHolder(dir.path(), name);
  ASSERT_TRUE(h);
  // Stored before the reader starts, so from then on a missing pair counts as a failure too.
  ASSERT_TRUE((*h)->Adopt({name, certs[0].cert_pem, certs[0].key_pem}));

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto p = readPair(dir.path());
      // A read error, an absent pair and a pair that does not match all count as mixed.
      if (!p || !*p || !parsePair((*p)->cert_pem, (*p)->key_pem)) ++mixed;
      ++reads;
    }
  });
  // The index alternates 0, 1, 0, 1, so after the first round, which stores the held pair again,
  // each adoption changes both files.
  for (int i = 0; i < 40; ++i) {
    const auto& c = certs[i % 2];
    ASSERT_TRUE((*h)->Adopt({name, c.cert_pem, c.key_pem}));
  }
  stop = true;
  reader.join();
  // Without at least one read, a count of zero mixed pairs would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace httpsname
