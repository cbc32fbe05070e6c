// "network.json": its stored layout, its readings of the relay and LAN-lane
// settings, its refusals, and its reads and writes through a store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "documents/documents.h"
#include "testing/memory_store.h"

namespace documents {

using store::ErrConflict;
using store::ErrNotFound;
using storetest::MemoryStore;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The day counts from the system clock's epoch in UTC, so At(2026y / 1 / 2, 3h + 4min + 5s +
// 500ms) is 03:04:05.5Z on that day.
base::WallTime At(std::chrono::sys_days day, base::Duration since_midnight) {
  return base::WallTime(day.time_since_epoch() + since_midnight);
}

// Must change together with kFullNetworkDocument, which shows the same values. The relay and
// LAN-lane texts are compact because ParseNetwork hands settings back in that form; with spaces in
// them the round-trip comparison would fail.
Network FullNetwork() {
  Network n;
  n.schema = 1;
  n.name = "wendle-network";
  n.created_at = At(2026y / 1 / 2, 3h + 4min + 5s + 123456789ns);
  n.authority_device = "dev-0123456789ab";
  n.overlay_cidr = "100.83.0.0/24";
  n.dns_label = "north";
  n.link = "https://north.example.test:3738/";
  n.purpose = "place";
  n.relay = R"({"enabled":true,"from":"keeper"})";
  n.lan_lane = R"({"enabled":false})";
  return n;
}

// The exact bytes expected from MarshalDocument, compared as a whole, so key order, the two-space
// indent and the one newline after the closing brace all count. The settings are compact in the
// struct and come out re-indented here.
constexpr std::string_view kFullNetworkDocument = R"json({
  "schema": 1,
  "name": "wendle-network",
  "created_at": "2026-01-02T03:04:05.123456789Z",
  "authority_device": "dev-0123456789ab",
  "overlay_cidr": "100.83.0.0/24",
  "dns_label": "north",
  "link": "https://north.example.test:3738/",
  "purpose": "place",
  "relay": {
    "enabled": true,
    "from": "keeper"
  },
  "lan_lane": {
    "enabled": false
  }
}
)json";

// A network as enrolment founds it: no label, link, purpose or LAN lane.
constexpr std::string_view kFoundedNetworkDocument = R"json({
  "schema": 1,
  "name": "wendle-network",
  "created_at": "2026-01-02T03:04:05.5Z",
  "authority_device": "dev-0123456789ab",
  "overlay_cidr": "100.83.0.0/24",
  "relay": null
}
)json";

TEST(NetworkDocument, WritesEveryFieldInOrderIndentedWithOneNewline) {
  auto doc = MarshalDocument(FullNetwork());
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(*doc, kFullNetworkDocument);

  // The label, link, purpose and LAN lane stay empty, which drops their keys from the text, while
  // an empty relay is still written as null. The 500ms come out as .5, with the trailing zeros
  // cut.
  Network founded;
  founded.schema = 1;
  founded.name = "wendle-network";
  founded.created_at = At(2026y / 1 / 2, 3h + 4min + 5s + 500ms);
  founded.authority_device = "dev-0123456789ab";
  founded.overlay_cidr = "100.83.0.0/24";
  doc = MarshalDocument(founded);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(*doc, kFoundedNetworkDocument);

  auto compact = FullNetwork().MarshalJSON();
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact,
            R"({"schema":1,"name":"wendle-network","created_at":"2026-01-02T03:04:05.123456789Z",)"
            R"("authority_device":"dev-0123456789ab","overlay_cidr":"100.83.0.0/24",)"
            R"("dns_label":"north","link":"https://north.example.test:3738/","purpose":"place",)"
            R"("relay":{"enabled":true,"from":"keeper"},"lan_lane":{"enabled":false}})");
}

TEST(NetworkDocument, EveryFieldSurvivesARoundTrip) {
  Network n = FullNetwork();
  auto parsed = ParseNetwork(*MarshalDocument(n));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, n);

  // Starting from the text as well catches a change in layout or key order that comparing structs
  // would miss.
  auto again = ParseNetwork(kFullNetworkDocument);
  ASSERT_TRUE(again);
  EXPECT_EQ(*MarshalDocument(*again), kFullNetworkDocument);
}

TEST(NetworkDocument, DropsUnknownKeysButKeepsWhatTheSettingsHold) {
  // A newer writer's key at the top is not carried; everything inside
  // "relay" and "lan_lane" is, in its own order.
  constexpr std::string_view kStored = R"({
    "schema": 1, "name": "n", "created_at": "2026-01-02T03:04:05Z",
    "authority_device": "dev-a", "overlay_cidr": "100.83.0.0/24",
    "future_top_key": {"x": 1},
    "relay": {"note": "kept", "enabled": true, "window": [1, 2]},
    "lan_lane": {"enabled": true, "prefer": "wired"}
  })";
  auto n = ParseNetwork(kStored);
  ASSERT_TRUE(n) << n.error().text();
  // Parsing strips the whitespace between tokens but keeps the order of the keys, and keeps ones
  // such as note and window.
  EXPECT_EQ(n->relay, R"({"note":"kept","enabled":true,"window":[1,2]})");
  EXPECT_EQ(n->lan_lane, R"({"enabled":true,"prefer":"wired"})");
  EXPECT_TRUE(n->RelayEnabled());
  EXPECT_FALSE(n->RelayFollowsKeeper());

  auto doc = MarshalDocument(*n);
  ASSERT_TRUE(doc);
  EXPECT_THAT(*doc, Not(HasSubstr("future_top_key")));
  // The kept value is indented afresh from its place in the document, so the elements of the array
  // inside relay stand six spaces in.
  EXPECT_THAT(*doc, HasSubstr("  \"relay\": {\n    \"note\": \"kept\",\n    \"enabled\": true,\n"
                              "    \"window\": [\n      1,\n      2\n    ]\n  },\n"));
  EXPECT_THAT(*doc, HasSubstr("\"prefer\": \"wired\""));
}

TEST(NetworkDocument, AbsentAndNullRelayBothFollowTheKeeperAndAreWrittenAsNull) {
  constexpr std::string_view kHead =
      R"({"schema":1,"name":"n","created_at":"2026-01-02T03:04:05Z","authority_device":"d",)"
      R"("overlay_cidr":"100.83.0.0/24")";
  for (std::string_view tail : {"}", R"(,"relay":null})"}) {
    std::string text = std::string(kHead) + std::string(tail);
    auto n = ParseNetwork(text);
    ASSERT_TRUE(n) << text;
    EXPECT_FALSE(n->RelayEnabled()) << text;
    EXPECT_TRUE(n->RelayFollowsKeeper()) << text;
    EXPECT_EQ(n->RelaySource(), "keeper") << text;
    auto doc = MarshalDocument(*n);
    ASSERT_TRUE(doc);
    // With no LAN lane set, relay is the last key, so null is followed by the closing brace and
    // not by a comma.
    EXPECT_THAT(*doc, HasSubstr("\n  \"relay\": null\n}\n")) << text;
  }
}

TEST(NetworkDocument, ReadsTheRelaySetting) {
  struct Case {
    std::string raw;
    bool enabled;
    bool follows_keeper;
  };
  // Each row gives the raw text and two separate readings. Empty text and null, even with
  // whitespace around it, mean the keeper decides. A wrong type in one key leaves the other
  // readable: {"enabled":true,"from":7} is on and a record. A number, an array or broken text
  // reads as off and a record, not as following the keeper.
  const Case cases[] = {
      {"", false, true},
      {"null", false, true},
      {"  null\n", false, true},
      {R"({"enabled":true})", true, false},
      {R"({"enabled":false})", false, false},
      {R"({"enabled":true,"from":"keeper"})", true, true},
      {R"({"enabled":false,"from":"keeper"})", false, true},
      {R"({"from":"keeper"})", false, true},
      {R"({"enabled":true,"from":"person"})", true, false},
      {"5", false, false},                            // a number: off, and a record
      {R"({"enabled":"yes"})", false, false},         // enabled of the wrong type: off
      {R"({"enabled":true,"from":7})", true, false},  // from of the wrong type: a record
      {"[true]", false, false},
      {"{not json", false, false},
  };
  for (const Case& c : cases) {
    Network n;
    // The field is set directly, since text such as {not json could not arrive through
    // ParseNetwork.
    n.relay = c.raw;
    EXPECT_EQ(n.RelayEnabled(), c.enabled) << c.raw;
    EXPECT_EQ(n.RelayFollowsKeeper(), c.follows_keeper) << c.raw;
    EXPECT_EQ(n.RelaySource(), c.follows_keeper ? "keeper" : "record") << c.raw;
  }
}

TEST(NetworkDocument, ReadsTheLANLaneAsOnUnlessItSaysEnabledFalse) {
  struct Case {
    std::string raw;
    bool enabled;
  };
  // The default is the reverse of the relay's: text that is empty, malformed or of the wrong type
  // leaves the lane on. Just the two rows holding the boolean false turn it off.
  const Case cases[] = {
      {"", true},
      {"{}", true},
      {R"({"enabled":null})", true},
      {"null", true},
      {R"({"enabled":true})", true},
      {R"({"enabled":false})", false},
      {R"({"enabled":false,"prefer":"wired"})", false},
      {R"({"enabled":"no"})", true},  // does not decode as the setting: on
      {"{not json", true},
      {"3", true},
  };
  for (const Case& c : cases) {
    Network n;
    n.lan_lane = c.raw;
    EXPECT_EQ(n.LANLaneEnabled(), c.enabled) << c.raw;
  }
}

TEST(NetworkDocument, RefusesWhatItCannotRead) {
  struct Case {
    std::string text;
    std::string error;  // whole text, or its beginning when it ends in "..."
  };
  // A missing schema key reads as 0, and so does a whole document of null, so both fail the schema
  // check and not the parse. The last row pads a 12-byte object with 262144 - 11 spaces, which
  // makes 262145 bytes, one over the limit. Trailing spaces are valid JSON, so the size alone
  // causes the refusal.
  const Case cases[] = {
      {R"({"name":"n"})", "network schema 0 not supported"},
      {R"({"schema":2,"name":"n"})", "network schema 2 not supported"},
      {R"({"schema":-1})", "network schema -1 not supported"},
      {"null", "network schema 0 not supported"},
      {"", "parse network.json: ..."},
      {"{\"schema\":1,", "parse network.json: ..."},
      {R"({"schema":1} trailing)", "parse network.json: ..."},
      {"[]", "parse network.json: want an object, have an array"},
      {R"({"schema":"1"})", "parse network.json: key \"schema\": want an integer, have a string"},
      {R"({"schema":1.5})",
       "parse network.json: key \"schema\": want an integer, have a number with a fraction"},
      {R"({"schema":1,"name":7})",
       "parse network.json: key \"name\": want a string, have a number"},
      {R"({"schema":1,"created_at":"yesterday"})", "parse network.json: key \"created_at\": ..."},
      {R"({"schema":1,"created_at":20260102})",
       "parse network.json: key \"created_at\": want an RFC 3339 time, have a number"},
      {R"({"schema":1})" + std::string(kMaxDocumentBytes - 11, ' '),
       "parse network.json: the document is 262145 bytes, over the limit of 262144"},
  };
  for (const Case& c : cases) {
    auto n = ParseNetwork(c.text);
    ASSERT_FALSE(n) << c.text;
    // For a row ending in "..." the three dots are cut off and the rest is compared as a prefix,
    // leaving the parser's detail open. Other rows must match in full.
    if (c.error.ends_with("...")) {
      EXPECT_THAT(n.error().text(), StartsWith(c.error.substr(0, c.error.size() - 3))) << c.text;
    } else {
      EXPECT_EQ(n.error().text(), c.error) << c.text;
    }
  }
}

TEST(NetworkDocument, RefusesDeepNestingWithoutRecursingIntoIt) {
  // As deep as fits under the size limit.
  std::string deep =
      R"({"schema":1,"relay":)" + std::string(120000, '[') + std::string(120000, ']') + "}";
  // The text is 20 + 240000 + 1 = 240021 bytes, under the limit of 262144, so the size check lets
  // it through and the depth limit has to refuse it. A parser that recursed for each bracket would
  // need 120000 nested calls and could exhaust the stack.
  auto n = ParseNetwork(deep);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().text(), HasSubstr("nested deeper than"));
}

TEST(NetworkDocument, TimesKeepTheirInstantAndTheZeroTimeItsText) {
  constexpr std::string_view kText = R"({"schema":1,"created_at":"2026-01-02T05:04:05.25+02:00"})";
  auto n = ParseNetwork(kText);
  ASSERT_TRUE(n) << n.error().text();
  // Taking the +02:00 offset from 05:04:05.25 gives 03:04:05.25 UTC. The instant is kept but the
  // offset is not: the time is written back with Z.
  EXPECT_EQ(n->created_at, At(2026y / 1 / 2, 3h + 4min + 5s + 250ms));
  EXPECT_THAT(*MarshalDocument(*n), HasSubstr("\"created_at\": \"2026-01-02T03:04:05.25Z\""));

  // A created_at left at its default is written as the first moment of year 1, and that text reads
  // back as the default value, so an unset time survives a round trip.
  Network zero;
  zero.schema = 1;
  auto doc = MarshalDocument(zero);
  ASSERT_TRUE(doc);
  EXPECT_THAT(*doc, HasSubstr("\"created_at\": \"0001-01-01T00:00:00Z\""));
  auto back = ParseNetwork(*doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->created_at, base::WallTime{});
}

class NetworkStoreTest : public ::testing::Test {
 protected:
  base::Context ctx_;
  MemoryStore store_;
};

TEST_F(NetworkStoreTest, WritesCreateThenUpdateAndReadsBack) {
  Network n = FullNetwork();
  // An empty version asks for a create. The version returned by one write is what the next one
  // must pass to update the same document.
  auto v1 = WriteNetwork(ctx_, store_, "", n);
  ASSERT_TRUE(v1) << v1.error().text();
  n.name = "renamed";
  auto v2 = WriteNetwork(ctx_, store_, *v1, n);
  ASSERT_TRUE(v2) << v2.error().text();

  auto writes = store_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].path, "network.json");
  EXPECT_EQ(writes[0].message, "coravel: create network.json");
  EXPECT_EQ(writes[1].message, "coravel: update network.json");
  EXPECT_EQ(writes[1].version, *v1);

  auto read = ReadNetwork(ctx_, store_);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->doc, n);
  EXPECT_EQ(read->version, *v2);
  EXPECT_EQ(store_.Get("network.json")->data, *MarshalDocument(n));
}

TEST_F(NetworkStoreTest, PassesTheStoresErrorsThroughUnchanged) {
  auto missing = ReadNetwork(ctx_, store_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().text(), "memory store: GET network.json: not found");

  // Put returns the version it stored, so v1 is out of date after the second Put, and a write
  // based on it must conflict and not replace the other writer's text.
  std::string v1 = store_.Put("network.json", kFoundedNetworkDocument);
  store_.Put("network.json", kFullNetworkDocument);  // another writer got in between
  auto stale = WriteNetwork(ctx_, store_, v1, FullNetwork());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrConflict));
  EXPECT_EQ(stale.error().text(), "memory store: PUT network.json: conflict");

  // An empty version means the document must not exist yet, so a create over a stored one
  // conflicts too.
  auto exists = WriteNetwork(ctx_, store_, "", FullNetwork());
  ASSERT_FALSE(exists);
  EXPECT_TRUE(base::Is(exists.error(), ErrConflict));
}

TEST_F(NetworkStoreTest, ReadRefusesAStoredDocumentOfAnotherSchema) {
  // ReadNetwork reports the same message as ParseNetwork, with no prefix of its own.
  store_.Put("network.json", R"({"schema":2})");
  auto read = ReadNetwork(ctx_, store_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "network schema 2 not supported");
}

TEST_F(NetworkStoreTest, ASettingThatIsNotJSONFailsToEncodeBeforeAnyWrite) {
  Network n = FullNetwork();
  // The setting is cut off after the colon. The document is encoded before the store is touched,
  // so a bad setting leaves the stored state as it was; the count of zero calls below proves that
  // order.
  n.relay = "{\"enabled\":";
  auto w = WriteNetwork(ctx_, store_, "", n);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().text(),
              StartsWith("encode network.json: \"relay\" holds text that is not JSON: "));
  EXPECT_EQ(store_.CallCount(), 0u);
}

}  // namespace
}  // namespace documents
