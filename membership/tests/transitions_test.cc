// Revoke, rename and the authority's hand-over: who may, what is written,
// and the one retry on a conflict.
#include "membership/transitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/membership_fixtures.h"
#include "testing/memory_store.h"

namespace membership {

using documents::Device;
using documents::ErrInvalidDeviceID;
using documents::ErrMalformedDevice;
using documents::MarshalDocument;
using documents::Network;
using store::ErrConflict;
using store::ErrNotFound;
using storetest::MemoryStore;

namespace {

using namespace membershiptest;
using ::testing::StartsWith;

// A network of three: dev-a is the authority, dev-b and dev-c are members. The tests act as dev-a
// or dev-b through the two memberships and mostly use dev-c as the target. What the fixture stores
// directly does not count among the store's recorded calls and writes.
class TransitionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutNetwork(store_, NetworkOf("dev-a"));
    authority_ =
        Membership{.self = DeviceOf("dev-a", "100.83.0.1", "authority"),
                   .self_sha = PutDevice(store_, DeviceOf("dev-a", "100.83.0.1", "authority")),
                   .network = NetworkOf("dev-a")};
    member_ = Membership{.self = DeviceOf("dev-b", "100.83.0.2"),
                         .self_sha = PutDevice(store_, DeviceOf("dev-b", "100.83.0.2")),
                         .network = NetworkOf("dev-a")};
    PutDevice(store_, DeviceOf("dev-c", "100.83.0.3"));
  }

  base::Context ctx_;
  MemoryStore store_;
  Membership authority_;
  Membership member_;
};

TEST_F(TransitionsTest, RefusalsComeBeforeTheStore) {
  struct Case {
    std::string name;
    base::Status status;
    std::string text;
  };
  // The operations run while this array is built, before the loop looks at their results. The call
  // count of zero below therefore covers all four of them.
  const Case cases[] = {
      {"member revokes", Revoke(ctx_, store_, member_, "dev-c"),
       "revoke dev-c: only the network's authority may revoke a device, and this one is a member"},
      {"authority revokes itself", Revoke(ctx_, store_, authority_, "dev-a"),
       "revoke dev-a: a device cannot revoke itself; rotate the authority to another device first"},
      {"account revokes itself", RevokeByAccount(ctx_, store_, "dev-b", "dev-b"),
       "revoke dev-b: a device cannot revoke itself; use another signed-in device instead"},
      {"member renames", Rename(ctx_, store_, member_, "dev-c", "x"),
       "rename dev-c: only the network's authority may rename a device, and this one is a member"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_EQ(c.status.error().text(), c.text) << c.name;
  }
  EXPECT_EQ(store_.CallCount(), 0u);
  EXPECT_EQ(StoredNetwork(store_).authority_device, "dev-a");
}

// Follows the write count to show which calls reach the store. The first revoke writes once;
// repeating it, by the authority or by an account, finds the flag already set and writes nothing.
// The two renames that change a name bring the count to three, and the rename to the name already
// stored adds none.
TEST_F(TransitionsTest, RevokeAndRenameWriteOnlyWhatChanges) {
  ASSERT_TRUE(Revoke(ctx_, store_, authority_, "dev-c"));
  EXPECT_TRUE(StoredDevice(store_, "dev-c").revoked);
  ASSERT_TRUE(Revoke(ctx_, store_, authority_, "dev-c"));
  ASSERT_TRUE(RevokeByAccount(ctx_, store_, "dev-b", "dev-c"));
  EXPECT_EQ(store_.Writes().size(), 1u);

  ASSERT_TRUE(Rename(ctx_, store_, authority_, "dev-a", "hub"));  // itself, too
  ASSERT_TRUE(RenameByAccount(ctx_, store_, "dev-c", "kitchen"));
  ASSERT_TRUE(Rename(ctx_, store_, authority_, "dev-c", "kitchen"));
  EXPECT_EQ(store_.Writes().size(), 3u);
  EXPECT_EQ(StoredDevice(store_, "dev-a").name, "hub");
  const Device c = StoredDevice(store_, "dev-c");
  EXPECT_EQ(c.name, "kitchen");
  // The rename reads the whole document and changes one field, so the earlier revocation and the
  // address must still be there.
  EXPECT_TRUE(c.revoked);
  EXPECT_EQ(c.overlay_ip, "100.83.0.3");

  auto missing = Revoke(ctx_, store_, authority_, "dev-z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "revoke dev-z: memory store: GET devices/dev-z.json: not found");
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  // Put into a path, this id would lead out of devices/ to network.json. It is refused as an id,
  // and the cause is still recognisable beneath the "rename" prefix.
  auto bad_id = Rename(ctx_, store_, authority_, "../network", "x");
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(base::Is(bad_id.error(), ErrInvalidDeviceID));
}

TEST_F(TransitionsTest, AConflictIsRetriedOnce) {
  // The first write loses to another writer; the second attempt reads theirs.
  store_.FailCall(2, ErrConflict);
  ASSERT_TRUE(Revoke(ctx_, store_, authority_, "dev-c"));
  EXPECT_EQ(store_.Writes().size(), 2u);
  EXPECT_TRUE(StoredDevice(store_, "dev-c").revoked);

  // Now every PUT of this file conflicts. The rename writes twice and gives up, taking the count
  // from two to four, and the conflict can still be recognised in the returned error.
  store_.FailWhen(MemoryStore::PutOf("devices/dev-b.json"), ErrConflict);
  auto lost = Rename(ctx_, store_, authority_, "dev-b", "laptop");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "rename dev-b: memory store: PUT devices/dev-b.json: conflict");
  EXPECT_TRUE(base::Is(lost.error(), ErrConflict));
  EXPECT_EQ(store_.Writes().size(), 4u);
}

// The document to write back would go to the file of the id it carries, so a mismatch has to be
// caught on reading, before any write.
TEST_F(TransitionsTest, ADocumentUnderAnotherDevicesNameIsNotWrittenBack) {
  // devices/dev-c.json claims to be dev-a: revoking dev-c must not revoke
  // the authority's own file.
  store_.Put("devices/dev-c.json", MarshalDocument(DeviceOf("dev-a", "100.83.0.3")).value());
  auto refused = Revoke(ctx_, store_, authority_, "dev-c");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrMalformedDevice));
  EXPECT_FALSE(StoredDevice(store_, "dev-a").revoked);
  EXPECT_EQ(store_.Writes().size(), 0u);
}

// Rotating to the device that already believes itself the authority is not refused or skipped: the
// network document is written again, which repairs it. The second half hands the role from dev-a
// to dev-b and checks that the in-memory membership matches the store afterwards, document and sha
// alike.
TEST_F(TransitionsTest, RotateRecordsTheAuthorityInBothDocuments) {
  // The network document names another device (a hand-over that stopped
  // half way); the authority records itself again.
  Network elsewhere = NetworkOf("dev-c");
  PutNetwork(store_, elsewhere);
  ASSERT_TRUE(Rotate(ctx_, store_, authority_));
  EXPECT_EQ(StoredNetwork(store_).authority_device, "dev-a");
  EXPECT_EQ(authority_.network.authority_device, "dev-a");
  EXPECT_EQ(StoredDevice(store_, "dev-a").role, "authority");

  // A member takes the hub through the account's store.
  ASSERT_TRUE(RotateByAccount(ctx_, store_, member_));
  EXPECT_EQ(StoredNetwork(store_).authority_device, "dev-b");
  const Device b = StoredDevice(store_, "dev-b");
  EXPECT_EQ(b.role, "authority");
  EXPECT_EQ(member_.self, b);
  EXPECT_EQ(member_.self_sha, store_.Get("devices/dev-b.json")->sha);
  EXPECT_TRUE(member_.HoldsAuthority());
  // The former authority's document keeps its role.
  EXPECT_EQ(StoredDevice(store_, "dev-a").role, "authority");
}

// Rotate does not ask for the authority role, unlike Revoke and Rename, so the call succeeds for a
// plain member. Both stored documents and the membership must then agree on dev-b.
TEST_F(TransitionsTest, AMemberTakesTheAuthority) {
  // The authority is gone for good; a member moves the hub to itself.
  ASSERT_TRUE(Rotate(ctx_, store_, member_));
  EXPECT_EQ(StoredNetwork(store_).authority_device, "dev-b");
  EXPECT_EQ(member_.network.authority_device, "dev-b");
  const Device b = StoredDevice(store_, "dev-b");
  EXPECT_EQ(b.role, "authority");
  EXPECT_EQ(member_.self, b);
  EXPECT_EQ(member_.self_sha, store_.Get("devices/dev-b.json")->sha);
  EXPECT_TRUE(member_.HoldsAuthority());
  // The former authority's document keeps its role.
  EXPECT_EQ(StoredDevice(store_, "dev-a").role, "authority");
}

TEST_F(TransitionsTest, TwoRotationsAtOnceEndWithTheSecondWriter) {
  // dev-c's rotation lands between this device's read and write.
  bool played = false;
  // Only the first PUT of network.json is overtaken. That write conflicts, the retry reads the
  // document naming dev-c and replaces it with dev-b, so the later writer wins over a rotation
  // that had already landed.
  store_.SetHook([&](const MemoryStore::Call& c) {
    if (c.op == MemoryStore::Op::kPutFile && c.path == "network.json" && !played) {
      played = true;
      PutNetwork(store_, NetworkOf("dev-c"));
    }
    return base::Error();
  });
  ASSERT_TRUE(RotateByAccount(ctx_, store_, member_));
  EXPECT_EQ(StoredNetwork(store_).authority_device, "dev-b");
  EXPECT_EQ(store_.Writes().size(), 3u);  // network twice, own file once
}

// The rotation is two separate writes and the first is not undone when the second fails. The
// network names dev-b in the store and in memory, while the own document still says member, so
// HoldsAuthority stays false: being named in the network is not enough for it.
TEST_F(TransitionsTest, ARotationWhoseOwnFileWriteFailsKeepsTheNewNetwork) {
  store_.FailWhen(MemoryStore::PutOf("devices/dev-b.json"), base::Error("memory store: PUT: down"));
  const Device before = member_.self;
  auto failed = RotateByAccount(ctx_, store_, member_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "rotate the authority to dev-b: record the role in this device's own file: memory "
            "store: PUT: down");
  EXPECT_EQ(member_.network.authority_device, "dev-b");
  EXPECT_EQ(StoredNetwork(store_).authority_device, "dev-b");
  EXPECT_EQ(member_.self, before);
  EXPECT_FALSE(member_.HoldsAuthority());
}

TEST(WithConflictRetry, RunsOnceMoreOnlyAfterAConflict) {
  // Wrapped on purpose: the retry has to recognise a conflict by its cause, as real store errors
  // carry text around it.
  const base::Error conflict = base::Wrap(ErrConflict, "memory store: PUT x");
  const base::Error other("boom");
  // An empty error stands for success. Each case needs at least as many results as expected runs,
  // because every run takes the next entry. The last case shows that a second conflict is returned
  // and not tried a third time.
  struct Case {
    std::vector<base::Error> results;  // what each run returns
    int runs;
    bool ok;
  };
  const Case cases[] = {
      {{base::Error()}, 1, true},
      {{other}, 1, false},
      {{conflict, base::Error()}, 2, true},
      {{conflict, conflict}, 2, false},
  };
  for (const Case& c : cases) {
    int runs = 0;
    auto status = WithConflictRetry([&]() -> base::Status {
      const base::Error& e = c.results[runs++];
      if (e) return base::Fail(e);
      return base::Ok();
    });
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(status.has_value(), c.ok);
  }
}

}  // namespace
}  // namespace membership
