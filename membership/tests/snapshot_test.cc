// The snapshot cache on disk: its layout and mode, the atomic replacement,
// and the refusals of a cache that cannot be used.
#include "membership/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "documents/document_json.h"

namespace membership {

using documents::Device;
using documents::Network;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test a directory path of its own to save and load snapshots in. SetUp only clears the
// path and does not create it, so tests that need the directory beforehand make it themselves.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
    // What a crashed run with the same id left behind is removed before the test starts.
    root_ = fs::temp_directory_path() /
            fmt::format("snapshot_test_{}_{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Device dev-b sets only its id, address and role, so the saved file shows how unset fields are
  // written. The two times cover both forms: created_at has a half second and fetched_at has whole
  // seconds.
  static Snapshot Sample() {
    Snapshot s;
    s.network = Network{.schema = 1,
                        .name = "wendle-network",
                        .created_at = *base::ParseRFC3339("2026-01-02T03:04:05.5Z"),
                        .authority_device = "dev-a",
                        .overlay_cidr = "100.83.0.0/24"};
    s.devices.push_back(Device{.device_id = "dev-a",
                               .name = "first",
                               .overlay_ip = "100.83.0.1",
                               .role = "authority",
                               .endpoints = {.lan = {"192.168.1.4:41641"}}});
    s.devices.push_back(Device{.device_id = "dev-b", .overlay_ip = "100.83.0.2", .role = "member"});
    s.fetched_at = *base::ParseRFC3339("2026-01-02T03:05:00Z");
    return s;
  }

  // Returns only the permission bits, without the file type. A failed stat is recorded with
  // EXPECT, since ASSERT cannot be used in a function that returns a value, and the zeroed struct
  // then gives mode 0.
  static mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  // Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
  // comparison in the caller.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The iteration order of a directory is unspecified. The callers compare against a single name,
  // so they do not depend on it; a test expecting several names would have to sort them or use an
  // unordered matcher.
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path root_;
};

TEST_F(SnapshotTest, SavedFileIsPrivateIndentedAndReadsBackEqual) {
  // Neither root_ nor "networks" exists yet, so SaveSnapshot has to create the missing parents as
  // well.
  const fs::path dir = root_ / "networks" / "net-0123456789ab";
  const Snapshot s = Sample();
  ASSERT_TRUE(SaveSnapshot(dir, s));

  EXPECT_EQ(ModeOf(dir), 0700u);
  const fs::path file = dir / "controlplane-cache.json";
  EXPECT_EQ(ModeOf(file), 0600u);
  // Exactly one name also proves that no temporary file stayed behind after the save.
  EXPECT_THAT(Names(dir), ::testing::ElementsAre("controlplane-cache.json"));

  const std::string text = Read(file);
  EXPECT_THAT(text, StartsWith("{\n  \"network\": {\n    \"schema\": 1,"));
  EXPECT_THAT(text, HasSubstr("\"relay\": null"));
  EXPECT_THAT(text, HasSubstr("\n  \"fetched_at\": \"2026-01-02T03:05:00Z\"\n}\n"));
  // The size check guards the index two lines below. Together the next checks pin exactly one
  // newline at the end: the last byte is one and the byte before it is not.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');

  auto loaded = LoadSnapshot(dir);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // An unset relay is written as null and read back as that null, which
  // means the same: off, following the keeper.
  Snapshot want = s;
  want.network.relay = "null";
  EXPECT_EQ(*loaded, want);
  EXPECT_TRUE(loaded->network.RelayFollowsKeeper());

  // A second save replaces the first whole.
  Snapshot next = s;
  // The second snapshot is shorter, with one device instead of two. Writing over the old bytes
  // without replacing the file would leave a tail of the first save after the closing brace.
  next.devices.pop_back();
  ASSERT_TRUE(SaveSnapshot(dir, next));
  next.network.relay = "null";
  EXPECT_EQ(LoadSnapshot(dir).value(), next);
  EXPECT_THAT(Names(dir), ::testing::ElementsAre("controlplane-cache.json"));
}

// Other versions of the daemon read this file: its bytes stay as they are.
TEST_F(SnapshotTest, TheFileKeepsItsLayoutByteForByte) {
  // The raw string starts directly after the parenthesis and ends with a newline, so both edges of
  // the file are pinned too. Unset times appear as year 1 and empty lists as [], while other unset
  // fields, such as dns_label, lan_lane, keeper_url and ingress_ports, are left out altogether. An
  // unset relay is the exception and is written as null.
  constexpr std::string_view kSampleFile = R"json({
  "network": {
    "schema": 1,
    "name": "wendle-network",
    "created_at": "2026-01-02T03:04:05.5Z",
    "authority_device": "dev-a",
    "overlay_cidr": "100.83.0.0/24",
    "relay": null
  },
  "devices": [
    {
      "device_id": "dev-a",
      "name": "first",
      "platform": "",
      "wg_public_key": "",
      "overlay_ip": "100.83.0.1",
      "role": "authority",
      "added_at": "0001-01-01T00:00:00Z",
      "revoked": false,
      "backend_port": 0,
      "front_door_port": 0,
      "keeper_port": 0,
      "endpoints": {
        "lan": [
          "192.168.1.4:41641"
        ],
        "observed": [],
        "updated_at": "0001-01-01T00:00:00Z"
      },
      "last_seen": "0001-01-01T00:00:00Z"
    },
    {
      "device_id": "dev-b",
      "name": "",
      "platform": "",
      "wg_public_key": "",
      "overlay_ip": "100.83.0.2",
      "role": "member",
      "added_at": "0001-01-01T00:00:00Z",
      "revoked": false,
      "backend_port": 0,
      "front_door_port": 0,
      "keeper_port": 0,
      "endpoints": {
        "lan": [],
        "observed": [],
        "updated_at": "0001-01-01T00:00:00Z"
      },
      "last_seen": "0001-01-01T00:00:00Z"
    }
  ],
  "fetched_at": "2026-01-02T03:05:00Z"
}
)json";
  const fs::path dir = root_ / "pinned";
  ASSERT_TRUE(SaveSnapshot(dir, Sample()));
  EXPECT_EQ(Read(dir / "controlplane-cache.json"), kSampleFile);

  // Every field set, a relay object and a LAN lane setting, and texts that
  // need escapes: the bytes the documents' tree encoder writes for them.
  Snapshot full = Sample();
  full.network.dns_label = "wendle";
  // The relay is held as JSON text. Nesting an object in an array in an object checks that
  // embedded JSON is laid out at its proper depth like the rest of the file, not copied in as one
  // line.
  full.network.relay = R"({"enabled":true,"from":"record","x":[1,{"y":null}]})";
  full.network.lan_lane = R"({"enabled":false})";
  Device& d = full.devices.front();
  // Covers a tab, quotes, a backslash, a control byte, a two-byte UTF-8 letter and a lone byte
  // that is not valid UTF-8. The space after \x01 matters: a hex escape takes in all hex digits
  // that follow, so without it the "caf" would become part of the escape.
  d.name = "tab\t \"q\" \\ \x01 caf\xc3\xa9 \xff";
  d.wg_public_key = "mF2Xl9ZQ0P9wq3Oq2XfQFJ6bI1eT8k3vY7d0N1aB2cE=";
  d.revoked = true;
  d.keeper_url = "https://keeper.example.test";
  d.ingress_ports = {22, 5432};
  d.lan_door_port = 41641;
  d.daemon_build = "dovand 0.1";
  d.endpoints.observed = {"203.0.113.7:51820", "[2001:db8::1]:51820"};
  d.sign_in_receipt = "receipt";
  d.admitted = {{"dev-a", "k1"}, {"dev-b", "k2"}};
  namespace json = documents::json;
  // The expected bytes are built by a second route, from the per-document converters and the
  // general encoder. The keys go in as network, devices, fetched_at, the order of the saved file,
  // which is not alphabetical; adding them in another order could change the expected text.
  json::Value tree = json::Value::object();
  tree["network"] = documents::NetworkToValue(full.network).value();
  tree["devices"] = json::Value::array();
  for (const Device& each : full.devices) {
    tree["devices"].push_back(documents::DeviceToValue(each).value());
  }
  tree["fetched_at"] = base::FormatRFC3339Nano(full.fetched_at);
  // Saves into the directory that already holds the sample, so the comparison also needs the
  // earlier file to be fully replaced.
  ASSERT_TRUE(SaveSnapshot(dir, full));
  EXPECT_EQ(Read(dir / "controlplane-cache.json"), json::Encode(tree));
}

TEST_F(SnapshotTest, AFailedRenameLeavesNoTemporaryFile) {
  const fs::path dir = root_ / "net";
  // A directory in the cache file's place makes the final rename fail.
  fs::create_directories(dir / "controlplane-cache.json" / "inside");
  auto saved = SaveSnapshot(dir, Sample());
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text(), StartsWith("replace the control plane cache: rename onto "));
  EXPECT_THAT(Names(dir), ::testing::ElementsAre("controlplane-cache.json"));
}

TEST_F(SnapshotTest, ADirectoryThatCannotBeMadeIsReported) {
  fs::create_directories(root_);
  // A regular file stands where a parent directory is needed, so "file/net" cannot be created and
  // the save stops before it writes anything.
  std::ofstream(root_ / "file") << "x";
  auto saved = SaveSnapshot(root_ / "file" / "net", Sample());
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text(), StartsWith("create the data directory: "));
}

// Each case is one way a cache can be unusable, and the prefix tells at which stage it is refused:
// reading, parsing, or checking the network document. Only the prefix is compared, so the detail
// after it may vary.
TEST_F(SnapshotTest, UnusableCachesAreRefused) {
  // The name doubles as the case's directory under root_, so names must differ or one case would
  // find the file of another.
  struct Case {
    std::string name;
    std::string content;  // "" leaves the file missing
    std::string prefix;
  };
  // The schema 2 document is otherwise well formed, so its refusal can only come from the schema
  // number. Without a network the load fails too, instead of returning a snapshot with an empty
  // one.
  const Case cases[] = {
      {"missing", "", "read the control plane cache: "},
      {"not json", "{\"network\": ", "parse the control plane cache: "},
      {"devices not a list", R"({"network":{"schema":1},"devices":{}})",
       "parse the control plane cache: "},
      {"schema 2",
       R"({"network":{"schema":2,"name":"n"},"devices":[],"fetched_at":"2026-01-01T00:00:00Z"})",
       "the control plane cache: network schema 2 not supported"},
      {"no network", R"({"devices":[]})", "the control plane cache: parse network.json: "},
  };
  for (const Case& c : cases) {
    const fs::path dir = root_ / c.name;
    fs::create_directories(dir);
    if (!c.content.empty()) std::ofstream(dir / "controlplane-cache.json") << c.content;
    auto loaded = LoadSnapshot(dir);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_THAT(loaded.error().text(), StartsWith(c.prefix)) << c.name;
    if (c.content.empty()) {
      // The cause must survive the added prefix, so that a caller can tell a cache that was never
      // written from one that is damaged.
      EXPECT_TRUE(base::Is(loaded.error(), base::ErrNotExist));
    }
  }
}

}  // namespace
}  // namespace membership
