// The in-memory test store keeps the Store contract: content versions,
// compare-and-swap, files-only listings, and the injected failures the
// other tests rely on.
#include "testing/memory_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"

namespace store {

using storetest::MemoryStore;

namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Drives MemoryStore through the Store calls and through its test controls, which place files
// directly, fail a chosen call, run a hook or hide the repository. Each test builds its own store,
// so none depends on another's order. Results are asserted before they are dereferenced, and error
// kinds are told apart with base::Is, as callers of a Store do.
TEST(MemoryStore, VersionsAreGitBlobHashes) {
  EXPECT_EQ(MemoryStore::VersionOf(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // Git hashes a header before the content, here "blob 6" and a NUL ahead of the six bytes, so a
  // plain SHA-1 of the content would not match.
  EXPECT_EQ(MemoryStore::VersionOf("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
}

TEST(MemoryStore, PutIsACompareAndSwap) {
  base::Context ctx;
  MemoryStore store;
  auto v1 = store.PutFile(ctx, "/devices/a.json", "one", "", "create");
  ASSERT_TRUE(v1) << v1.error().text();
  EXPECT_EQ(*v1, MemoryStore::VersionOf("one"));

  // The first write had a leading slash. Only if both spellings name one file does this second
  // create, again with the empty version, conflict.
  auto again = store.PutFile(ctx, "devices/a.json", "two", "", "create");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrConflict));

  auto v2 = store.PutFile(ctx, "devices/a.json/", "two", *v1, "update");
  ASSERT_TRUE(v2);
  // v1 was right until the update above replaced it; presenting it again plays a writer that
  // missed that update.
  auto stale = store.PutFile(ctx, "devices/a.json", "three", *v1, "update");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrConflict));

  // A non-empty version for a file that does not exist is a lost swap, so the error is ErrConflict
  // and not ErrNotFound.
  auto gone = store.PutFile(ctx, "devices/b.json", "x", *v2, "update");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrConflict));

  // Reading back shows that the refused writes left both content and version alone.
  auto file = store.GetFile(ctx, "devices/a.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->data, "two");
  EXPECT_EQ(file->sha, *v2);
}

TEST(MemoryStore, ListsFilesOnlyAndTellsFilesFromDirectories) {
  base::Context ctx;
  MemoryStore store;
  store.Put("devices/b.json", "b");
  store.Put("devices/a.json", "a");
  // This file lies one level deeper, so the listing of devices must show neither it nor its
  // directory "old".
  store.Put("devices/old/c.json", "c");
  store.Put("network.json", "n");

  auto entries = store.ListDir(ctx, "devices/");
  ASSERT_TRUE(entries) << entries.error().text();
  // ElementsAre also checks the order: b was stored before a, yet a must come first.
  EXPECT_THAT(*entries, ElementsAre(Field(&Entry::path, "devices/a.json"),
                                    Field(&Entry::path, "devices/b.json")));
  EXPECT_EQ((*entries)[0].name, "a.json");
  EXPECT_EQ((*entries)[0].sha, MemoryStore::VersionOf("a"));

  auto root = store.ListDir(ctx, "");
  ASSERT_TRUE(root);
  EXPECT_THAT(*root, ElementsAre(Field(&Entry::name, "network.json")));

  auto missing = store.ListDir(ctx, "groups");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  // Using a file as a directory, or the reverse, must fail without ErrNotFound, or a caller would
  // take something that exists for missing.
  auto file_as_dir = store.ListDir(ctx, "network.json");
  ASSERT_FALSE(file_as_dir);
  EXPECT_FALSE(base::Is(file_as_dir.error(), ErrNotFound));

  auto dir_as_file = store.GetFile(ctx, "devices");
  ASSERT_FALSE(dir_as_file);
  EXPECT_FALSE(base::Is(dir_as_file.error(), ErrNotFound));
  // A path cannot be both file and directory: "devices" already has files below it, and the next
  // line would put one below a file.
  EXPECT_FALSE(store.PutFile(ctx, "devices", "x", "", "m"));
  EXPECT_FALSE(store.PutFile(ctx, "network.json/x", "x", "", "m"));
}

TEST(MemoryStore, AMissingRepositoryHoldsNothingUntilCreated) {
  base::Context ctx;
  MemoryStore store;
  store.SetRepoExists(false);
  EXPECT_EQ(store.RepoExists(ctx), false);
  auto get = store.GetFile(ctx, "network.json");
  ASSERT_FALSE(get);
  EXPECT_TRUE(base::Is(get.error(), ErrNotFound));
  ASSERT_TRUE(store.CreateRepo(ctx));
  EXPECT_EQ(store.RepoExists(ctx), true);
  // Creating is not repeatable: a repository that exists makes the call fail.
  EXPECT_FALSE(store.CreateRepo(ctx));
}

TEST(MemoryStore, FailsTheChosenCallWithoutEffectAndRecordsEveryCall) {
  base::Context ctx;
  MemoryStore store;
  // Calls count from 1, so the first write passes and the second fails. The failure is used up by
  // then, and the third write goes through.
  store.FailCall(2, ErrConflict);
  ASSERT_TRUE(store.PutFile(ctx, "a", "1", "", "first"));
  auto second = store.PutFile(ctx, "b", "2", "", "second");
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrConflict));
  // The injected error gains the operation and path in its text while base::Is still finds the
  // sentinel inside.
  EXPECT_EQ(second.error().text(), "memory store: PUT b: conflict");
  EXPECT_FALSE(store.Get("b"));
  // The empty version only creates, so this success also proves that the failed call stored
  // nothing.
  ASSERT_TRUE(store.PutFile(ctx, "b", "2", "", "third"));

  auto writes = store.Writes();
  // The failed write is recorded too. Its index is 2 at position 1, since the list itself counts
  // from 0.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].index, 2u);
  EXPECT_EQ(writes[1].message, "second");
}

TEST(MemoryStore, AHookCanPlayAnotherWriterInBetween) {
  base::Context ctx;
  MemoryStore store;
  std::string v1 = store.Put("network.json", "mine");
  // The hook has to run before the version is compared: its Put makes v1 stale in the middle of
  // the call. It also has to run without a lock that Put needs. The empty error lets the call go
  // on.
  store.SetHook([&store](const MemoryStore::Call& call) {
    if (call.op == MemoryStore::Op::kPutFile) store.Put(call.path, "theirs");
    return base::Error();
  });
  auto lost = store.PutFile(ctx, "network.json", "mine, changed", v1, "update");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrConflict));
  EXPECT_EQ(store.Get("network.json")->data, "theirs");
}

TEST(MemoryStore, AnEndedContextFailsTheCall) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  MemoryStore store;
  auto get = store.GetFile(ctx, "network.json");
  ASSERT_FALSE(get);
  // The file is missing as well, so this shows that the ended context is reported ahead of
  // ErrNotFound.
  EXPECT_TRUE(base::Is(get.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace store
