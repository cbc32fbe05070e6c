/*
 * Checks how saved networks are kept on disk: one directory per network under "networks", and an
 * "active" file beside it naming the one in use. Each test fills its own scratch data directory,
 * by hand or through the calls under test, and compares results, file contents, modes and
 * directory listings with fixed expectations. Log lines gathered by the fixture show which
 * failures are reported and which cases stay silent. The tests run from the marker and the slot
 * list through device ids and accounts to moving the older flat layout, copying an identity
 * between slots and forgetting keys.
 */
#include "daemon/saved_networks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "membership/snapshot.h"
#include "testing/membership_fixtures.h"
#include "testing/scratch_dir.h"

namespace dovand {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// All three have the accepted form, "net-" and twelve lowercase hex digits, and sort in the order
// A, B, C. The listing tests rely on that order.
constexpr char kSlotA[] = "net-0000000000aa";
constexpr char kSlotB[] = "net-0000000000bb";
constexpr char kSlotC[] = "net-0000000000cc";

class SavedNetworksTest : public ::testing::Test {
 protected:
  engine::Logf Logger() {
    // The line is copied into a string because the view need not outlive the call. The callback
    // holds the fixture's pointer, so it must not be used after the test ends.
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }
  fs::path Slot(const std::string& id) {
    // Makes the directory as well as naming it. Tests that need a slot to be absent, or to be
    // created by the code under test, call SlotDir alone.
    fs::create_directories(SlotDir(data_, id));
    return SlotDir(data_, id);
  }

  scratch::Dir tmp_{"saved-networks"};
  // Initialised from tmp_, so it has to stay declared after it.
  fs::path data_ = tmp_.path();
  std::vector<std::string> lines_;
};

Account GitHub(std::string owner, std::string repo) {
  return Account{.owner = std::move(owner), .repo = std::move(repo)};
}
Account Hosted(std::string worker, std::string network) {
  return Account{
      .kind = "hosted", .worker_url = std::move(worker), .network_id = std::move(network)};
}

TEST_F(SavedNetworksTest, NoNetworksDirectoryMeansNoSlots) {
  // A missing "networks" directory is an empty list and not an error, unlike a plain file in its
  // place, which a later test covers.
  EXPECT_THAT(ListSlots(data_).value(), ElementsAre());
  EXPECT_EQ(ActiveSlot(data_).value(), "");
  EXPECT_TRUE(SavedNetworks(data_, Logger()).empty());
  EXPECT_TRUE(lines_.empty()) << "nothing to complain about";
}

TEST_F(SavedNetworksTest, ActiveMarkerCountsOnlyForAnExistingSlot) {
  // Setting the marker does not require the slot to exist. The check is made on reading, so
  // ActiveSlot gives "" until the directory appears.
  ASSERT_TRUE(SetActiveSlot(data_, kSlotA));
  EXPECT_EQ(scratch::Slurp(data_ / "active"), std::string(kSlotA) + "\n");
  EXPECT_EQ(scratch::ModeOf(data_ / "active"), 0600u);
  EXPECT_EQ(scratch::Names(data_), std::vector<std::string>{"active"}) << "no temporary file";
  EXPECT_EQ(ActiveSlot(data_).value(), "") << "the slot's directory is missing";

  Slot(kSlotA);
  EXPECT_EQ(ActiveSlot(data_).value(), kSlotA);

  // Whatever else the file holds is never used as a path.
  fs::create_directories(data_ / "elsewhere");
  // The directory made above is where "networks/../elsewhere" would lead, so the first text is
  // turned down for its form and not for lack of a target. The others have uppercase hex digits,
  // four digits instead of twelve, and nothing but a line end.
  for (const std::string text : {"../elsewhere\n", "net-0000000000AA\n", "net-00aa\n", "\n"}) {
    scratch::Put(data_ / "active", text);
    EXPECT_EQ(ActiveSlot(data_).value(), "") << text;
  }
  // The writer applies the same rule as the reader, but reports an error where the reader just
  // answers "".
  auto refused = SetActiveSlot(data_, "../elsewhere");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dovand: \"../elsewhere\" is not a saved network's id");

  // An empty id means no active network: the marker file is removed, not written blank.
  ASSERT_TRUE(SetActiveSlot(data_, ""));
  EXPECT_FALSE(fs::exists(data_ / "active"));
  EXPECT_TRUE(SetActiveSlot(data_, "")) << "clearing twice is fine";
}

TEST_F(SavedNetworksTest, SlotsAreDirectoriesInNameOrder) {
  Slot(kSlotC);
  Slot(kSlotA);
  // Listing asks only whether the entry is a directory. This name is not of the minted form and is
  // still listed, while the file below has a well-formed name and is left out.
  Slot("odd-name");
  scratch::Put(data_ / "networks" / "net-0000000000dd", "a file, not a slot");
  EXPECT_THAT(ListSlots(data_).value(), ElementsAre(kSlotA, kSlotC, "odd-name"));
  EXPECT_TRUE(IsSlotID(MintSlotID().value()));
  EXPECT_THAT(MintSlotID().value(), MatchesRegex("net-[0-9a-f]{12}"));
}

TEST_F(SavedNetworksTest, DeviceIDIsMintedOnceAndKept) {
  const fs::path slot = Slot(kSlotA);
  std::vector<std::string> got(8);
  {
    // The threads join when this block closes, so every result is in place before the checks read
    // it. The vector has its full size beforehand and each thread writes its own element, so no
    // lock is needed.
    std::vector<std::jthread> starts;
    for (size_t i = 0; i < got.size(); ++i)
      starts.emplace_back([&, i] { got[i] = DeviceIDIn(slot).value(); });
  }
  EXPECT_THAT(got[0], MatchesRegex("dev-[0-9a-f]{12}"));
  for (const auto& id : got) EXPECT_EQ(id, got[0]) << "racing starts end with one id";
  EXPECT_EQ(scratch::Slurp(slot / "device-id"), got[0] + "\n");
  EXPECT_EQ(scratch::ModeOf(slot / "device-id"), 0600u);
  // Losers of the race must leave nothing behind, neither a second id nor a temporary file.
  EXPECT_EQ(scratch::Names(slot), std::vector<std::string>{"device-id"});
  EXPECT_EQ(DeviceIDIn(slot).value(), got[0]);
}

TEST_F(SavedNetworksTest, DeviceIDsThatAreRefused) {
  const fs::path path = Slot(kSlotA) / "device-id";
  // A leading dash, a slash, a backslash and a NUL byte are each refused, and the message quotes
  // the id with escapes: a backslash is doubled and NUL reads \x00. The NUL case passes its length
  // of 4, since a plain literal would end at "dev". The last case is only white space, which is
  // trimmed first and so counts as empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-dev-1\n", "dovand: " + path.string() +
                       " holds \"-dev-1\", which is not a name a device can be filed under"},
      {"dev/1\n", "dovand: " + path.string() +
                      " holds \"dev/1\", which is not a name a device can be filed under"},
      {"dev\\1\n", "dovand: " + path.string() +
                       " holds \"dev\\\\1\", which is not a name a device can be filed under"},
      {std::string("dev\0", 4), "dovand: " + path.string() +
                                    " holds \"dev\\x00\", which is not a name a device can be "
                                    "filed under"},
      {" \n\t\n", "dovand: " + path.string() + " is empty, so this device has no identity to use"},
  };
  for (const auto& [content, want] : cases) {
    scratch::Put(path, content);
    auto id = DeviceIDIn(path.parent_path());
    ASSERT_FALSE(id) << content;
    EXPECT_EQ(id.error().text(), want);
    EXPECT_EQ(scratch::Slurp(path), content) << "a refused id is never replaced";
  }
  // Surrounding spaces are trimmed on reading, and an id that was not minted here is accepted as
  // long as it can serve as a file name.
  scratch::Put(path, "  legacy-name  \n");
  EXPECT_EQ(ReadDeviceID(path).value(), "legacy-name") << "the dev- form is not required";
}

TEST_F(SavedNetworksTest, AccountRoundTripAndRefusals) {
  const fs::path slot = Slot(kSlotA);
  Account hosted = Hosted("https://cp.example", "net_abc");
  hosted.group_id = "grp-1";
  ASSERT_TRUE(SaveAccount(slot, hosted));
  // Fields without a value are left out of the file, so a hosted account shows no owner or repo.
  EXPECT_EQ(scratch::Slurp(slot / "github-account.json"),
            "{\n  \"kind\": \"hosted\",\n  \"worker_url\": \"https://cp.example\",\n"
            "  \"network_id\": \"net_abc\",\n  \"group_id\": \"grp-1\"\n}\n");
  EXPECT_EQ(scratch::ModeOf(slot / "github-account.json"), 0600u);
  EXPECT_EQ(LoadAccount(slot).value(), hosted);
  // Saving replaces the whole file. None of the hosted keys written above may remain, or the next
  // load would mix two accounts.
  ASSERT_TRUE(SaveAccount(slot, GitHub("acme", "fleet")));
  EXPECT_EQ(scratch::Slurp(slot / "github-account.json"),
            "{\n  \"owner\": \"acme\",\n  \"repo\": \"fleet\"\n}\n");
  EXPECT_EQ(scratch::Names(slot), std::vector<std::string>{"github-account.json"});

  // A hosted account needs its network id and a GitHub one needs both owner and repo. The check
  // runs before anything is written, and the message differs by kind.
  auto unsaved = SaveAccount(slot, Hosted("https://cp.example", ""));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().text(),
            "dovand: \"\" at \"https://cp.example\" is not a hosted network to come back to");
  EXPECT_EQ(SaveAccount(slot, Account{.kind = "github", .owner = "acme"}).error().text(),
            "dovand: \"acme\"/\"\" is not a network to come back to");

  const fs::path file = slot / "github-account.json";
  // Loading applies the same completeness check as saving, so well-formed JSON is not enough. The
  // inner error is kept after the file's path.
  scratch::Put(file, R"({"kind": "hosted", "worker_url": "https://cp.example"})");
  EXPECT_EQ(LoadAccount(slot).error().text(),
            "dovand: " + file.string() +
                " names no network to come back to: dovand: \"\" at \"https://cp.example\" is not "
                "a hosted network to come back to");
  scratch::Put(file, "{not json");
  EXPECT_THAT(LoadAccount(slot).error().text(),
              StartsWith("dovand: parse " + file.string() + ": "));
  fs::remove(file);
  // A missing file stays recognisable as ErrNotExist, which lets a caller tell "no account yet"
  // from a damaged one.
  EXPECT_TRUE(base::Is(LoadAccount(slot).error(), base::ErrNotExist));
}

TEST_F(SavedNetworksTest, LegacyLayoutMovesIntoAnActiveSlotOnce) {
  // The older layout keeps one network's files directly in the data directory. Four of these
  // entries belong to the network and move into the slot; ssh-door.json belongs to the station and
  // stays at the top.
  scratch::Put(data_ / "device-id", "dev-00000000abcd\n");
  scratch::Put(data_ / "github-account.json", R"({"owner": "acme", "repo": "fleet"})");
  scratch::Put(data_ / "controlplane-cache.json", "{}");
  scratch::Put(data_ / "keys" / "dev-00000000abcd.key", "k\n");
  scratch::Put(data_ / "ssh-door.json", "{}");

  auto slot = MigrateLegacyLayout(data_, Logger());
  ASSERT_TRUE(slot) << slot.error().text();
  EXPECT_TRUE(IsSlotID(*slot));
  EXPECT_THAT(lines_, ElementsAre("saved networks: migrated this station's network into " + *slot +
                                  " (active)"));
  EXPECT_EQ(ActiveSlot(data_).value(), *slot);
  EXPECT_EQ(scratch::Names(SlotDir(data_, *slot)),
            (std::vector<std::string>{"controlplane-cache.json", "device-id", "github-account.json",
                                      "keys"}));
  EXPECT_EQ(scratch::Names(data_),
            (std::vector<std::string>{"active", "networks", "ssh-door.json"}));
  // The station must come out with the identity it had. A newly minted id would make it a
  // different device to its network.
  EXPECT_EQ(DeviceIDIn(SlotDir(data_, *slot)).value(), "dev-00000000abcd");

  lines_.clear();
  // With an active slot and nothing left to move, the call returns the same id, logs nothing and
  // creates no second slot.
  EXPECT_EQ(MigrateLegacyLayout(data_, Logger()).value(), *slot) << "a second start keeps it";
  EXPECT_TRUE(lines_.empty());
  EXPECT_THAT(ListSlots(data_).value(), ElementsAre(*slot));
}

TEST_F(SavedNetworksTest, InterruptedMigrationIsFinishedInTheSameSlot) {
  // A crash after the account moved and before the identity did.
  Slot(kSlotA);
  // The marker is already set at this point, and it is what leads the next run back to slot A.
  // Starting a new slot instead would part the account from the device id still lying at the top.
  ASSERT_TRUE(SetActiveSlot(data_, kSlotA));
  scratch::Put(SlotDir(data_, kSlotA) / "github-account.json", R"({"owner": "a", "repo": "b"})");
  scratch::Put(data_ / "device-id", "dev-00000000abcd\n");
  scratch::Put(data_ / "controlplane-cache.json", "{}");

  EXPECT_EQ(MigrateLegacyLayout(data_, Logger()).value(), kSlotA);
  EXPECT_THAT(ListSlots(data_).value(), ElementsAre(kSlotA));
  EXPECT_EQ(
      scratch::Names(SlotDir(data_, kSlotA)),
      (std::vector<std::string>{"controlplane-cache.json", "device-id", "github-account.json"}));
}

TEST_F(SavedNetworksTest, ListedInSlotOrderWithCachedFacts) {
  // Made in an order unlike the slot ids; the active one is in the middle.
  const fs::path c = Slot(kSlotC);
  ASSERT_TRUE(SaveAccount(c, GitHub("acme", "fleet")));
  scratch::Put(c / "device-id", "dev-c\n");

  const fs::path a = Slot(kSlotA);
  ASSERT_TRUE(SaveAccount(a, Hosted("https://cp.example", "net_a")));
  scratch::Put(a / "device-id", "dev-a\n");
  // The role and the revoked flag are taken from the device entry whose id matches the slot's
  // device-id file, and the purpose from the network. The hub has another role and is not revoked,
  // so picking the wrong entry would show in the row.
  membership::Snapshot snap{
      .network = membershiptest::NetworkOf("dev-hub"),
      .devices = {membershiptest::DeviceOf("dev-a", "100.83.0.2"),
                  membershiptest::DeviceOf("dev-hub", "100.83.0.1", "authority")}};
  snap.network.purpose = "place";
  snap.devices[0].revoked = true;
  ASSERT_TRUE(membership::SaveSnapshot(a, snap));

  const fs::path b = Slot(kSlotB);
  // This account parses but has no network_id, so loading refuses it and the slot gets no row.
  scratch::Put(b / "github-account.json", R"({"kind": "hosted", "worker_url": "https://x"})");
  Slot("net-0000000000bc");  // no account at all

  // Being active sets the flag on the row but does not move it to the front: slot C is active and
  // still comes after A.
  ASSERT_TRUE(SetActiveSlot(data_, kSlotC));
  const auto rows = SavedNetworks(data_, Logger());
  ASSERT_EQ(rows.size(), 2u) << "slots whose account does not load are left out";
  EXPECT_EQ(rows[0], (SavedNetwork{.ID = kSlotA,
                                   .Active = false,
                                   .ControlPlane = "hosted",
                                   .NetworkID = "net_a",
                                   .DeviceID = "dev-a",
                                   .Role = "member",
                                   .Revoked = true,
                                   .Purpose = "place"}));
  // Slot C has no snapshot saved, so its role and purpose stay empty and it is not marked revoked.
  // The row is still listed, because only the account is required.
  EXPECT_EQ(rows[1], (SavedNetwork{.ID = kSlotC,
                                   .Active = true,
                                   .ControlPlane = "github",
                                   .Repo = "acme/fleet",
                                   .DeviceID = "dev-c"}));

  // The search goes in slot order and returns the first match without favouring the active slot.
  // The first predicate passes over hosted A and finds C, the second accepts anything and gets A
  // although C is active, and the third matches nothing and gives "".
  EXPECT_EQ(SlotWithAccount(
                data_, [](const Account& acc) { return !acc.Hosted(); }, Logger()),
            kSlotC);
  EXPECT_EQ(SlotWithAccount(
                data_, [](const Account&) { return true; }, Logger()),
            kSlotA);
  EXPECT_EQ(SlotWithAccount(
                data_, [](const Account& acc) { return acc.network_id == "x"; }, Logger()),
            "");
}

TEST_F(SavedNetworksTest, UnreadableNetworksDirectoryIsLoggedAndGivesNothing) {
  // A file where the directory should be makes listing fail. ListSlots hands the error to its
  // caller, while SavedNetworks and SlotWithAccount each log it and carry on with an empty result,
  // hence the two lines below.
  scratch::Put(data_ / "networks", "not a directory");
  EXPECT_FALSE(ListSlots(data_));
  EXPECT_TRUE(SavedNetworks(data_, Logger()).empty());
  EXPECT_EQ(SlotWithAccount(
                data_, [](const Account&) { return true; }, Logger()),
            "");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[0], StartsWith("saved networks: dovand: list saved networks: open "));
}

TEST_F(SavedNetworksTest, InheritedIdentityCopiesAKeyFileWhenThereIsOne) {
  const fs::path from = Slot(kSlotA);
  scratch::Put(from / "device-id", "dev-00000000abcd\n");
  scratch::Put(from / "keys" / "dev-00000000abcd.key", "the-key\n");
  // Slot B has no directory yet, so the call has to create it. The copied key and its directory
  // must end up readable by the owner alone.
  ASSERT_TRUE(InheritIdentity(data_, kSlotA, kSlotB));
  const fs::path to = SlotDir(data_, kSlotB);
  EXPECT_EQ(scratch::Slurp(to / "device-id"), "dev-00000000abcd\n");
  EXPECT_EQ(scratch::Slurp(to / "keys" / "dev-00000000abcd.key"), "the-key\n");
  EXPECT_EQ(scratch::ModeOf(to / "keys" / "dev-00000000abcd.key"), 0600u);
  EXPECT_EQ(scratch::ModeOf(to / "keys"), 0700u);

  // On the keychain store there is no key file: only the id is inherited.
  fs::remove(from / "keys" / "dev-00000000abcd.key");
  // A missing key file is no failure, whereas a missing source slot, tried below, is an error that
  // names the slot.
  ASSERT_TRUE(InheritIdentity(data_, kSlotA, kSlotC));
  EXPECT_EQ(scratch::Slurp(SlotDir(data_, kSlotC) / "device-id"), "dev-00000000abcd\n");
  EXPECT_TRUE(scratch::Names(SlotDir(data_, kSlotC) / "keys").empty());

  auto missing = InheritIdentity(data_, "net-0000000000ee", kSlotC);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(),
              StartsWith("dovand: inherit identity from net-0000000000ee: "));
}

TEST_F(SavedNetworksTest, LegacyHostedAddressIsRewrittenOnce) {
  const fs::path slot = Slot(kSlotA);
  const Account old = Hosted("https://old.example", "net_a");
  ASSERT_TRUE(SaveAccount(slot, old));
  // The result is both returned and saved, so the address in use and the one on disk agree.
  const Account now =
      MigrateLegacyHostedAccount(slot, old, "https://old.example", "https://new.example", Logger());
  EXPECT_EQ(now.worker_url, "https://new.example");
  EXPECT_EQ(LoadAccount(slot).value(), now);
  EXPECT_THAT(lines_, ElementsAre("control plane: https://old.example -> https://new.example (the "
                                  "owned front door; same worker, same network)"));

  lines_.clear();
  // None of these may change: the first already has the new address, the second has the old
  // address only as its owner with no worker_url, and the third differs by a trailing slash, since
  // the match is exact.
  for (const Account& other :
       {now, GitHub("https://old.example", "r"), Hosted("https://old.example/", "net_a")}) {
    EXPECT_EQ(MigrateLegacyHostedAccount(slot, other, "https://old.example", "https://new.example",
                                         Logger()),
              other);
  }
  EXPECT_TRUE(lines_.empty());

  // The slot's directory does not exist, so the save fails. The old account is returned in that
  // case and one line is logged, leaving the network usable under its former address.
  const Account kept = MigrateLegacyHostedAccount(
      data_ / "missing-slot", old, "https://old.example", "https://new.example", Logger());
  EXPECT_EQ(kept, old);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], StartsWith("resume: the control plane moved to https://new.example but "
                                    "the rewrite did not land, keeping the legacy address: "));
}

TEST_F(SavedNetworksTest, KeychainItemsSharedByAnInheritedSlotStay) {
  // Slots A and B carry the same device id, as they do after InheritIdentity. Keychain items are
  // not kept per slot, so removing them for A would take B's key away too.
  scratch::Put(Slot(kSlotA) / "device-id", "dev-shared\n");
  scratch::Put(Slot(kSlotB) / "device-id", "dev-shared\n");
  scratch::Put(Slot(kSlotC) / "device-id", "dev-own\n");
  // A tool that cannot start: reaching it shows as an error.
  keystore::KeychainStore keychain("/nonexistent/security");
  // Success here shows that the tool was never run, because running it could only fail. The false
  // result says the items were kept.
  auto shared = ForgetSlotSecrets(data_, kSlotA, keychain, "dev-shared");
  ASSERT_TRUE(shared) << shared.error().text();
  EXPECT_FALSE(*shared) << "slot B still uses the items";
  // No other slot has this id, so the delete is attempted, and its failure comes back as an error
  // instead of being passed over.
  auto own = ForgetSlotSecrets(data_, kSlotC, keychain, "dev-own");
  ASSERT_FALSE(own) << "the store was asked to forget";
  EXPECT_THAT(own.error().text(), HasSubstr("delete-generic-password"));

  // Files are per slot: forgetting in one slot's directory touches no other.
  scratch::Put(SlotDir(data_, kSlotA) / "keys" / "dev-shared.key", "k\n");
  keystore::FileStore files(SlotDir(data_, kSlotA) / "keys");
  // Slot B still has the same id, yet the key is deleted and the result is true: the sharing rule
  // does not hold back a file store.
  EXPECT_TRUE(ForgetSlotSecrets(data_, kSlotA, files, "dev-shared").value());
  EXPECT_FALSE(fs::exists(SlotDir(data_, kSlotA) / "keys" / "dev-shared.key"));
}

}  // namespace
}  // namespace dovand
