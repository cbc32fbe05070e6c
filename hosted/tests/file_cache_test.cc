// The vouched file cache, and the pure rules of the watch: its pauses and
// its socket URLs.
#include "hosted/file_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hosted/client.h"

namespace hosted {
namespace {

using store::Entry;

TEST(FileCache, ServesOnlyTheVersionTheNewestListingVouchedFor) {
  FileCache c;
  c.Remember("devices/a.json", "body-a", "A");
  EXPECT_FALSE(c.Lookup("devices/a.json")) << "held but never vouched";
  c.Vouch("devices", {{"a.json", "devices/a.json", "A"}});
  auto hit = c.Lookup("devices/a.json");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->data, "body-a");
  EXPECT_EQ(hit->sha, "A");

  // The service moved on: a miss until the new version is fetched.
  c.Vouch("/devices/", {{"a.json", "devices/a.json", "B"}});
  EXPECT_FALSE(c.Lookup("devices/a.json"));
  c.Remember("devices/a.json", "body-b", "B");
  ASSERT_TRUE(c.Lookup("devices/a.json"));
  EXPECT_EQ(c.Lookup("devices/a.json")->data, "body-b");

  // A written file waits for a listing to vouch for its new version.
  c.Remember("devices/a.json", "body-c", "C");
  EXPECT_FALSE(c.Lookup("devices/a.json"));
}

TEST(FileCache, AListingDropsWhatItNoLongerNamesInItsDirectoryOnly) {
  FileCache c;
  c.Remember("devices/a.json", "a", "A");
  c.Remember("devices/b.json", "b", "B");
  c.Remember("groups/g.json", "g", "G");
  c.Vouch("devices", {{"a.json", "devices/a.json", "A"}, {"b.json", "devices/b.json", "B"}});
  c.Vouch("groups", {{"g.json", "groups/g.json", "G"}});

  c.Vouch("devices",
          {{"a.json", "devices/a.json", "A"}, {"", "", "X"}, {"c.json", "devices/c.json", ""}});
  EXPECT_TRUE(c.Lookup("devices/a.json"));
  EXPECT_FALSE(c.Lookup("devices/b.json"));
  // Gone from held too: vouching B again does not bring the old body back.
  c.Vouch("devices", {{"a.json", "devices/a.json", "A"}, {"b.json", "devices/b.json", "B"}});
  EXPECT_FALSE(c.Lookup("devices/b.json"));
  EXPECT_TRUE(c.Lookup("groups/g.json")) << "another directory is untouched";
}

TEST(FileCache, EmptyVersionsForgetAndCopies) {
  FileCache c;
  c.Remember("devices/a.json", "a", "");
  c.Vouch("devices", {{"a.json", "devices/a.json", "A"}});
  EXPECT_FALSE(c.Lookup("devices/a.json")) << "an empty version holds nothing";

  c.Remember("devices/a.json", "a", "A");
  auto first = c.Lookup("devices/a.json");
  ASSERT_TRUE(first);
  first->data[0] = 'z';
  EXPECT_EQ(c.Lookup("devices/a.json")->data, "a") << "a hit hands out a copy";

  c.Forget("devices/a.json");
  EXPECT_FALSE(c.Lookup("devices/a.json"));
  c.Remember("devices/a.json", "a", "A");
  EXPECT_FALSE(c.Lookup("devices/a.json")) << "forget drops the vouch as well";
}

std::vector<int> Pauses(std::vector<int> lasted_secs) {
  HostedSettings s;
  base::Duration wait = s.watch_retry_floor;
  std::vector<int> out;
  for (int l : lasted_secs) {
    auto b = NextWatchPause(base::seconds(l), wait, s);
    out.push_back(
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(b.pause).count()));
    wait = b.next_wait;
  }
  return out;
}

TEST(WatchBackoff, ShortConnectionsBackOffAndALongOneStartsAgain) {
  EXPECT_THAT(Pauses({0, 0, 0, 0, 0, 0, 0, 0}), ::testing::ElementsAre(1, 2, 4, 8, 16, 32, 60, 60));
  // 59 s is short: the current wait, which then doubles; 61 s is long: 1 s.
  EXPECT_THAT(Pauses({0, 0, 59, 61, 0}), ::testing::ElementsAre(1, 2, 4, 1, 2));
}

TEST(SocketURL, SchemesPathsAndFragments) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/networks/n/watch"},
      {"https://keeper.example/some/prefix#frag", "wss://keeper.example/v1/networks/n/watch"},
  };
  for (const auto& c : cases) {
    auto got = SocketURLAt(c.base, "/v1/networks/n/watch");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  auto ftp = SocketURLAt("ftp://keeper.example", "/x");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().text(), "unsupported worker URL scheme \"ftp\"");
}

}  // namespace
}  // namespace hosted
