// The group's file lane of a team network through the hosted store, and the
// best-effort goodbye to a team network this station leaves or switches
// away from.
//
// The file operations run on the control connection's thread, not as
// commands: they read the active saved network from disk and the running
// store under the daemon lock, and call the store outside it.
#include <fmt/format.h>

#include "base/text.h"
#include "control/group_files.h"
#include "daemon/daemon.h"
#include "daemon/saved_networks.h"
#include "hosted/client.h"
#include "hosted/errors.h"
#include "keystore/keystore.h"

namespace dovand {
namespace {

// Ties the refusals teamNetwork raises itself to one kind, control::ErrNotOnTeamNetwork, so a
// caller can match the kind while why tells the user which condition failed.
base::Error notOnTeam(std::string_view why) {
  return control::GroupFileError(control::ErrNotOnTeamNetwork, why);
}

}  // namespace

// Turns a store failure into the error the control connection answers with. The three known causes
// are tested in turn and get a fixed text of their own, without the store's wording. Whatever
// matches none of them falls through to the upstream case at the end.
base::Error groupWireError(const base::Error& err) {
  using control::GroupFileError;
  if (base::Is(err, hosted::ErrDenied)) {
    return GroupFileError(control::ErrNotAWriter,
                          "only the network's authority, or the station carrying its hub duty, "
                          "may write the group's files");
  }
  if (base::Is(err, store::ErrNotFound)) {
    return GroupFileError(control::ErrNoSuchFile,
                          "the group's file lane holds nothing at that path");
  }
  // The store reports a conflict when the sha given to PutFile no longer fits, so this is the
  // normal outcome of two writers racing, not a transport failure.
  if (base::Is(err, store::ErrConflict)) {
    return GroupFileError(control::ErrShaMismatch,
                          "the file changed on the network since it was read \xe2\x80\x94 read it "
                          "again and decide");
  }
  // The original error is wrapped beside ErrUpstream and also printed in the text, so an
  // unexpected cause such as a timeout stays visible to the caller.
  return base::WrapAll({control::ErrUpstream, err},
                       fmt::format("{}: {}", control::ErrUpstream, err));
}

// Gate for the three file operations: it returns a group id and a client only when the saved
// network on disk and the running store agree. The disk is read first and without the daemon lock,
// and each failed step has its own message.
base::Result<Daemon::TeamNetwork> Daemon::teamNetwork() const {
  auto slot = ActiveSlot(opts_.DataDir);
  if (!slot) return base::Fail(notOnTeam("this station's saved networks could not be read"));
  if (slot->empty()) return base::Fail(notOnTeam("this station has no active network"));
  auto account = LoadAccount(SlotDir(opts_.DataDir, *slot));
  if (!account) return base::Fail(notOnTeam("this station's active network names no group"));
  if (account->group_id.empty()) {
    return base::Fail(
        notOnTeam("this station's active network is its own, not a group's \xe2\x80\x94 join the "
                  "team network to reach its files"));
  }
  // The shared pointer is copied under mu_ and used after the lock is dropped. The copy keeps the
  // client alive even if the daemon replaces client_ meanwhile, and no store call holds up the
  // daemon lock.
  std::shared_ptr<store::Store> running;
  {
    std::lock_guard lock(mu_);
    running = client_;
  }
  // The cast gives null both when no store is running and when the running one is not a hosted
  // client, so one check covers both.
  auto hc = std::dynamic_pointer_cast<hosted::HostedClient>(running);
  if (!hc) return base::Fail(notOnTeam("this station is not running its team network right now"));
  // The active slot on disk and client_ can differ during a switch. Without this comparison a read
  // or write meant for one group could reach the network of another.
  if (hc->NetworkID() != account->network_id) {
    return base::Fail(notOnTeam(
        "this station is between networks \xe2\x80\x94 the one it is running is not the group's"));
  }
  return TeamNetwork{account->group_id, std::move(hc)};
}

base::Result<control::GroupListing> Daemon::groupFiles(const base::Context& ctx,
                                                       const std::string& dir) const {
  auto team = teamNetwork();
  if (!team) return base::Fail(team.error());
  // The path is checked and mapped to a store path before the timeout starts, so a bad dir fails
  // without a network call.
  auto store_path = control::GroupDirPath(dir);
  if (!store_path) return base::Fail(store_path.error());
  auto [limited, cancel] = base::WithTimeout(ctx, kGroupFileTimeout, clock_);
  auto listed = team->client->ListDir(limited, *store_path);
  // Called before the result is looked at, so the timeout is released on success and failure
  // alike.
  cancel();
  if (!listed) return base::Fail(groupWireError(listed.error()));
  control::GroupListing out{.GroupID = team->group_id, .Entries = {}};
  for (const store::Entry& e : *listed) {
    out.Entries.push_back(control::GroupEntry{
        .Name = e.name,
        .Path = dir.empty() ? e.name : dir + "/" + e.name,
        .Kind = "file",
        .SHA = e.sha,
    });
  }
  return out;
}

// Reads one file through the same gate, path check and timeout as groupFiles. The SHA returned
// with the content is what a caller hands back to putGroupFile as expected_sha.
base::Result<control::GroupFile> Daemon::groupFile(const base::Context& ctx,
                                                   const std::string& path) const {
  auto team = teamNetwork();
  if (!team) return base::Fail(team.error());
  auto store_path = control::GroupFilePath(path);
  if (!store_path) return base::Fail(store_path.error());
  auto [limited, cancel] = base::WithTimeout(ctx, kGroupFileTimeout, clock_);
  auto file = team->client->GetFile(limited, *store_path);
  cancel();
  if (!file) return base::Fail(groupWireError(file.error()));
  return control::GroupFile{.Path = path, .Content = file->data, .SHA = file->sha};
}

base::Result<control::GroupFileWritten> Daemon::putGroupFile(
    const base::Context& ctx, const std::string& path, const std::string& content,
    const std::string& expected_sha) const {
  auto team = teamNetwork();
  if (!team) return base::Fail(team.error());
  auto store_path = control::GroupFilePath(path);
  if (!store_path) return base::Fail(store_path.error());
  auto [limited, cancel] = base::WithTimeout(ctx, kGroupFileTimeout, clock_);
  // expected_sha goes to the store unchanged, and the comparison happens there rather than here. A
  // separate read and compare on this side would leave a gap in which another writer could slip
  // in.
  auto sha = team->client->PutFile(limited, *store_path, content, expected_sha, kGroupFileMessage);
  cancel();
  if (!sha) return base::Fail(groupWireError(sha.error()));
  return control::GroupFileWritten{.SHA = *sha};
}

// Works from the slot's own directory instead of the running client, because the network being
// left may no longer be the one that runs. It returns nothing: a failure ends the goodbye and does
// not stop the leave.
void Daemon::signalGroupLeave(const base::Context& ctx, const std::string& slot_id,
                              bool retire) const {
  // The id becomes part of a path in the next step, so anything that is not a slot id stops here.
  if (slot_id.empty() || !IsSlotID(slot_id)) return;
  const std::filesystem::path dir = SlotDir(opts_.DataDir, slot_id);
  auto account = LoadAccount(dir);
  // A network that is not hosted or names no group has nobody to tell, so this is a quiet return,
  // unlike the logged failures below.
  if (!account || !account->Hosted() || account->group_id.empty()) return;
  auto device_id = ReadDeviceID(dir / kDeviceIDFileName);
  if (!device_id) return;
  auto ks = keystore::Open(dir / kKeysDirName);
  // A key store that did not open is turned into a failed result, so both failures share the one
  // check and log line that follow.
  auto credential = ks ? ks->LoadToken(*device_id)
                       : base::Result<std::string>(base::Failf("keystore: no key store is open"));
  if (!credential) {
    logf(fmt::format("leave: {} holds no credential to say goodbye with: {}", slot_id,
                     credential.error()));
    return;
  }
  std::optional<http::Client> http;
  if (opts_.HTTPClient) http = *opts_.HTTPClient;
  auto client =
      hosted::NewHostedClient(account->worker_url, account->network_id, *credential, http);
  auto [limited, cancel] = base::WithTimeout(ctx, kGroupLeaveTimeout, clock_);
  auto told = client->LeaveGroupNetwork(limited, *device_id, retire);
  cancel();
  if (!told) {
    logf(fmt::format("leave: tell {}'s team network this station is off it: {}", slot_id,
                     told.error()));
    return;
  }
  logf(fmt::format("told {}'s team network this station is off it (retire={})", slot_id, retire));
}

}  // namespace dovand
