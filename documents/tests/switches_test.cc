// The authority's network switches and the keeper's relay default.
#include "documents/switches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/context.h"
#include "documents/documents.h"
#include "testing/memory_store.h"

namespace documents {

using store::ErrConflict;
using store::ErrNotFound;
using store::KeeperRelayDefaulter;
using store::KeeperRelayDefaultValue;
using store::Store;
using storetest::MemoryStore;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A store that knows the book keeper's relay default, as the hosted one does.
class KeeperStore : public MemoryStore, public KeeperRelayDefaulter {
 public:
  KeeperRelayDefaultValue keeper;
  // Returns whatever the test last put in keeper, so the default can change between two calls on
  // the same store.
  KeeperRelayDefaultValue KeeperRelayDefault() override { return keeper; }
};

Network BaseNetwork() {
  Network n;
  n.schema = 1;
  n.name = "wendle-network";
  n.authority_device = "dev-a";
  n.overlay_cidr = "100.83.0.0/24";
  return n;
}

class SwitchTest : public ::testing::Test {
 protected:
  // Stores a network document with the given settings and returns nothing;
  // the store's calls start from zero.
  void Seed(std::string relay, std::string lan_lane = "", std::string purpose = "") {
    Network n = BaseNetwork();
    n.relay = std::move(relay);
    n.lan_lane = std::move(lan_lane);
    n.purpose = std::move(purpose);
    // Put does not count as a store call or a write, so tests can compare counts after seeding. An
    // empty relay is stored as null and reads back as the text "null", not as empty.
    store_.Put("network.json", *MarshalDocument(n));
  }
  Network Stored() { return *ParseNetwork(store_.Get("network.json")->data); }

  base::Context ctx_;
  KeeperStore store_;
};

TEST_F(SwitchTest, RelaySwitchWritesARecordUnlessTheRecordAlreadySaysSo) {
  struct Case {
    std::string relay;
    bool want;
    bool writes;
  };
  // A write is due when the keeper decides, or when the record reads differently from what is
  // asked. Asking for off over an empty relay writes although it already reads as off, because
  // that turns the keeper's choice into a record. 5 is already a record that reads as off, so
  // asking for off leaves it in place.
  const Case cases[] = {
      {"", false, true},  // following the keeper: always becomes a record
      {"", true, true},
      {R"({"enabled":true,"from":"keeper"})", true, true},
      {R"({"enabled":true})", true, false},
      {R"({"enabled":true})", false, true},
      {R"({"enabled":false})", false, false},
      {"5", false, false},  // a record that reads as off
      {"5", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay + (c.want ? " -> on" : " -> off"));
    Seed(c.relay);
    // The rows share one store whose write count keeps growing, so each row compares against the
    // count taken just before its switch.
    size_t writes_before = store_.Writes().size();
    auto n = SetNetworkRelay(ctx_, store_, c.want);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(store_.Writes().size() - writes_before, c.writes ? 1u : 0u);
    EXPECT_EQ(n->RelayEnabled(), c.want);
    EXPECT_FALSE(n->RelayFollowsKeeper());
    EXPECT_EQ(*n, Stored());
    if (c.writes) {
      // The new record replaces the whole setting. In the third row this removes "from":"keeper",
      // which would otherwise leave the choice with the keeper.
      EXPECT_EQ(n->relay, c.want ? R"({"enabled":true})" : R"({"enabled":false})");
      EXPECT_EQ(store_.Writes().back().message, "coravel: update network.json");
    }
  }
}

TEST_F(SwitchTest, RelayRecordIsWrittenIndentedWithTheDocument) {
  Seed("");
  ASSERT_TRUE(SetNetworkRelay(ctx_, store_, false));
  EXPECT_THAT(store_.Get("network.json")->data,
              HasSubstr("\"overlay_cidr\": \"100.83.0.0/24\",\n"
                        "  \"relay\": {\n    \"enabled\": false\n  }\n}\n"));
}

TEST_F(SwitchTest, LANLaneSwitchWritesOnlyAChange) {
  struct Case {
    std::string lan_lane;
    bool want;
    bool writes;
  };
  // A write depends on the reading, not the text. {"enabled":"no"} reads as on, so asking for on
  // leaves that text stored, while 3 also reads as on and is replaced when off is asked.
  const Case cases[] = {
      {"", true, false},
      {"", false, true},
      {"{}", false, true},
      {R"({"enabled":false})", false, false},
      {R"({"enabled":false})", true, true},
      {R"({"enabled":"no"})", true, false},  // not the setting's shape: on
      {"3", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lan_lane + (c.want ? " -> on" : " -> off"));
    Seed("", c.lan_lane);
    size_t writes_before = store_.Writes().size();
    auto n = SetNetworkLANLane(ctx_, store_, c.want);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(store_.Writes().size() - writes_before, c.writes ? 1u : 0u);
    EXPECT_EQ(n->LANLaneEnabled(), c.want);
    EXPECT_EQ(*n, Stored());
    if (c.writes) {
      EXPECT_EQ(n->lan_lane, c.want ? R"({"enabled":true})" : R"({"enabled":false})");
    }
  }
}

TEST_F(SwitchTest, PurposeSwitchRefusesOtherWordsBeforeAnyStoreCall) {
  Seed("");
  // The match is exact: case, the hyphen and leading spaces count. The check runs before the read,
  // so the call count stays zero. The empty string is accepted elsewhere as the way to remove the
  // purpose.
  for (std::string_view bad : {"home", "Place", "always on", " place"}) {
    auto n = SetNetworkPurpose(ctx_, store_, bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().text(), "set the network's purpose: \"" + std::string(bad) +
                                    "\" is not \"place\" or \"always-on\"");
  }
  EXPECT_EQ(store_.CallCount(), 0u);
}

TEST_F(SwitchTest, PurposeSwitchWritesNothingWhenUnchangedAndRemovesTheKeyForNone) {
  Seed("", "", "place");
  auto same = SetNetworkPurpose(ctx_, store_, "place");
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->purpose, "place");
  EXPECT_TRUE(store_.Writes().empty());

  auto changed = SetNetworkPurpose(ctx_, store_, "always-on");
  ASSERT_TRUE(changed);
  EXPECT_EQ(Stored().purpose, "always-on");

  auto none = SetNetworkPurpose(ctx_, store_, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->purpose, "");
  EXPECT_THAT(store_.Get("network.json")->data, Not(HasSubstr("purpose")));
  EXPECT_EQ(store_.Writes().size(), 2u);
}

TEST_F(SwitchTest, AConcurrentWriteSurfacesAsTheConflictAndIsNotRetried) {
  // Another device rewrites the document between each switch's read and its
  // write.
  for (auto run :
       {+[](const base::Context& c, Store& s) { return SetNetworkRelay(c, s, true); },
        +[](const base::Context& c, Store& s) { return SetNetworkLANLane(c, s, false); },
        +[](const base::Context& c, Store& s) { return SetNetworkPurpose(c, s, "place"); }}) {
    // Each switch asks for something the seeded document does not say, so each one gets as far as
    // its write.
    Seed("");
    auto calls_before = store_.CallCount();
    // A switch reads as its first call and writes as its second, so index calls_before + 2 is the
    // write. The hook runs before the store compares versions, so its Put makes the version the
    // switch read stale. The empty error it returns lets the call go on and meet the conflict by
    // itself. Each round sets a new hook with its own calls_before.
    store_.SetHook([this, calls_before](const MemoryStore::Call& call) {
      if (call.op == MemoryStore::Op::kPutFile && call.index == calls_before + 2) {
        Network other = BaseNetwork();
        other.name = "renamed elsewhere";
        store_.Put("network.json", *MarshalDocument(other));
      }
      return base::Error();
    });
    auto n = run(ctx_, store_);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), ErrConflict)) << n.error().text();
    EXPECT_EQ(store_.CallCount() - calls_before, 2u) << "one read, one write, no retry";
    EXPECT_EQ(Stored().name, "renamed elsewhere");
  }
}

TEST_F(SwitchTest, SwitchesPassAMissingNetworkThrough) {
  auto n = SetNetworkLANLane(ctx_, store_, false);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrNotFound));
  EXPECT_TRUE(store_.Writes().empty());
}

TEST(KeeperRelayOwed, OwesARecordOnlyWhenTheKeeperDecidesAndDisagrees) {
  struct Case {
    std::string relay;
    KeeperRelayDefaultValue keeper;
    std::optional<std::string> owed;
  };
  const std::string keeper_on(kKeeperRelayRecord);
  // The answer takes three forms: no value means nothing to write, an empty string means set the
  // relay back to null, and text is the record to store. With keeper_on stored and the keeper
  // known to be off, the empty string is owed; an empty relay with the keeper off already agrees,
  // so nothing is.
  const Case cases[] = {
      {"", {true, true}, keeper_on},
      {"null", {true, true}, keeper_on},
      {"", {false, true}, std::nullopt},
      {"", {true, false}, std::nullopt},  // default not known yet
      {keeper_on, {false, true}, ""},     // written as null
      {keeper_on, {true, true}, std::nullopt},
      {R"({"enabled":false,"from":"keeper"})", {true, true}, keeper_on},
      {R"({"enabled":false})", {true, true}, std::nullopt},  // a record wins
      {R"({"enabled":true})", {false, true}, std::nullopt},
  };
  for (const Case& c : cases) {
    Network n = BaseNetwork();
    n.relay = c.relay;
    KeeperStore store;
    store.keeper = c.keeper;
    EXPECT_EQ(KeeperRelayOwed(n, store), c.owed)
        << c.relay << " keeper on=" << c.keeper.on << " known=" << c.keeper.known;
  }

  // A store that is not a KeeperRelayDefaulter has no default to compare with, so nothing is owed
  // even though the relay is unset.
  MemoryStore plain;  // offers no keeper default
  EXPECT_EQ(KeeperRelayOwed(BaseNetwork(), plain), std::nullopt);
}

TEST_F(SwitchTest, SettleWritesTheOwedRecordAndOtherwiseReturnsTheDocumentAsRead) {
  Seed("");
  store_.keeper = {true, true};
  auto settled = SettleRelayDefault(ctx_, store_);
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_TRUE(settled->written);
  EXPECT_EQ(settled->network.relay, kKeeperRelayRecord);
  EXPECT_EQ(Stored(), settled->network);
  EXPECT_TRUE(Stored().RelayFollowsKeeper());
  EXPECT_THAT(store_.Get("network.json")->data,
              HasSubstr("  \"relay\": {\n    \"enabled\": true,\n    \"from\": \"keeper\"\n  }\n"));

  auto again = SettleRelayDefault(ctx_, store_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->written);
  EXPECT_EQ(store_.Writes().size(), 1u);

  store_.keeper = {false, true};
  auto off = SettleRelayDefault(ctx_, store_);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->written);
  // The returned network holds empty text, whereas reading the document again would give "null",
  // so the stored text is checked directly and not through Stored().
  EXPECT_EQ(off->network.relay, "");
  EXPECT_THAT(store_.Get("network.json")->data, HasSubstr("\"relay\": null"));
}

TEST_F(SwitchTest, SettleReportsReadAndWriteFailures) {
  store_.keeper = {true, true};
  auto missing = SettleRelayDefault(ctx_, store_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  Seed("");
  // Settling reads first and writes second, so the failure is set on the second call from now. The
  // keeper being on over a null relay is what makes that write due; without it the call would not
  // happen.
  store_.FailCall(store_.CallCount() + 2, ErrConflict);
  auto lost = SettleRelayDefault(ctx_, store_);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrConflict));
  EXPECT_EQ(Stored().relay, "null");
}

}  // namespace
}  // namespace documents
