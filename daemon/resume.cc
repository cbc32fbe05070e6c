// Resume: bring the active saved network back from disk at start-up (and
// after a command switched networks), or leave the daemon unenrolled or
// revoked. resume never fails: every failure leaves a state word and at
// most one log line, and the control socket keeps serving.
#include <fmt/format.h>

#include "base/files.h"
#include "daemon/daemon.h"
#include "daemon/saved_networks.h"
#include "github/client.h"
#include "hosted/client.h"
#include "keystore/keystore.h"
#include "membership/membership.h"

namespace dovand {

// Loads the account, the token and the cached membership in that order, and touches the overlay
// only when all three are there. With no active slot it returns and leaves the state word as it
// was.
void Daemon::resume() {
  const std::string slot = activeSlotID();
  if (slot.empty()) return;
  const std::filesystem::path dir = SlotDir(opts_.DataDir, slot);

  auto account = LoadAccount(dir);
  if (!account) {
    // A missing account file just means the slot was never enrolled, so it is not logged; any
    // other read or parse error is.
    if (!base::Is(account.error(), base::ErrNotExist))
      logf(fmt::format("resume: {}; this device has to be enrolled again", account.error()));
    setState(kStateUnenrolled);
    return;
  }
  // Returns the loaded account unchanged when nothing needs moving or the rewrite fails, so acct
  // is usable either way.
  Account acct = MigrateLegacyHostedAccount(dir, *account, std::string(kRetiredControlPlaneURL),
                                            std::string(kStandardControlPlaneURL), log_);

  std::shared_ptr<keystore::Store> ks;
  std::string device_id;
  {
    std::lock_guard lock(mu_);
    ks = ks_;
    device_id = device_id_;
  }
  // Having no open key store is turned into an error result, so it takes the same exit as an
  // unreadable token.
  auto token = ks ? ks->LoadToken(device_id)
                  : base::Result<std::string>(base::Failf("keystore: no key store is open"));
  if (!token) {
    logf(fmt::format("resume: {}; this device has to be enrolled again", token.error()));
    setState(kStateUnenrolled);
    return;
  }

  auto resumed = membership::ResumeFromCache(dir, device_id);
  if (!resumed) {
    // Told apart from the other failures because a revoked device gets its own state and is not
    // told to enroll again.
    if (base::Is(resumed.error(), membership::ErrRevoked)) {
      logf("this device has been revoked from its network; the overlay will not start");
      setState(kStateRevoked);
      return;
    }
    logf(fmt::format("resume: {}; this device has to be enrolled again", resumed.error()));
    setState(kStateUnenrolled);
    return;
  }

  // Set only once everything on disk has been read, so a failed load never shows as starting.
  setState(kStateStarting);
  std::shared_ptr<store::Store> store;
  std::optional<http::Client> http;
  // Left empty unless the options supply a client; both kinds of store receive it.
  if (opts_.HTTPClient) http = *opts_.HTTPClient;
  if (acct.Hosted()) {
    auto hosted = hosted::NewHostedClient(acct.worker_url, acct.network_id, *token, http);
    hosted->WithAccountsURL(opts_.AccountsURL);
    store = hosted;
  } else {
    store = github::NewClient(opts_.BaseURL, *token, acct.owner, acct.repo, http);
  }

  auto member = std::make_shared<membership::SharedMembership>(resumed->membership);
  // The snapshot is passed as a pointer into the local result, so it is valid only until resume
  // returns.
  if (auto st = startOverlay(store, member, &resumed->snapshot); !st) {
    logf(fmt::format("resume: {}", st.error()));
    setState(kStateUnenrolled);
    return;
  }
  setState(kStateRunning);
}

}  // namespace dovand
