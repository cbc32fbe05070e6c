// Enrolment: joining this device to a network kept in a Store.
//
// Enroll finds the network document or founds it, writes this device's own
// document (or takes over the one it already has), gives the device an
// overlay address that no other live device holds, and saves the snapshot
// cache so that the overlay can come up before the first poll. The daemon
// calls it from its enrol command on its supervising thread; it works over
// any Store, concurrent enrolments of other devices being met only through
// the store's versions and the settle rounds.
//
// Nothing is rolled back on a failure: a document written before a later
// step failed stays, and the next enrolment of the same device finds its
// document and re-enrols, keeping its address.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/keys.h"
#include "membership/membership.h"
#include "store/store.h"

namespace membership {

// The name of a network founded with no repository name given.
inline constexpr std::string_view kDefaultRepoName = "wendle-network";

// Address moves allowed while settling an address clash.
inline constexpr int kMaxSettleRounds = 8;
// Creation attempts of "network.json" and of the own document under
// contention.
inline constexpr int kMaxCreateAttempts = 3;
// Attempt n (from 0) waits (n + 1) times this before the next.
inline constexpr base::Duration kConflictBackoff = std::chrono::milliseconds(50);

struct EnrollConfig {
  std::string device_id;        // this device's id (the device id rule)
  std::string device_name;      // "name"
  std::string platform;         // "platform" ("darwin" from the daemon)
  int backend_port = 0;         // "backend_port"
  int front_door_port = 0;      // "front_door_port"
  int keeper_port = 0;          // "keeper_port"
  std::string keeper_url;       // "keeper_url"
  std::string repo_name;        // name of a network founded here; "" is kDefaultRepoName
  std::string data_dir;         // the saved network's directory, where the cache goes; required
  std::string purpose;          // purpose of a network founded here: "", "place" or "always-on"
  std::string sign_in_receipt;  // "signin_receipt"; may be empty
  // Stamps the times written and paces the waits between attempts; the
  // system clock when null.
  base::Clock* clock = nullptr;
};

// Enrols this device (steps and messages in enroll.cc). The keystore gives
// the device's private key, made on first use. Every failure after the
// checks of the configuration reads "enroll: ...".
base::Result<Membership> Enroll(const base::Context& ctx, store::Store& store,
                                engine::Keystore& keystore, const EnrollConfig& config);

// The device's public key in standard base64, from the keystore's private
// key (made on first use). Keystore and key errors come back unchanged.
base::Result<std::string> PublicKeyFor(engine::Keystore& keystore, std::string_view device_id);

}  // namespace membership
