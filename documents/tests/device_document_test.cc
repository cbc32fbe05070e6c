// "devices/<id>.json": the id rule, the stored layout, decoding refusals,
// and reads, writes and listings through a store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "documents/document_json.h"
#include "documents/documents.h"
#include "documents/json_codec.h"
#include "testing/memory_store.h"

namespace documents {

using store::ErrNotFound;
using storetest::MemoryStore;

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Checks the device document's codec and store functions against fixed fixtures. FullDevice and
// EnrolledMember pair with the two document texts below, so a change of field or layout must be
// made on both sides. The faster typed reader and writer are held to the results of the JSON tree,
// which serves as the reference. The store tests run on a MemoryStore, whose recorded writes, call
// count and planned failures show what reached the store and what came back.
base::WallTime At(std::chrono::sys_days day, base::Duration since_midnight) {
  return base::WallTime(day.time_since_epoch() + since_midnight);
}

// Gives a non-empty value to each key in kFullDeviceDocument, so a field lost in writing or
// reading shows up as a difference.
Device FullDevice() {
  Device d;
  d.device_id = "dev-0123456789ab";
  d.name = "Studio Mac";
  d.platform = "darwin";
  d.wg_public_key = "mF2Xl9ZQ0P9wq3Oq2XfQFJ6bI1eT8k3vY7d0N1aB2cE=";
  d.overlay_ip = "100.83.0.1";
  d.role = "authority";
  d.added_at = At(2026y / 1 / 2, 3h + 4min + 5s);
  d.revoked = true;
  d.backend_port = 8080;
  d.front_door_port = 3737;
  d.keeper_port = 8787;
  d.keeper_url = "https://keeper.example.test";
  d.ingress_ports = {22, 5432};
  d.lan_door_port = 41641;
  d.daemon_build = "dovand 0.1 (abc123)";
  d.endpoints.lan = {"192.168.1.20:51820", "[fd00::20]:51820"};
  d.endpoints.observed = {"203.0.113.7:51820"};
  // The single nanosecond makes the time print with nine decimals, 03:05:00.000000001Z, while
  // whole seconds such as added_at print with none.
  d.endpoints.updated_at = At(2026y / 1 / 2, 3h + 5min + 0s + 1ns);
  d.last_seen = At(2026y / 1 / 2, 3h + 6min);
  // The field's stored key is spelled "signin_receipt", without the first underscore.
  d.sign_in_receipt = "receipt.v1.payload.signature";
  d.admitted = {{"dev-0123456789ab", "mF2Xl9ZQ0P9wq3Oq2XfQFJ6bI1eT8k3vY7d0N1aB2cE="},
                {"dev-ba9876543210", "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg="}};
  return d;
}

// The text is compared byte for byte, so key order, indentation and the newline after the last
// brace all count.
constexpr std::string_view kFullDeviceDocument = R"json({
  "device_id": "dev-0123456789ab",
  "name": "Studio Mac",
  "platform": "darwin",
  "wg_public_key": "mF2Xl9ZQ0P9wq3Oq2XfQFJ6bI1eT8k3vY7d0N1aB2cE=",
  "overlay_ip": "100.83.0.1",
  "role": "authority",
  "added_at": "2026-01-02T03:04:05Z",
  "revoked": true,
  "backend_port": 8080,
  "front_door_port": 3737,
  "keeper_port": 8787,
  "keeper_url": "https://keeper.example.test",
  "ingress_ports": [
    22,
    5432
  ],
  "lan_door_port": 41641,
  "daemon_build": "dovand 0.1 (abc123)",
  "endpoints": {
    "lan": [
      "192.168.1.20:51820",
      "[fd00::20]:51820"
    ],
    "observed": [
      "203.0.113.7:51820"
    ],
    "updated_at": "2026-01-02T03:05:00.000000001Z"
  },
  "last_seen": "2026-01-02T03:06:00Z",
  "signin_receipt": "receipt.v1.payload.signature",
  "admitted": [
    {
      "device_id": "dev-0123456789ab",
      "wg_public_key": "mF2Xl9ZQ0P9wq3Oq2XfQFJ6bI1eT8k3vY7d0N1aB2cE="
    },
    {
      "device_id": "dev-ba9876543210",
      "wg_public_key": "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg="
    }
  ]
}
)json";

// A member as enrolment writes it: empty (not absent) endpoint lists and
// none of the optional keys.
constexpr std::string_view kEnrolledMemberDocument = R"json({
  "device_id": "dev-ba9876543210",
  "name": "Laptop",
  "platform": "darwin",
  "wg_public_key": "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg=",
  "overlay_ip": "100.83.0.2",
  "role": "member",
  "added_at": "2026-01-02T03:04:05Z",
  "revoked": false,
  "backend_port": 0,
  "front_door_port": 0,
  "keeper_port": 0,
  "endpoints": {
    "lan": [],
    "observed": [],
    "updated_at": "2026-01-02T03:04:05Z"
  },
  "last_seen": "2026-01-02T03:04:05Z"
}
)json";

// The ports, the revoked flag and the lists keep their defaults; the document still shows the
// three zero ports, the false flag and the empty endpoint lists.
Device EnrolledMember() {
  Device d;
  d.device_id = "dev-ba9876543210";
  d.name = "Laptop";
  d.platform = "darwin";
  d.wg_public_key = "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg=";
  d.overlay_ip = "100.83.0.2";
  d.role = "member";
  d.added_at = d.endpoints.updated_at = d.last_seen = At(2026y / 1 / 2, 3h + 4min + 5s);
  return d;
}

// The document with blanks before its last newline, size bytes in all.
std::string PaddedTo(std::string_view doc, size_t size) {
  // Takes off the final newline, adds size - doc.size() blanks and puts the newline back, which
  // comes to exactly size. The document must end in a newline and be no longer than size, or the
  // unsigned subtraction wraps.
  std::string out(doc.substr(0, doc.size() - 1));
  out.append(size - doc.size(), ' ');
  out += '\n';
  return out;
}

// A device document with n unknown keys among its own, about 17 bytes each.
std::string WithUnknownKeys(int n) {
  std::string text = R"({"device_id": "dev-a", )";
  // The zero padding keeps the names equally long and distinct: i = 7 adds "x000007": 7 and a
  // comma, 14 bytes with its blanks, and a five-digit i adds 18.
  for (int i = 0; i < n; ++i) text += fmt::format(R"("x{:06}": {}, )", i, i);
  // The second device_id stands at the far end from the first, so a test can see which value wins
  // and which place the key keeps.
  text += R"("overlay_ip": "100.83.0.9", "device_id": "dev-b"})";
  return text;
}

TEST(DeviceDocument, WritesEveryFieldInOrderAndLeavesOutTheEmptyOptionalOnes) {
  auto full = MarshalDocument(FullDevice());
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(*full, kFullDeviceDocument);

  auto member = MarshalDocument(EnrolledMember());
  ASSERT_TRUE(member) << member.error().text();
  // Shows which fields are optional: backend_port is written as 0, while keeper_url, ingress_ports
  // and admitted have no key at all.
  EXPECT_EQ(*member, kEnrolledMemberDocument);
}

TEST(DeviceDocument, EveryFieldSurvivesARoundTrip) {
  for (const Device& d : {FullDevice(), EnrolledMember()}) {
    auto parsed = ParseDevice(*MarshalDocument(d));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, d);
  }
  // The other direction starts from the text, so the fixture's own keys and layout must come back
  // unchanged.
  auto again = ParseDevice(kFullDeviceDocument);
  ASSERT_TRUE(again);
  EXPECT_EQ(*MarshalDocument(*again), kFullDeviceDocument);
}

TEST(DeviceDocument, ReadsNullAsEmptyAndIgnoresUnknownKeys) {
  // "Endpoints" differs from the real key only in case. Key matching is exact, so the number 5
  // under it is ignored instead of failing as a wrong type.
  constexpr std::string_view kStored = R"({
    "device_id": "dev-a", "name": null, "revoked": null, "backend_port": null,
    "ingress_ports": null, "admitted": null,
    "endpoints": {"lan": null, "observed": ["1.2.3.4:5", null], "updated_at": null},
    "last_seen": null,
    "status_page": {"theme": "dark"}, "Endpoints": 5
  })";
  auto d = ParseDevice(kStored);
  ASSERT_TRUE(d) << d.error().text();
  Device want;
  want.device_id = "dev-a";
  // A null inside a list of strings becomes an empty string and is not dropped, so the other
  // elements keep their positions.
  want.endpoints.observed = {"1.2.3.4:5", ""};
  EXPECT_EQ(*d, want);
  auto doc = MarshalDocument(*d);
  // Unknown keys do not survive a read followed by a write.
  EXPECT_THAT(*doc, Not(HasSubstr("status_page")));
  EXPECT_THAT(*doc, Not(HasSubstr("Endpoints")));

  auto no_endpoints = ParseDevice(R"({"device_id":"dev-a","endpoints":null})");
  ASSERT_TRUE(no_endpoints);
  EXPECT_EQ(no_endpoints->endpoints, Endpoints{});
}

TEST(DeviceDocument, ADocumentThatDoesNotDecodeIsMalformed) {
  struct Case {
    std::string text;
    std::string error;  // whole text, or its beginning when it ends in "..."
  };
  // Every refusal in the table carries this prefix, whether it comes from the size limit, the
  // parser or a field of the wrong type.
  const std::string prefix = "parse device file: device file cannot be parsed: ";
  // Paths in the errors name the exact place: "ingress_ports[1]" is the second element, counted
  // from zero. The number 4294967296 is 2 to the power 32, beyond a 32-bit int, and must be
  // refused rather than cut down to 0.
  const Case cases[] = {
      {"", prefix + "..."},
      {"{\"device_id\": \"dev-a\"", prefix + "..."},
      {"\"dev-a\"", prefix + "want an object, have a string"},
      {R"({"backend_port":"8080"})",
       prefix + "key \"backend_port\": want an integer, have a string"},
      {R"({"backend_port":4294967296})",
       prefix + "key \"backend_port\": the number 4294967296 is out of range"},
      {R"({"revoked":"true"})", prefix + "key \"revoked\": want a boolean, have a string"},
      {R"({"ingress_ports":[22,"ssh"]})",
       prefix + "key \"ingress_ports[1]\": want an integer, have a string"},
      {R"({"endpoints":[]})", prefix + "key \"endpoints\": want an object, have an array"},
      {R"({"endpoints":{"lan":"1.2.3.4:5"}})",
       prefix + "key \"endpoints.lan\": want a list of strings, have a string"},
      {R"({"admitted":[{"device_id":1}]})",
       prefix + "key \"admitted[0].device_id\": want a string, have a number"},
      {R"({"admitted":{}})", prefix + "key \"admitted\": want a list of objects, have an object"},
      {R"({"last_seen":"2026-13-01T00:00:00Z"})", prefix + "key \"last_seen\": ..."},
      {PaddedTo(kEnrolledMemberDocument, kMaxDocumentBytes + 1),
       prefix + "the document is 262145 bytes, over the limit of 262144"},
  };
  for (const Case& c : cases) {
    auto d = ParseDevice(c.text);
    ASSERT_FALSE(d) << c.text;
    // Callers tell a malformed file by its kind, which must survive the wrapping that adds the
    // text.
    EXPECT_TRUE(base::Is(d.error(), ErrMalformedDevice)) << c.text;
    // Rows ending in dots leave the rest of the wording to the parser or the time reader; the
    // three dots are cut off before comparing.
    if (c.error.ends_with("...")) {
      EXPECT_THAT(d.error().text(), StartsWith(c.error.substr(0, c.error.size() - 3))) << c.text;
    } else {
      EXPECT_EQ(d.error().text(), c.error) << c.text;
    }
  }
}

TEST(DeviceDocument, ADocumentAtTheSizeLimitIsRead) {
  // Together with the row one byte longer in the test above, this fixes the limit as inclusive.
  const std::string at_limit = PaddedTo(kEnrolledMemberDocument, kMaxDocumentBytes);
  // The literal number ties the test to the limit itself: changing kMaxDocumentBytes fails here.
  ASSERT_EQ(at_limit.size(), 262144u);
  auto d = ParseDevice(at_limit);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, EnrolledMember());
}

TEST(DeviceDocument, ManyUnknownKeysAreReadInOneLinearPass) {
  // 80,000 unknown keys make a file over 1 MB: the cap refuses it unread.
  const std::string huge = WithUnknownKeys(80000);
  // Guards the premise, since a smaller text would not show that the limit is what refuses it.
  ASSERT_GT(huge.size(), 1000000u);
  auto refused = ParseDevice(huge);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrMalformedDevice));
  EXPECT_EQ(refused.error().text(),
            fmt::format("parse device file: device file cannot be parsed: the document is {} "
                        "bytes, over the limit of 262144",
                        huge.size()));

  // The decoder itself takes it whole, in the text's key order; a repeated
  // key keeps its first place and its last value.
  auto v = json::Decode(huge);
  ASSERT_TRUE(v) << v.error().text();
  // 80,000 unknown keys plus device_id and overlay_ip; the repeated device_id adds no third
  // member.
  ASSERT_EQ(v->size(), 80002u);
  auto it = v->begin();
  EXPECT_EQ(it.key(), "device_id");
  EXPECT_EQ(it.value(), "dev-b");
  EXPECT_EQ((++it).key(), "x000000");
  // The text ends with device_id, but that key kept its first place, so overlay_ip is the last
  // member.
  EXPECT_EQ(std::prev(v->end()).key(), "overlay_ip");
  EXPECT_EQ(v->at("x079999"), 79999);

  // Under the cap the unknown keys are passed over and the fields read.
  const std::string within = WithUnknownKeys(14000);
  // 14,000 keys take 240,890 bytes with their values and blanks, which leaves room for the fields
  // under 262,144.
  ASSERT_LT(within.size(), kMaxDocumentBytes);
  auto d = ParseDevice(within);
  ASSERT_TRUE(d) << d.error().text();
  // The typed read declines a text with a repeated key, so this value comes by way of the tree,
  // where the last one wins.
  EXPECT_EQ(d->device_id, "dev-b");
  EXPECT_EQ(d->overlay_ip, "100.83.0.9");
  auto doc = MarshalDocument(*d);
  ASSERT_TRUE(doc);
  EXPECT_THAT(*doc, Not(HasSubstr("x000000")));
}

TEST(DeviceDocument, WritesBytesThatAreNotUTF8AsReplacementCharacters) {
  Device d = EnrolledMember();
  // The bytes 0xff and 0xfe never occur in UTF-8. Each is replaced on its own, so two bad bytes
  // give two U+FFFD, written as ef bf bd.
  d.name = "Mac \xff\xfe of Ana";
  auto doc = MarshalDocument(d);
  ASSERT_TRUE(doc);
  EXPECT_THAT(*doc, HasSubstr("\"name\": \"Mac \xef\xbf\xbd\xef\xbf\xbd of Ana\""));
  // The replaced text is valid UTF-8, so what was written can be read again.
  EXPECT_TRUE(ParseDevice(*doc));
}

TEST(DeviceDocument, ValidatesNoFieldOnRead) {
  // Reading gives back an id that DevicePath would refuse and a negative port, so a caller must
  // check a value before relying on it.
  auto d = ParseDevice(R"({"device_id":"../../etc","role":"king","backend_port":-1})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->device_id, "../../etc");
  EXPECT_EQ(d->backend_port, -1);
}

// The typed read must take what the tree takes, the same way, and leave
// everything else to the tree; the tree's results are the reference.
TEST(DeviceDocument, TheTypedReadAgreesWithTheTree) {
  // The object is one level and the arrays add kMaxDepth more, so the text nests 101 deep, one
  // past the limit of 100.
  std::string deep = R"({"device_id":"dev-a","x":)";
  for (int i = 0; i < json::kMaxDepth; ++i) deep += "[";
  for (int i = 0; i < json::kMaxDepth; ++i) deep += "]";
  deep += "}";
  struct Case {
    std::string text;
    bool typed;  // the typed read takes it itself
  };
  // A false row does not mean the text is refused: the decoder accepts a repeated key, and
  // ParseDevice must then return the tree's result. The port rows sit at the ends of a 32-bit int:
  // 2147483647 and -2147483648 are taken, -2147483649 is not. Large numbers under unknown keys do
  // not matter, because they are passed over.
  const Case cases[] = {
      {std::string(kFullDeviceDocument), true},
      {std::string(kEnrolledMemberDocument), true},
      {R"({"device_id":"dev-a","name":null,"revoked":null,"backend_port":null,
           "ingress_ports":[22,null],"admitted":[null,{"device_id":"b","x":{"y":[1]}}],
           "endpoints":{"lan":null,"observed":["1.2.3.4:5",null],"updated_at":null,"z":1},
           "last_seen":null,"extra":{"a":[1,2.5,"s",true,null,{"b":{}}]},"big":1e300,
           "neg":-99999999999,"huge":18446744073709551615})",
       true},
      {R"({"name":"Mac \u00e9 \"q\" \\ \n \ud83d\ude00","platform":"Ã©"})", true},
      {R"({"backend_port":-1,"lan_door_port":2147483647,"keeper_port":-2147483648})", true},
      {R"({"endpoints":{},"admitted":[],"ingress_ports":[]})", true},
      {R"({})", true},
      {"null", false},
      {"[]", false},
      {"\"dev-a\"", false},
      {"", false},
      {R"({"device_id":"dev-a")", false},
      {R"({"device_id":"dev-a"} x)", false},
      {R"({"device_id":"dev-a","device_id":"dev-b"})", false},
      {R"({"device_id":"dev-a","device_id":null})", false},
      {R"({"endpoints":{"lan":["a"],"lan":null}})", false},
      {R"({"admitted":[{"device_id":"a","device_id":"b"}]})", false},
      {R"({"backend_port":"8080"})", false},
      {R"({"backend_port":8080.0})", false},
      {R"({"backend_port":4294967296})", false},
      {R"({"front_door_port":-2147483649})", false},
      {R"({"revoked":1})", false},
      {R"({"name":true})", false},
      {R"({"name":{}})", false},
      {R"({"ingress_ports":[22,"ssh"]})", false},
      {R"({"ingress_ports":[[22]]})", false},
      {R"({"ingress_ports":22})", false},
      {R"({"endpoints":[]})", false},
      {R"({"endpoints":"x"})", false},
      {R"({"endpoints":{"lan":"1.2.3.4:5"}})", false},
      {R"({"endpoints":{"observed":[1]}})", false},
      {R"({"endpoints":{"updated_at":"yesterday"}})", false},
      {R"({"admitted":{}})", false},
      {R"({"admitted":["dev-a"]})", false},
      {R"({"admitted":[{"device_id":1}]})", false},
      {R"({"last_seen":"2026-13-01T00:00:00Z"})", false},
      {R"({"added_at":5})", false},
      {deep, false},
      // Texts at the edges of the plain subset the fast scanner reads.
      {"\t{\r\n\"backend_port\" :\n-0 , \"x\":[ ] ,\"y\":{ }}\n ", true},
      {"{\"name\":\"a\x7f\"}", true},
      {R"({"x":123456789012345678901234567890})", true},
      {R"({"backend_port":01})", false},
      {R"({"backend_port":-})", false},
      {R"({"backend_port":1.})", false},
      {R"({"x":[1,]})", false},
      {R"({"x":1,})", false},
      {R"({"x" 1})", false},
      {R"({"x":tru})", false},
      {R"({"x":"a)", false},
      {"{\"name\":\"a\tb\"}", false},
      {R"({"x":1}{})", false},
  };
  for (const Case& c : cases) {
    auto tree = json::Decode(c.text);
    // The reference result: the tree's device, or the error of whichever step failed first.
    base::Result<Device> want = tree ? DeviceFromValue(*tree) : base::Fail(tree.error());
    std::optional<Device> typed = ReadDeviceFields(c.text);
    // Checked apart from ParseDevice, whose result would look the same if the typed read declined
    // a text it ought to take.
    EXPECT_EQ(typed.has_value(), c.typed) << c.text;
    if (typed) {
      // The typed read may never accept a text that the tree refuses.
      ASSERT_TRUE(want) << c.text;
      EXPECT_EQ(*typed, *want) << c.text;
    }
    auto got = ParseDevice(c.text);
    // Success must match before either result is dereferenced, so a mismatch ends the test here.
    ASSERT_EQ(got.has_value(), want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *want) << c.text;
    } else {
      // ParseDevice puts its own prefix before the tree's error, so the reference text is looked
      // for inside it.
      EXPECT_THAT(got.error().text(), HasSubstr(want.error().text())) << c.text;
    }
  }
}

// The stored layout is written without a tree; its bytes are the tree's.
TEST(DeviceDocument, TheWriterWritesTheTreesBytes) {
  // The default Device covers the layout with every field at its initial value.
  std::vector<Device> devices = {FullDevice(), EnrolledMember(), Device{}};
  Device odd = FullDevice();
  // Mixes what a string writer has to tell apart: a tab, quotes and backslashes, control bytes, a
  // valid two-byte letter and two bytes that are not UTF-8.
  odd.name = "tab\there \"quoted\" back\\slash \x01\x1f\x7f caf\xc3\xa9 \xff\xfe end";
  // The length is given because the constructor would otherwise stop at the zero byte and keep
  // only "nul".
  odd.platform = std::string("nul\0inside", 10);
  odd.ingress_ports = {-1, 0, 65535};
  // A list holding one empty string and, on the next line, an empty list must come out
  // differently, as an element on its own line and as bare brackets.
  odd.endpoints.lan = {""};
  odd.endpoints.observed.clear();
  odd.admitted = {{}};
  devices.push_back(odd);
  for (const Device& d : devices) {
    auto tree = DeviceToValue(d);
    ASSERT_TRUE(tree);
    EXPECT_EQ(MarshalDocument(d).value(), json::Encode(*tree)) << d.name;
  }

  // A tree placed inside written text keeps the indentation of its place.
  json::Value nested = json::Value::object();
  // Holds an empty object and an empty array between scalars, the cases where line breaks and
  // commas are easiest to get wrong.
  nested["a"] = json::Value::array({1, json::Value::object(), json::Value::array(), "x\ny"});
  nested["b"] = json::Value::object({{"c", nullptr}, {"d", false}});
  json::Value whole = json::Value::object();
  whole["list"] = json::Value::array({nested, 7});
  whole["empty"] = json::Value::object();
  std::string text;
  // The writer keeps a reference to text and appends to it, so text must outlive w.
  json::Writer w(text);
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  // The tree stands inside an array inside an object, so its inner lines sit two levels, or four
  // blanks, deeper than when it is encoded alone.
  w.Tree(nested);
  // Another element follows the tree, so the test also sees that Tree counts as an element and the
  // comma lands between the two.
  w.Int(7);
  w.EndArray();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  // The writer stops at the last brace, while Encode ends with a newline, so it is added by hand
  // before comparing.
  text += '\n';
  EXPECT_EQ(text, json::Encode(whole));
}

TEST(DeviceID, FollowsTheRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Accepted ids here use only ASCII letters, digits, dot, underscore and hyphen. Two dots pass
  // because the suffix makes them an ordinary file name, "devices/...json", while a slash is
  // refused. The last row gives its length so that the zero byte and the "b" after it are part of
  // the id.
  const Case cases[] = {
      {"dev-0123456789ab", true},
      {"A.b_c-9", true},
      {"x", true},
      {"..", true},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"dev\n", false},
      {"caf\xc3\xa9", false},
      {"a\\b", false},
      {"a:b", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidDeviceID(c.id), c.valid) << c.id;
    auto path = DevicePath(c.id);
    // DevicePath must agree with ValidDeviceID on every row, since it is the step that turns an id
    // into a store path.
    EXPECT_EQ(path.has_value(), c.valid) << c.id;
    if (c.valid) {
      EXPECT_EQ(*path, "devices/" + c.id + ".json");
    } else {
      EXPECT_TRUE(base::Is(path.error(), ErrInvalidDeviceID)) << c.id;
    }
  }
  EXPECT_EQ(DevicePath("a/b").error().text(), "invalid device id: \"a/b\"");
  EXPECT_EQ(DevicePath("").error().text(), "invalid device id: \"\"");
  // The id is quoted with escapes, so a newline shows as a backslash and an n and the message
  // stays on one line.
  EXPECT_EQ(DevicePath("dev\n").error().text(), "invalid device id: \"dev\\n\"");
}

// GoogleTest builds a new fixture object for each test, so writes, call counts and planned
// failures do not carry over.
class DeviceStoreTest : public ::testing::Test {
 protected:
  base::Context ctx_;
  MemoryStore store_;
};

TEST_F(DeviceStoreTest, WritesAtItsOwnIdsPathCreateThenUpdate) {
  Device d = EnrolledMember();
  // The empty version asks for a create; the update below passes the version this write returned.
  auto v1 = WriteDevice(ctx_, store_, "", d);
  ASSERT_TRUE(v1) << v1.error().text();
  d.endpoints.observed = {"203.0.113.9:51820"};
  auto v2 = WriteDevice(ctx_, store_, *v1, d);
  ASSERT_TRUE(v2) << v2.error().text();

  auto writes = store_.Writes();
  // The count is asserted first, because the lines below index into the list.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].path, "devices/dev-ba9876543210.json");
  EXPECT_EQ(writes[0].message, "coravel: create devices/dev-ba9876543210.json");
  EXPECT_EQ(writes[1].message, "coravel: update devices/dev-ba9876543210.json");

  auto read = ReadDevice(ctx_, store_, "dev-ba9876543210");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->doc, d);
  // A read reports the version that the last write returned, so it can be passed straight to the
  // next write.
  EXPECT_EQ(read->version, *v2);
}

TEST_F(DeviceStoreTest, AnInvalidIdNeverReachesTheStore) {
  Device d = EnrolledMember();
  // The id is taken from the device itself, so WriteDevice has to check the field and not only an
  // argument.
  d.device_id = "../network";
  auto w = WriteDevice(ctx_, store_, "", d);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrInvalidDeviceID));
  auto r = ReadDevice(ctx_, store_, "devices/../network");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidDeviceID));
  // No call was counted, so the id is checked before the store is asked, for the write and the
  // read alike.
  EXPECT_EQ(store_.CallCount(), 0u);
}

TEST_F(DeviceStoreTest, ReadPassesNotFoundThroughAndReportsAMalformedFile) {
  auto missing = ReadDevice(ctx_, store_, "dev-gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  // A missing file and an unreadable one are separate outcomes, and a caller can tell them apart
  // by kind.
  EXPECT_FALSE(base::Is(missing.error(), ErrMalformedDevice));

  store_.Put("devices/dev-bad.json", "{\"device_id\":");
  auto bad = ReadDevice(ctx_, store_, "dev-bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrMalformedDevice));
}

TEST_F(DeviceStoreTest, AFileTheStoreFindsTooLargeIsAMalformedDocument) {
  // What the GitHub store answers for a file over 1 MB.
  const base::Error too_large =
      base::Wrapf(store::ErrTooLarge,
                  "github: GET devices/dev-big.json: the content comes in encoding \"none\"");
  store_.FailWhen(MemoryStore::GetOf("devices/dev-big.json"), too_large);
  auto big = ReadDevice(ctx_, store_, "dev-big");
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrMalformedDevice));
  // The error answers to both kinds: the document counts as malformed, and the store's reason can
  // still be found beneath.
  EXPECT_TRUE(base::Is(big.error(), store::ErrTooLarge));
  EXPECT_EQ(big.error().text(),
            "parse device file: device file cannot be parsed: github: GET "
            "devices/dev-big.json: the content comes in encoding \"none\"");
}

TEST_F(DeviceStoreTest, ListsTheIdsOfDeviceFilesInByteOrder) {
  // Two of the six names qualify. ".json" leaves an empty id, "b.txt" has another ending, "c
  // d.json" has a blank in its id and "sub/x.json" lies one directory deeper.
  for (const char* name : {"a.json", ".json", "b.txt", "c d.json", "B.json", "sub/x.json"}) {
    store_.Put(std::string("devices/") + name, "{}");
  }
  store_.Put("network.json", "{}");
  auto ids = ListDeviceIDs(ctx_, store_);
  ASSERT_TRUE(ids) << ids.error().text();
  // Byte order puts capitals first: "B" is 0x42 and "a" is 0x61.
  EXPECT_THAT(*ids, ElementsAre("B", "a"));
}

TEST_F(DeviceStoreTest, ListingPassesTheStoresErrorsThroughUnchanged) {
  // With nothing stored, listing is a not-found error and not an empty list, so callers must
  // handle a network without devices as an error kind.
  auto none = ListDeviceIDs(ctx_, store_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound));

  store_.Put("devices/a.json", "{}");
  base::Error outage("memory store: GET devices: 503 Service Unavailable");
  store_.FailCall(2, outage);
  auto failed = ListDeviceIDs(ctx_, store_);
  ASSERT_FALSE(failed);
  // Asks for the very error the store gave, a stricter test than matching its kind with Is.
  EXPECT_TRUE(failed.error().SameAs(outage));
}

}  // namespace
}  // namespace documents
