// control::Config: everything the daemon hands the control API.
//
// The daemon's Start fills it once; ServeConfig (control/server.h) copies it
// and it never changes afterwards. Every hook may be absent (an empty
// std::function, a null Commander); the comment of each says what the API
// makes of an absent hook. Hooks are called concurrently from the API's
// connection threads, so whatever they reach must be safe for that.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/commands.h"
#include "control/engine_reads.h"
#include "control/records.h"
#include "frontdoor/peer.h"
#include "netio/conn.h"
#include "syncer/tiers.h"

namespace control {

struct Config {
  // The socket to serve; empty: ServeConfig refuses.
  std::string SocketPath;
  // The daemon's build label, reported by GET /status (absent: empty).
  std::string Build;
  // The running overlay engine, null while the overlay is down.
  std::function<std::shared_ptr<control::Engine>()> Engine;
  // The path tier of each peer (absent: none).
  std::function<std::vector<syncer::PeerTier>()> Tiers;
  // The commands (null: every command route answers 503).
  std::shared_ptr<Commander> Commands;
  // The daemon's state word: "unenrolled", "starting", "running", "revoked"
  // (absent or empty: "running" with an engine, else "unenrolled").
  std::function<std::string()> State;
  // Daemon facts merged into GET /status (absent: zero NetInfo).
  std::function<NetInfo()> Info;
  // A stream to a peer's port (absent: POST /dial answers 503).
  std::function<base::Result<std::shared_ptr<netio::Conn>>(const base::Context& ctx,
                                                           const std::string& host, int port)>
      Dial;
  // The local front door's listen address "host:port", empty when unbound.
  std::function<std::string()> FrontDoor;
  // The home UDP port's facts (absent: zero).
  std::function<ListenPortInfo()> ListenPort;
  // The ssh door's state (absent: GET /ssh-door answers 404).
  std::function<SSHDoorPayload()> SSHDoor;
  // The saved networks (absent: none; "saved_networks" is never null).
  std::function<std::vector<SavedNetwork>()> SavedNetworks;
  // The front door's station rows, for GET /wendles (absent: none).
  std::function<std::vector<frontdoor::Peer>()> FrontDoorPeers;
  // This process's peer-stamp token (absent or empty: GET /peer-stamp 404).
  std::function<std::string()> PeerStamp;
  // The admission report, one JSON object as the admission module writes
  // it (absent: the admission routes answer 404 or 503).
  std::function<RawJSON()> Admissions;
  // Installs or rotates the owner key (absent: POST /admissions/owner 404).
  std::function<base::Status(const AdmissionOwnerRequest&)> AdmissionOwner;
  // Appends one signed statement, its JSON object as sent (absent:
  // POST /admissions/statement 404).
  std::function<base::Status(const RawJSON&)> AdmissionStatement;

  // The clock of the "now" behind every online test and of the API's HTTP
  // time-outs; SystemClock() when null. Tests step it.
  base::Clock* Clock = nullptr;
};

}  // namespace control
