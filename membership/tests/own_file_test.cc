// The own-document write under conflicts, and the membership kept in step.
#include "membership/own_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/membership_fixtures.h"
#include "testing/memory_store.h"

namespace membership {

using documents::Device;
using documents::MarshalDocument;
using documents::Versioned;
using store::ErrConflict;
using storetest::MemoryStore;

namespace {

using namespace membershiptest;
using ::testing::StartsWith;

// DeviceOf("dev-b", ...) is stored under this path, so the tests read its sha here to check the
// version that a write hands back.
constexpr std::string_view kOwnPath = "devices/dev-b.json";

// Takes and returns the device by value, so the same function serves as the change passed to
// PutOwnFile and as the builder of the document for the first write. It sets a fixed port, so
// applying it again to a re-read document gives the same result.
Device SetPort(Device d) {
  d.backend_port = 8080;
  return d;
}

// Each test starts with dev-b stored and its version in version_. A test then provokes conflicts
// through a store hook, a forced error or a direct store write, and counts the store's writes to
// see how often PutOwnFile tried.
class OwnFileTest : public ::testing::Test {
 protected:
  void SetUp() override { version_ = PutDevice(store_, DeviceOf("dev-b", "100.83.0.2")); }

  // Sends the version remembered in SetUp each time and never refreshes it, so once a test has
  // changed the stored document the first write here conflicts.
  base::Result<Versioned<Device>> Put() {
    return PutOwnFile(ctx_, store_, "dev-b", version_, SetPort,
                      SetPort(DeviceOf("dev-b", "100.83.0.2")));
  }

  base::Context ctx_;
  MemoryStore store_;
  std::string version_;
};

TEST_F(OwnFileTest, AConflictRebuildsFromTheStoredDocument) {
  // The authority renames the device just before its write.
  bool renamed = false;
  // The hook runs before the write takes effect, and its empty error lets the call go on. The flag
  // limits the rename to the first PUT, so write one meets a newer version and write two goes
  // through.
  store_.SetHook([&](const MemoryStore::Call& c) {
    if (c.op == MemoryStore::Op::kPutFile && !renamed) {
      renamed = true;
      Device d = StoredDevice(store_, "dev-b");
      d.name = "renamed by the authority";
      PutDevice(store_, d);
    }
    return base::Error();
  });
  auto written = Put();
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(store_.Writes().size(), 2u);
  const Device stored = StoredDevice(store_, "dev-b");
  // The name comes from the re-read document and the port from SetPort. Resending the first
  // document would have lost the rename.
  EXPECT_EQ(stored.name, "renamed by the authority");
  EXPECT_EQ(stored.backend_port, 8080);
  EXPECT_EQ(written->doc, stored);
  EXPECT_EQ(written->version, store_.Get(kOwnPath)->sha);
}

// The forced error hits every PUT while the stored document stays the same. The conflict itself is
// handed back after the third write.
TEST_F(OwnFileTest, NeverMoreThanThreeWrites) {
  // Conflicts raised although the document never moved: tried again while
  // re-reads remain.
  store_.FailWhen(MemoryStore::PutOf(std::string(kOwnPath)), ErrConflict);
  auto refused = Put();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrConflict));
  EXPECT_EQ(store_.Writes().size(), 3u);
}

TEST_F(OwnFileTest, ASecondConflictOverAChangedDocumentIsReturned) {
  // Someone else writes the document before every write of ours.
  int n = 0;
  // Write one loses to "other writer 1" and is rebuilt from the re-read. Write two loses to "other
  // writer 2", and that conflict is returned, so the count stops at two instead of three.
  store_.SetHook([&](const MemoryStore::Call& c) {
    if (c.op == MemoryStore::Op::kPutFile) {
      Device d = StoredDevice(store_, "dev-b");
      d.name = fmt::format("other writer {}", ++n);
      PutDevice(store_, d);
    }
    return base::Error();
  });
  auto refused = Put();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrConflict));
  EXPECT_EQ(store_.Writes().size(), 2u);
}

TEST_F(OwnFileTest, WritesLandOnTheOwnFileWhateverTheDocumentsSay) {
  // A document naming another device is written under the own id.
  auto written = PutOwnFile(ctx_, store_, "dev-b", version_, SetPort,
                            SetPort(DeviceOf("dev-victim", "100.83.0.2")));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->doc.device_id, "dev-b");
  EXPECT_FALSE(store_.Get("devices/dev-victim.json"));

  // A stored own file that names another device is refused on the re-read.
  PutDevice(store_, DeviceOf("dev-victim", "100.83.0.7"));
  // Put directly under the path, because PutDevice would file the document under the id it
  // carries. The two dev-victim documents differ in address, .7 against .2, so a write that
  // strayed to the victim's file would show below.
  store_.Put(kOwnPath, MarshalDocument(DeviceOf("dev-victim", "100.83.0.2")).value());
  auto refused = Put();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(),
              StartsWith("re-read this device's own file after a conflict: parse device file: "));
  EXPECT_EQ(StoredDevice(store_, "dev-victim").overlay_ip, "100.83.0.7");
}

TEST_F(OwnFileTest, UpdateOwnFileKeepsTheMembershipInStepOnlyOnSuccess) {
  Membership m{
      .self = DeviceOf("dev-b", "100.83.0.2"), .self_sha = version_, .network = NetworkOf("dev-a")};
  // Appending is not repeatable, which makes it a good probe: a change applied twice would leave
  // {2222, 2222} instead of {2222}.
  auto grow = [](Device& d) { d.ingress_ports.push_back(2222); };
  ASSERT_TRUE(UpdateOwnFile(ctx_, store_, m, grow, m.self));
  EXPECT_EQ(m.self.ingress_ports, std::vector<int>{2222});
  EXPECT_EQ(m.self_sha, store_.Get(kOwnPath)->sha);
  EXPECT_EQ(StoredDevice(store_, "dev-b"), m.self);

  // The copy already holds one 2222. If the failed update had changed m before the store accepted
  // the write, m.self would hold two. This error is no conflict, and its text comes back
  // unwrapped.
  const Membership before = m;
  store_.FailWhen(MemoryStore::PutOf(std::string(kOwnPath)),
                  base::Error("memory store: PUT: down"));
  auto failed = UpdateOwnFile(ctx_, store_, m, grow, m.self);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "memory store: PUT: down");
  EXPECT_EQ(m.self, before.self);
  EXPECT_EQ(m.self_sha, before.self_sha);
}

}  // namespace
}  // namespace membership
