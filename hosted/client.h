// The hosted store: a network's documents in the hosted control-plane
// service (the worker), over HTTPS under "/v1/networks", with its change
// watch and relay websockets.
//
// HostedClient is the second store::Store back end. It also offers the
// optional store abilities (the bulk AddressBook, the keeper's relay
// default, the change watch), the status mirror (PutStatus, FleetStatus),
// invites, group leave and the relay stream. The founding and enrolment
// calls at the end of this header run before a client exists.
//
// Every request picks a rung of the keeper ladder (keeper_ladder.h; without
// one, "public"), falls back once to "public" when another rung fails and the
// request may be repeated or never went out, and notes the rung that worked.
// Answers are read up to kMaxResponseBytes; a longer one is refused.
// Unexpected statuses are HostedErrors (errors.h).
//
// Safe forms:
//   - the network id and every segment of a store path (and a device id in
//     a route) are percent-encoded on their own; a path with a ".", ".." or
//     empty segment, and a network id that is empty, "." or "..", are refused
//     before anything is sent;
//   - nothing goes over plain http (or ws) except to a loopback host, so the
//     credential, an invite and the credentials the service hands out never
//     cross a network in the clear;
//   - redirects are never followed (the HTTP client hands a 3xx back);
//   - the websocket dials have a handshake time limit;
//   - the relay-connect handler runs on a task of the watch, never on its
//     reader, so a slow answer cannot starve the watch's pings;
//   - the credential never appears in an error text or a log line.
//
// Threads: the client is shared by the syncer, the daemon's commands, the
// status mirror, the watch and the relay dialer. The request counter, the
// relay default and the watch's health are atomics; ladder_mu_, bulk_mu_
// and relay_mu_ are leaf locks never held across a request; the cache has
// its own lock. WatchChanges runs on the caller's task until its context
// ends, with one companion thread per connection (pings, rung checks,
// closing) and the relay-connect handler's tasks, all joined before it
// returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "bindstack/relay_session.h"
#include "hosted/errors.h"
#include "hosted/file_cache.h"
#include "hosted/keeper_ladder.h"
#include "http/client.h"
#include "netio/tls.h"
#include "store/store.h"

namespace http {
class WebSocket;
}

namespace hosted {

inline constexpr int64_t kMaxResponseBytes = 8 * 1024 * 1024;
inline constexpr base::Duration kAddressBookReprobe = base::hours(24);
inline constexpr size_t kMaxStatusBytes = 32768;

inline constexpr base::Duration kWatchRetryFloor = base::seconds(1);
inline constexpr base::Duration kWatchRetryCeiling = base::seconds(60);
inline constexpr base::Duration kWatchHealthyFor = base::seconds(60);
inline constexpr size_t kWatchMaxMessage = 4096;
inline constexpr base::Duration kWatchDefaultPing = base::seconds(240);
inline constexpr base::Duration kWatchDefaultRungCheck = base::seconds(15);
inline constexpr size_t kRelayMaxMessage = bindstack::kRelayMaxMessage;
// The limit on dialling a websocket and its opening handshake.
inline constexpr base::Duration kSocketHandshakeTimeout = base::seconds(10);
// Relay-connect answers running at once; more are dropped (the peer dials
// again).
inline constexpr int kMaxRelayConnectTasks = 16;

// The worker without the membership route (a 404 without
// "no-such-network"); satisfies a not-found test.
extern const base::Error errNoAddressBookRoute;
// "hosted: watch: the book keeper rung changed".
inline const base::Error errWatchRungChanged =
    base::NewSentinel("hosted: watch: the book keeper rung changed");

// The settings a test moves; each defaults to the fixed value.
struct HostedSettings {
  base::Duration watch_ping{0};        // 0 or less: kWatchDefaultPing
  base::Duration watch_rung_check{0};  // 0 or less: kWatchDefaultRungCheck
  base::Duration watch_retry_floor = kWatchRetryFloor;
  base::Duration watch_retry_ceiling = kWatchRetryCeiling;
  base::Duration watch_healthy_for = kWatchHealthyFor;
  base::Duration overlay_rung_budget = kOverlayRungBudget;
  base::Duration socket_handshake_timeout = kSocketHandshakeTimeout;
  // Runs the address book's re-probe, the rung leash and the watch's
  // pauses; SystemClock() when null.
  base::Clock* clock = nullptr;
  // TLS of "wss:" dials (the defaults verify against the system's CAs).
  netio::TLSClientConfig tls;
};

// One watch connection's end decides the pause before the next: the
// current wait when it lasted less than healthy_for, else the floor; the
// next wait doubles the pause, at most the ceiling.
struct WatchBackoff {
  base::Duration pause;
  base::Duration next_wait;
};
WatchBackoff NextWatchPause(base::Duration lasted, base::Duration wait,
                            const HostedSettings& settings);

// "ws" for "http", "wss" for "https", the path replaced and any fragment
// removed; any other scheme fails with "unsupported worker URL scheme %q".
base::Result<std::string> SocketURLAt(std::string_view base, std::string_view path);

struct Invite {
  std::string invite;
  base::WallTime expires_at;
};

class HostedClient : public store::Store,
                     public store::ChangeWatcher,
                     public store::AddressBookReader,
                     public store::KeeperRelayDefaulter {
 public:
  // base_url loses a trailing "/". Without an HTTP client,
  // egress::DefaultHTTPClient() is used.
  HostedClient(std::string base_url, std::string network_id, std::string credential,
               std::optional<http::Client> http = std::nullopt, HostedSettings settings = {});
  ~HostedClient() override;

  void WithAccountsURL(std::string url) { accounts_url_ = std::move(url); }
  const std::string& AccountsURL() const { return accounts_url_; }
  const std::string& BaseURL() const { return base_url_; }
  const std::string& PublicURL() const { return base_url_; }
  const std::string& NetworkID() const { return network_id_; }
  // Requests made: REST calls and websocket dials (and the accounts
  // service's calls made for this client, which count themselves).
  uint64_t Requests() const { return requests_.load(); }
  void CountRequest() { requests_.fetch_add(1); }
  // The main HTTP client, never a keeper rung's: the accounts service's
  // calls for this network go through it (accounts/link.h).
  const http::Client& MainHTTP() const { return http_; }

  // The store. AuthenticatedLogin is never asked of the hosted store and
  // fails; CreateRepo succeeds doing nothing (the worker holds a network
  // from its founding on); RepoExists asks for the network document.
  base::Result<std::string> AuthenticatedLogin(const base::Context& ctx) override;
  base::Status CreateRepo(const base::Context& ctx) override;
  base::Result<store::File> GetFile(const base::Context& ctx, std::string_view path) override;
  base::Result<std::vector<store::Entry>> ListDir(const base::Context& ctx,
                                                  std::string_view path) override;
  base::Result<std::string> PutFile(const base::Context& ctx, std::string_view path,
                                    std::string_view data, std::string_view version,
                                    std::string_view message) override;
  base::Result<bool> RepoExists(const base::Context& ctx) override;

  // The whole membership in one request. After a 404 without
  // "no-such-network" (a worker without the route) it fails with
  // errNoAddressBookRoute and is not asked again for kAddressBookReprobe.
  base::Result<store::AddressBook> AddressBook(const base::Context& ctx) override;
  // The relay default the last address book carried.
  store::KeeperRelayDefaultValue KeeperRelayDefault() override;

  // POST "invites": a new invite and its expiry.
  base::Result<Invite> MintInvite(const base::Context& ctx);
  // PUT "status/<device id>" with the document as is (at most
  // kMaxStatusBytes).
  base::Status PutStatus(const base::Context& ctx, std::string_view device_id,
                         std::string_view doc);
  // GET "status": the fleet's status, as the service gives it (valid JSON).
  base::Result<std::string> FleetStatus(const base::Context& ctx);
  // POST "group-leave" {"device_id", "retire"}.
  base::Status LeaveGroupNetwork(const base::Context& ctx, std::string_view device_id, bool retire);

  // The ladder. WithKeeperRungs installs a new one (replacing any);
  // WithOverlayDial gives it the "overlay" rung's HTTP client and websocket
  // dial (nothing without a ladder or a dial).
  void WithKeeperRungs(std::string own, std::function<std::string()> overlay, LogFunc logf);
  void WithOverlayDial(http::DialFunc dial);
  // The rung that last carried a request ("" without a ladder or before
  // any).
  std::string KeeperLane() const;

  // The change watch: reconnects with back-off until ctx ends; each
  // "changed" leaves one wake in `changed`.
  void WatchChanges(const base::Context& ctx, std::shared_ptr<base::Notifier> changed) override;
  bool WatchHealthy() override { return watch_healthy_.load(); }

  // The relay side of the watch: a "relay-connect" to this device calls the
  // handler with the opener's id, on a task of the watch.
  void SetSelfDeviceID(std::string id);
  void SetRelayConnectHandler(std::function<void(const std::string&)> handler);
  // The relay stream toward peer on the rung picked now: every Write one
  // binary message, every Read one message. Fails with "hosted: relay: ...".
  base::Result<std::shared_ptr<bindstack::RelaySession>> DialRelay(const base::Context& ctx,
                                                                   std::string_view self_id,
                                                                   std::string_view peer_id);

  struct Answer {
    int status = 0;
    std::string body;
  };
  // The request core: path below the base URL (already escaped), the body
  // as is; json marks it "application/json". Gives status and body.
  base::Result<Answer> DoRaw(const base::Context& ctx, std::string_view method,
                             const std::string& path, const std::optional<std::string>& body,
                             bool json = true);
  // "/v1/networks/<network id>/<tail>", the id escaped; tail is taken as
  // escaped. Fails for an unusable network id.
  base::Result<std::string> NetworkRoute(std::string_view method, std::string_view tail) const;

 private:
  std::shared_ptr<KeeperLadder> Ladder() const;
  Rung PickRung(const std::shared_ptr<KeeperLadder>& ladder) const;
  // One send on a rung: sent is set once the request head starts out, and
  // on_sent runs then.
  base::Result<http::Response> Send(const base::Context& ctx,
                                    const std::shared_ptr<KeeperLadder>& ladder, const Rung& rung,
                                    std::string_view method, const std::string& path,
                                    const std::optional<std::string>& body, bool json,
                                    std::atomic<bool>& sent, std::function<void()> on_sent);
  // A websocket on the rung at path (escaped) and query.
  base::Result<std::unique_ptr<http::WebSocket>> DialSocket(
      const base::Context& ctx, const std::shared_ptr<KeeperLadder>& ladder, const Rung& rung,
      const std::string& path, const std::string& query, const std::string& origin,
      size_t read_limit);
  // One watch connection (watch.cc).
  base::Error WatchOnce(const base::Context& ctx, const std::shared_ptr<base::Notifier>& changed,
                        base::TaskGroup& answers, std::shared_ptr<struct RelayAnswers> inflight);
  base::Clock& clock() const { return settings_.clock ? *settings_.clock : base::SystemClock(); }

  const std::string base_url_;
  const std::string network_id_;
  const std::string credential_;
  const http::Client http_;
  const HostedSettings settings_;
  std::string accounts_url_;
  std::atomic<uint64_t> requests_{0};
  FileCache cache_;
  std::atomic<bool> watch_healthy_{false};
  std::atomic<int> relay_default_{0};  // 0 unknown, 1 off, 2 on

  mutable std::mutex ladder_mu_;  // guards ladder_ (the pointer; the ladder locks itself)
  std::shared_ptr<KeeperLadder> ladder_;

  std::mutex bulk_mu_;  // guards bulk_retry_at_
  std::optional<base::WallTime> bulk_retry_at_;

  std::mutex relay_mu_;  // guards self_device_id_ and relay_connect_
  std::string self_device_id_;
  std::function<void(const std::string&)> relay_connect_;
};

std::shared_ptr<HostedClient> NewHostedClient(std::string base_url, std::string network_id,
                                              std::string credential,
                                              std::optional<http::Client> http = std::nullopt,
                                              HostedSettings settings = {});

// The founding and enrolment calls (enroll.cc). Their errors for an
// unexpected status are HostedErrors without a sentinel, but for
// ErrSignInReceiptRequired.
struct FoundedNetwork {
  std::string network_id;
  std::string authority_credential;
};
// POST "/v1/networks" without a credential (201).
base::Result<FoundedNetwork> FoundHostedNetwork(const base::Context& ctx, std::string base_url,
                                                std::optional<http::Client> http = std::nullopt);
// POST ".../enroll" {"invite", "device_id"} without a credential (201): the
// device credential.
base::Result<std::string> EnrollWithInvite(const base::Context& ctx, std::string base_url,
                                           std::string network_id, std::string_view invite,
                                           std::string_view device_id,
                                           std::optional<http::Client> http = std::nullopt);
struct AccountEnrollment {
  std::string network_id;
  std::string credential;
};
// POST "/v1/networks/for-account" with the account token (201). A 403 whose
// "error" is "bad-signin-receipt" or "signin-receipt-required" carries
// ErrSignInReceiptRequired.
base::Result<AccountEnrollment> EnrollForAccount(const base::Context& ctx, std::string base_url,
                                                 std::string account_token,
                                                 std::string_view device_id,
                                                 std::string_view wg_public_key,
                                                 std::string_view signin_receipt,
                                                 std::optional<http::Client> http = std::nullopt);
// POST "/v1/networks/for-group" with the account token (201).
base::Result<AccountEnrollment> EnrollForGroup(const base::Context& ctx, std::string base_url,
                                               std::string account_token,
                                               std::string_view device_id,
                                               std::string_view conversation_id,
                                               std::optional<http::Client> http = std::nullopt);

}  // namespace hosted
