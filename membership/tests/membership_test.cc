// Reading the membership through both lanes, the authority test, and the
// resume from the snapshot cache.
#include "membership/membership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/membership_fixtures.h"
#include "testing/memory_store.h"

namespace membership {

using documents::Device;
using documents::ErrMalformedDevice;
using documents::MarshalDocument;
using store::ErrNotFound;
using store::Store;
using storetest::MemoryBookStore;
using storetest::MemoryStore;

namespace {

using namespace membershiptest;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Checks how a membership is read, who holds the authority in it and how it is resumed from disk.
// ReadMembership is run over a store that offers the whole address book in one call and over one
// that is read file by file, and both have to give the same sorted devices and the same unreadable
// ones. Further tests make one or both lanes fail to pin down when the second is tried and which
// error comes out. The last test saves a snapshot and resumes devices from it. This helper reduces
// devices to their ids in the order given, so order can be compared too.
std::vector<std::string> IDs(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const Device& d : devices) out.push_back(d.device_id);
  return out;
}

TEST(Membership, HoldsAuthorityByRoleOrOnATeamByTheNetworkDocument) {
  struct Case {
    bool team;
    std::string role;
    std::string authority_device;
    bool want;
  };
  const Case cases[] = {
      {false, "authority", "dev-b", true},  // the own role decides
      {false, "member", "dev-a", false},
      {true, "member", "dev-a", true},  // on a team the network document decides
      {true, "authority", "dev-b", false},
      {true, "authority", "", false},
  };
  for (const Case& c : cases) {
    Membership m{.self = DeviceOf("dev-a", "100.83.0.1", c.role),
                 .network = NetworkOf(c.authority_device),
                 .team = c.team};
    EXPECT_EQ(m.HoldsAuthority(), c.want) << c.team << " " << c.role << " " << c.authority_device;
    // The free function has to agree with the method and also accept a null pointer, for which the
    // answer is false.
    EXPECT_EQ(HoldsAuthority(&m), c.want);
  }
  EXPECT_FALSE(HoldsAuthority(nullptr));
}

// A network of three readable devices (stored out of order), one that does
// not parse, one over the size limit, one stored under another device's
// name and a stray file.
template <class S>
void SeedMixedNetwork(S& store) {
  // Puts the same contents into either kind of store, so that a difference between the lanes can
  // only come from the reading. Devices go in as c, a, b to make sure that the order returned
  // comes from sorting.
  PutNetwork(store, NetworkOf("dev-a"));
  PutDevice(store, DeviceOf("dev-c", "100.83.0.3"));
  PutDevice(store, DeviceOf("dev-a", "100.83.0.1", "authority"));
  PutDevice(store, DeviceOf("dev-b", "100.83.0.2"));
  store.Put("devices/dev-m.json", "{ not json");
  std::string huge = MarshalDocument(DeviceOf("dev-n", "100.83.0.4")).value();
  // Blanks after the opening brace keep the document valid JSON, so only the size limit can reject
  // it.
  huge.insert(1, documents::kMaxDocumentBytes, ' ');
  store.Put("devices/dev-n.json", huge);
  // The document itself is well formed; only the mismatch between file name and device id makes it
  // unreadable. Its address .9 must not turn up under dev-a.
  store.Put("devices/dev-x.json", MarshalDocument(DeviceOf("dev-a", "100.83.0.9")).value());
  // Not a device document by its name, so it has to be passed over and not counted among the
  // unreadable, which stay at three.
  store.Put("devices/notes.txt", "hello");
}

TEST(Membership, BothLanesSortDevicesAndSetUnreadableOnesApart) {
  base::Context ctx;
  MemoryStore per_file;
  MemoryBookStore bulk;
  SeedMixedNetwork(per_file);
  SeedMixedNetwork(bulk);

  // Both stores go in through the same base pointer, so ReadMembership itself has to find out
  // whether the bulk lane is there. The casts give the list one element type.
  for (Store* store : {static_cast<Store*>(&per_file), static_cast<Store*>(&bulk)}) {
    auto read = ReadMembership(ctx, *store);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->network.authority_device, "dev-a");
    EXPECT_THAT(IDs(read->devices), ElementsAre("dev-a", "dev-b", "dev-c"));
    ASSERT_EQ(read->unreadable.size(), 3u);
    EXPECT_EQ(read->unreadable[0].device_id, "dev-m");
    EXPECT_TRUE(base::Is(read->unreadable[0].err, ErrMalformedDevice));
    EXPECT_EQ(read->unreadable[1].device_id, "dev-n");
    EXPECT_TRUE(base::Is(read->unreadable[1].err, ErrMalformedDevice));
    EXPECT_THAT(read->unreadable[1].err.text(), HasSubstr("over the limit of 262144"));
    // A document under another device's name is never taken for that device.
    EXPECT_EQ(read->unreadable[2].device_id, "dev-x");
    EXPECT_TRUE(base::Is(read->unreadable[2].err, ErrMalformedDevice));
    EXPECT_THAT(read->unreadable[2].err.text(), HasSubstr("holds the document of \"dev-a\""));
  }
  // The bulk lane is one call and no file reads.
  EXPECT_EQ(bulk.BookCalls(), 1u);
  // A file count of zero shows that the book was not followed by a second pass through the files.
  EXPECT_EQ(bulk.CallCount(), 0u);
}

TEST(Membership, PerFileLaneSkipsAVanishedFileAndReadsNoDirectoryAsNoDevices) {
  base::Context ctx;
  MemoryStore store;
  PutNetwork(store, NetworkOf("dev-a"));
  // Only network.json exists, so listing the devices finds no directory. That is a network without
  // devices and not an error.
  auto empty = ReadMembership(ctx, store);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_THAT(empty->devices, IsEmpty());

  PutDevice(store, DeviceOf("dev-a", "100.83.0.1", "authority"));
  PutDevice(store, DeviceOf("dev-b", "100.83.0.2"));
  store.SetHook([&store](const MemoryStore::Call& c) {
    // Removes the file between the listing that named it and the read itself. A device that leaves
    // in that gap is skipped, and it is not reported as unreadable either.
    if (c.op == MemoryStore::Op::kGetFile && c.path == "devices/dev-b.json") store.Remove(c.path);
    return base::Error();
  });
  auto read = ReadMembership(ctx, store);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_THAT(IDs(read->devices), ElementsAre("dev-a"));

  store.SetHook(nullptr);
  // Any failure other than a missing file has to fail the whole read, or a short outage would look
  // like a device that left. The count of 1 limits the failure to a single read, so the next check
  // is not affected by it.
  store.FailWhen(MemoryStore::GetOf("devices/dev-a.json"), base::Error("memory store: GET: boom"),
                 1);
  auto failed = ReadMembership(ctx, store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "memory store: GET: boom");

  store.Remove("network.json");
  auto no_network = ReadMembership(ctx, store);
  ASSERT_FALSE(no_network);
  EXPECT_TRUE(base::Is(no_network.error(), ErrNotFound));
}

TEST(Membership, BulkLaneFallsBackToThePerFileLane) {
  base::Context ctx;
  // Wraps ErrNotFound, which marks the route as missing, whereas the outage below is a plain
  // error. Both lead to the per-file lane, but they differ in what is reported when that lane
  // fails too.
  const base::Error missing_route =
      base::Wrapf(ErrNotFound,
                  "hosted: GET /v1/networks/n/membership: the worker predates the address-book "
                  "route: {}",
                  ErrNotFound);
  const base::Error outage("hosted: GET /v1/networks/n/membership: 503 Service Unavailable");

  for (const base::Error& bulk_err : {missing_route, outage}) {
    // A fresh store per error keeps one round from leaning on the other's state.
    MemoryBookStore store;
    SeedMixedNetwork(store);
    store.SetBookError(bulk_err);
    auto read = ReadMembership(ctx, store);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_THAT(IDs(read->devices), ElementsAre("dev-a", "dev-b", "dev-c"));
    EXPECT_EQ(read->unreadable.size(), 3u);
  }

  // Both lanes failing: the bulk error as text, the per-file one wrapped.
  MemoryBookStore store;
  // Nothing is seeded in this store, so the per-file lane fails as well, on network.json.
  store.SetBookError(outage);
  auto failed = ReadMembership(ctx, store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "both membership lanes failed: bulk: hosted: GET /v1/networks/n/membership: 503 "
            "Service Unavailable; per-file: memory store: GET network.json: not found");
  // Only the per-file error can be matched by kind; the bulk error survives as text alone.
  EXPECT_TRUE(base::Is(failed.error(), ErrNotFound));

  // With the route missing the per-file lane's error is the read's own.
  store.SetBookError(missing_route);
  // A service without the route is no failure worth reporting, so the combined message must not
  // appear here.
  auto alone = ReadMembership(ctx, store);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(), "memory store: GET network.json: not found");
}

TEST(Membership, ABookWithoutTheNetworkDocumentIsNotFound) {
  base::Context ctx;
  MemoryBookStore store;
  // The book answers, with a device but no network. That counts as a real answer, so the read
  // fails as not found and does not try the files.
  PutDevice(store, DeviceOf("dev-a", "100.83.0.1", "authority"));
  auto read = ReadMembership(ctx, store);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "read network.json: not found");
  EXPECT_TRUE(base::Is(read.error(), ErrNotFound));
  EXPECT_EQ(store.CallCount(), 0u);  // no per-file lane behind a book that answered
}

TEST(Membership, ResumeFromTheCacheRefusesARevokedOrMissingDevice) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("resume_test_{}", ::getpid());
  // The first check needs a cache that is missing, so leftovers have to go before it.
  std::filesystem::remove_all(dir);

  auto none = ResumeFromCache(dir, "dev-a");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().text(),
              StartsWith("resume dev-a from the cache: read the control plane cache: "));

  Device revoked = DeviceOf("dev-r", "100.83.0.3");
  revoked.revoked = true;
  // The devices are given in id order, as a snapshot keeps them. The revoked one is included
  // because resuming has to tell revoked from absent.
  const Snapshot snapshot{
      NetworkOf("dev-a"),
      {DeviceOf("dev-a", "100.83.0.1", "authority"), DeviceOf("dev-b", "100.83.0.2"), revoked},
      At("2026-01-01T00:00:00Z")};
  ASSERT_TRUE(SaveSnapshot(dir, snapshot));

  auto ok = ResumeFromCache(dir, "dev-b");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->membership.self, snapshot.devices[1]);
  // The snapshot records no file versions, so a resumed membership has none to offer. Code that
  // writes the own file needs a live read first.
  EXPECT_EQ(ok->membership.self_sha, "");
  EXPECT_EQ(ok->membership.network.authority_device, "dev-a");
  EXPECT_FALSE(ok->membership.team);
  EXPECT_EQ(ok->snapshot.devices.size(), 3u);

  auto gone = ResumeFromCache(dir, "dev-z");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotEnrolled));
  EXPECT_EQ(gone.error().text(),
            "resume dev-z from the cache: this device has no file in the network: the cached "
            "membership has no file for it, so it has to enroll again");

  auto out = ResumeFromCache(dir, "dev-r");
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrRevoked));
  // The two refusals must stay distinct: a device missing from the cache is told to enroll again,
  // a revoked one is not.
  EXPECT_FALSE(base::Is(out.error(), ErrNotEnrolled));
  EXPECT_EQ(out.error().text(),
            "resume dev-r from the cache: this device has been revoked from the network");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace membership
