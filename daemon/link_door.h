// The link door: the network's HTTPS link answered on this device's
// loopback (127.0.0.1 and the link's port) with the network's certificate,
// every request going to the one station that serves the network's Wendle.
//
// On a member the certificate and key come from the authority over the
// overlay (its front door's "/.coravel/link-material" route, served here
// too) and are kept in the saved network's "httpsname" store; on the
// authority the door takes its own certificate manager's pair. Without a
// road a page load gets the waiting page, an API call is held up to 15 s.
//
// Threads: per lane, the door's connection threads, the fetch loop, the
// serving watch and the task that waits in serve; close cancels and joins
// them. Locks: the lane's lock guards the fields under it and is never held
// across network or disk work nor while logging; facts alone holds it while
// asking for the certificate (lane, then daemon, then the HTTPS lane, then
// the certificate keeper). Secrets: the material's key crosses only the
// route's answer and the store's key.pem; it is never logged.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/sync.h"
#include "daemon/serving.h"
#include "frontdoor/keep.h"
#include "frontdoor/peer.h"
#include "frontdoor/server.h"
#include "http/client.h"
#include "http/server.h"
#include "logsink/sink.h"
#include "netio/tls.h"

namespace httpsname {
class Holder;
struct Material;
}  // namespace httpsname

namespace dovand {

// How long the door holds a call for a road.
inline constexpr base::Duration kLinkHold = base::seconds(15);
// The certificate check's period, and its retry after a failed fetch.
inline constexpr base::Duration kLinkFetchTick = base::hours(1);
inline constexpr base::Duration kLinkFetchRetry = base::seconds(30);
// The limit of one fetch, and of its answer.
inline constexpr base::Duration kLinkFetchTimeout = base::seconds(20);
inline constexpr int64_t kLinkMaterialLimit = 1048576;
// The disk keep of immutable answers: its directory in the data directory
// and its budget.
inline constexpr std::string_view kLinkKeepDir = "link-keep";
inline constexpr int64_t kLinkKeepBudget = frontdoor::kKeepMaxBytes;
// The authority's route that hands out the link's certificate and key.
inline constexpr std::string_view kLinkMaterialPath = "/.coravel/link-material";
// The certificate store's directory in the saved network's.
inline constexpr std::string_view kHTTPSNameDir = "httpsname";

inline constexpr std::string_view kLinkWaitingReason = "waiting for the network's certificate";
inline constexpr std::string_view kLinkFetchFailedReason =
    "waiting for the network's certificate from the authority: ";

// The lower-cased host of the link URL; empty when the link is empty,
// unparsable or names no host.
std::string LinkHost(std::string_view link);
// The door's listen address: the option as it is when it carries a port,
// else its host (127.0.0.1 when empty) with the link's loopback port.
std::string LinkListenAddr(std::string_view option, std::string_view link);

// "<name> (<device id>) by <way>": self, "chain through <device>",
// "tunnel (<tier>)" or "tunnel".
std::string RoadOf(const frontdoor::Peer& row);
// The row of the serving station among rows, and whether there is one
// (none for an empty serving id).
std::pair<frontdoor::Peer, bool> ServingRoad(const std::vector<frontdoor::Peer>& rows,
                                             std::string_view serving);
// What the door says when it finds (or misses) its road.
std::string RoadSentence(const frontdoor::Peer& row, bool found, std::string_view serving,
                         const std::vector<frontdoor::Peer>& rows);
// The front door's text for a call without a road.
std::string NoRoadText(std::string_view serving);

// The route's view of this device: who is at an overlay address, and the
// authority's certificate manager.
struct LinkMaterialSource {
  // The device at an overlay address, "" when none.
  std::function<std::string(const base::IPAddr&)> device_at;
  // Whether this device runs the certificate manager.
  std::function<bool()> runs_manager;
  // The manager's material; nullopt while it holds none or its files
  // cannot be read.
  std::function<std::optional<httpsname::Material>()> material;
};
// The "/.coravel/link-material" handler.
http::Handler LinkMaterialHandler(LinkMaterialSource source);

// GET "/.coravel/link-material" of the authority's front door at
// authority, every connection dialled by dial to that address whatever
// the request names. Errors: the transport's as they are, "the authority
// answered <status>", "the authority's answer: <cause>".
base::Result<httpsname::Material> FetchLinkMaterial(const base::Context& ctx,
                                                    const http::DialFunc& dial,
                                                    const base::AddrPort& authority);

// What a lane needs of the daemon, as functions (the daemon's in
// link_door.cc; tests give their own).
struct LinkLaneHooks {
  // The station rows (frontDoorPeers).
  std::function<std::vector<frontdoor::Peer>()> rows;
  // The front door's upstream dial (dialLoopback).
  http::DialFunc dial;
  // A TCP dial over the overlay; null while no engine runs.
  std::function<http::DialFunc()> overlay_dial;
  // Whether this device runs the HTTPS lane's certificate manager, and
  // its certificate (null while it holds none).
  std::function<bool()> runs_manager;
  std::function<std::shared_ptr<const netio::TLSCertificate>()> manager_certificate;
  // The network's authority device; nullopt without a membership.
  std::function<std::optional<std::string>()> authority_id;
  // The serving station changed: rebuild the chain plan.
  std::function<void()> rechain;
  // This device serves no station: only tunnel roads count for a held call.
  bool client_only = false;
  logsink::LogFunc logf;
  base::Clock* clock = nullptr;          // SystemClock() when null
  WireNamesCache* wire_names = nullptr;  // ProcessWireNames() when null
  // Shortens the door's hold and waits in tests (kLinkHold when zero).
  base::Duration hold{0};
  // The door's watches and its disk keep (each may be absent): the hold
  // watch of a spell, every call's end, the keep of immutable answers, and
  // the reconnect episode "start" opened when a lane starts.
  std::function<std::function<void(const frontdoor::HoldSpell&)>()> hold_watch;
  std::function<void(const frontdoor::CallEnd&)> observe;
  std::shared_ptr<frontdoor::Keep> keep;
  std::function<void()> started;
};

// One link door per running overlay.
class LinkLane : public std::enable_shared_from_this<LinkLane> {
 public:
  // The lane for the network's link over its holder, with its three tasks
  // started (serve at listen_addr, the fetch loop, the serving watch).
  static base::Result<std::shared_ptr<LinkLane>> Start(const base::Context& parent,
                                                       std::string link, std::string listen_addr,
                                                       std::shared_ptr<httpsname::Holder> holder,
                                                       LinkLaneHooks hooks);
  ~LinkLane();

  const std::string& name() const { return name_; }
  const std::string& link() const { return link_; }

  // The authority's overlay front door; a move wakes the fetch loop.
  void setAuthority(const base::AddrPort& addr);
  std::string servingID() const;
  // (address, ready, reason) for the status.
  struct Facts {
    std::string addr;
    bool ready = false;
    std::string reason;
  };
  Facts facts() const;
  // The running door as a drain Door; null when none runs.
  std::shared_ptr<drain::Door> door() const;
  // Cancels the tasks and drains the door; once.
  void close();

  // The door's single road, and the certificate its handshakes present.
  std::pair<frontdoor::Peer, bool> linkPeer();
  std::shared_ptr<const netio::TLSCertificate> certificate() const;
  std::string noRoad() const;

 private:
  LinkLane() = default;
  void serve(std::string listen_addr);
  void fetchLoop();
  base::Status fetch();
  void followServing();
  std::optional<std::string> askServing(http::Client& client);
  void noteRoad(const std::string& sentence);
  void setReason(std::string reason);
  void setUnserved(std::string why);
  void log(std::string_view line) const;

  LinkLaneHooks hooks_;
  base::Clock* clock_ = nullptr;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::string name_;
  std::string link_;
  std::shared_ptr<httpsname::Holder> holder_;
  base::Notifier nudged_;
  base::TaskGroup tasks_;
  std::once_flag close_once_;

  mutable std::mutex mu_;  // guards the fields below; never held across I/O or a log line
  std::shared_ptr<frontdoor::Server> server_;
  std::string addr_;
  std::string reason_{kLinkWaitingReason};
  std::string unserved_;
  base::AddrPort authority_;
  std::string serving_;
  std::string last_road_;
};

}  // namespace dovand
