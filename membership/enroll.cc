// Enrolment step by step: the checks, the repository, the network (found or
// founded), the own document (claimed, or taken over on re-enrolment), the
// address settled against rivals, and the snapshot cache.
#include "membership/enroll.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/ip.h"
#include "base/text.h"
#include "documents/address_plan.h"
#include "membership/own_file.h"
#include "membership/snapshot.h"

namespace membership {

using documents::Device;
using documents::DocTime;
using documents::Endpoints;
using documents::ErrInvalidDeviceID;
using documents::HostAddress;
using documents::kAuthorityHost;
using documents::kDefaultOverlayCIDR;
using documents::kDevicesDir;
using documents::kNetworkPath;
using documents::kPurposeAlwaysOn;
using documents::kPurposePlace;
using documents::kSchemaVersion;
using documents::LowestFreeAddress;
using documents::Network;
using documents::ReadNetwork;
using documents::ValidDeviceID;
using documents::ValidPurpose;
using documents::Versioned;
using documents::WriteDevice;
using documents::WriteNetwork;
using store::ErrConflict;
using store::ErrNotFound;
using store::Store;

namespace {

// One enrolment's fixed inputs.
struct Enrolment {
  const base::Context& ctx;
  Store& store;
  base::Clock& clock;
  const EnrollConfig& config;
};

// Two overlay address texts name the same address (texts that do not parse
// are compared as text).
bool SameAddress(std::string_view a, std::string_view b) {
  auto x = base::IPAddr::Parse(a);
  auto y = base::IPAddr::Parse(b);
  if (x && y) return x->Unmap() == y->Unmap();
  return a == b;
}

// Waits before creation attempt n + 1.
base::Status Backoff(const Enrolment& e, int attempt) {
  return base::Sleep(e.ctx, kConflictBackoff * (attempt + 1), e.clock);
}

// Every device document; during enrolment an unreadable one is a failure,
// since its address cannot be known.
base::Result<std::vector<Device>> ListDevices(const Enrolment& e) {
  auto list = ReadDevices(e.ctx, e.store);
  if (!list) return base::Fail(list.error());
  if (!list->unreadable.empty()) {
    const UnreadableDevice& u = list->unreadable.front();
    return base::Fail(base::Wrapf(u.err, "read {}/{}.json: {}", kDevicesDir, u.device_id, u.err));
  }
  return std::move(list->devices);
}

// The non-empty addresses of every listed device but this one, revoked
// devices included: an address once handed out is never handed out again.
std::set<std::string> ClaimedByOthers(const std::vector<Device>& devices, std::string_view self) {
  std::set<std::string> claimed;
  for (const Device& d : devices) {
    if (d.device_id != self && !d.overlay_ip.empty()) claimed.insert(d.overlay_ip);
  }
  return claimed;
}

// The network document as found, or as this device founds it.
base::Result<Network> JoinNetwork(const Enrolment& e, std::string_view repo_name, DocTime now) {
  auto found = ReadNetwork(e.ctx, e.store);
  if (found) return std::move(found->doc);
  if (!base::Is(found.error(), ErrNotFound)) return base::Fail(found.error());

  const Network founded{
      .schema = kSchemaVersion,
      .name = std::string(repo_name),
      .created_at = now,
      .authority_device = e.config.device_id,
      .overlay_cidr = std::string(kDefaultOverlayCIDR),
      .purpose = e.config.purpose,
  };
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    auto created = WriteNetwork(e.ctx, e.store, "", founded);
    if (created) return founded;
    if (!base::Is(created.error(), ErrConflict)) return base::Fail(created.error());
    auto again = ReadNetwork(e.ctx, e.store);
    if (again) return std::move(again->doc);  // another device founded it meanwhile
    if (!base::Is(again.error(), ErrNotFound)) return base::Fail(again.error());
    // Refused over contention alone: nothing is there yet.
    if (auto ok = Backoff(e, attempt); !ok) return base::Fail(ok.error());
  }
  return base::Failf(
      "create {}: refused {} times over contention on the repository's branch, with no network "
      "there any time",
      kNetworkPath, kMaxCreateAttempts);
}

// The first address: host 1 for the authority, else the lowest free one.
base::Result<std::string> FirstAddress(const Enrolment& e, const Network& network, bool authority) {
  if (authority) return HostAddress(network.overlay_cidr, kAuthorityHost);
  auto devices = ListDevices(e);
  if (!devices) return base::Fail(devices.error());
  return LowestFreeAddress(network.overlay_cidr, ClaimedByOthers(*devices, e.config.device_id));
}

// Creates the own document, or, when it exists, takes it over keeping its
// address, join time and revocation.
base::Result<Versioned<Device>> ClaimOwnFile(const Enrolment& e, const Device& fresh) {
  const std::string& id = fresh.device_id;
  const Rebuild merge = [fresh](Device stored) {
    Device d = fresh;
    // A stored document without an address would leave the device with
    // none; the fresh pick stands then.
    if (!stored.overlay_ip.empty()) d.overlay_ip = std::move(stored.overlay_ip);
    d.added_at = stored.added_at;
    d.revoked = stored.revoked;
    return d;
  };
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    auto created = WriteDevice(e.ctx, e.store, "", fresh);
    if (created) return Versioned<Device>{fresh, std::move(*created)};
    if (!base::Is(created.error(), ErrConflict)) return base::Fail(created.error());
    auto stored = ReadDeviceChecked(e.ctx, e.store, id);
    if (!stored) {
      if (!base::Is(stored.error(), ErrNotFound)) {
        return base::Fail(base::Wrap(stored.error(), "read this device's own file to re-enroll"));
      }
      if (auto ok = Backoff(e, attempt); !ok) return base::Fail(ok.error());
      continue;
    }
    // Re-enrolment.
    Device merged = merge(stored->doc);
    return PutOwnFile(e.ctx, e.store, id, stored->version, merge, std::move(merged));
  }
  return base::Failf(
      "create the file for {}: refused {} times over contention on the repository's branch, with "
      "no file there any time",
      id, kMaxCreateAttempts);
}

struct Settled {
  Versioned<Device> self;
  std::vector<Device> devices;  // as last listed, this device's document in place
};

// Moves this device off any address that a live rival holds until none
// does. Of two devices settling at once on one address the lower id keeps
// it: the higher one moves at once, the lower one first gives it a round's
// time to do so. A rival that still holds the address after that has
// settled on it before this device wrote (it finished its rounds while this
// device's document was not there to see), so this device moves then too,
// whatever the ids; otherwise both would keep the address for good.
base::Result<Settled> SettleAddress(const Enrolment& e, Versioned<Device> self,
                                    std::string_view range) {
  const std::string id = self.doc.device_id;
  int moves = 0;
  std::optional<std::pair<std::string, std::string>> waited;  // (address, rival) given time
  for (;;) {
    const base::SteadyTime round_start = e.clock.Now();
    auto devices = ListDevices(e);
    if (!devices) return base::Fail(devices.error());

    const Device* rival = nullptr;
    for (const Device& d : *devices) {
      if (d.device_id == id || d.revoked || d.overlay_ip.empty()) continue;
      if (!SameAddress(d.overlay_ip, self.doc.overlay_ip)) continue;
      if (rival == nullptr || d.device_id < rival->device_id) rival = &d;
    }

    if (rival != nullptr && id < rival->device_id) {
      std::pair<std::string, std::string> key{self.doc.overlay_ip, rival->device_id};
      if (waited != key) {
        waited = std::move(key);
        const base::Duration round = e.clock.Now() - round_start;
        if (auto ok =
                base::Sleep(e.ctx, std::max<base::Duration>(kConflictBackoff, round), e.clock);
            !ok) {
          return base::Fail(ok.error());
        }
        continue;
      }
    }

    if (rival == nullptr) {
      Settled out{std::move(self), std::move(*devices)};
      auto it = std::find_if(out.devices.begin(), out.devices.end(),
                             [&](const Device& d) { return d.device_id == id; });
      if (it != out.devices.end()) {
        *it = out.self.doc;
      } else {
        out.devices.push_back(out.self.doc);
        std::sort(out.devices.begin(), out.devices.end(),
                  [](const Device& a, const Device& b) { return a.device_id < b.device_id; });
      }
      return out;
    }

    // Every move allowed has been made and looked at: the last one too.
    if (moves == kMaxSettleRounds) {
      return base::Failf(
          "{} could not settle on an overlay address in {} rounds: something keeps claiming the "
          "one it picks",
          id, kMaxSettleRounds);
    }
    auto address = LowestFreeAddress(range, ClaimedByOthers(*devices, id));
    if (!address) return base::Fail(address.error());
    Device moved = self.doc;
    moved.overlay_ip = *address;
    auto written = PutOwnFile(
        e.ctx, e.store, id, self.version,
        [addr = *address](Device stored) {
          stored.overlay_ip = addr;
          return stored;
        },
        std::move(moved));
    if (!written) return base::Fail(written.error());
    self = std::move(*written);
    ++moves;
  }
}

base::Result<Membership> EnrollChecked(const Enrolment& e, engine::Keystore& keystore) {
  const EnrollConfig& c = e.config;
  const std::string_view repo_name = c.repo_name.empty() ? kDefaultRepoName : c.repo_name;

  // The key first: a keystore that fails leaves the store untouched.
  auto public_key = PublicKeyFor(keystore, c.device_id);
  if (!public_key) return base::Fail(public_key.error());

  auto exists = e.store.RepoExists(e.ctx);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) {
    if (auto ok = e.store.CreateRepo(e.ctx); !ok) return base::Fail(ok.error());
  }

  // One instant stamps the founded network and the own document.
  const DocTime now = e.clock.WallNow();
  auto network = JoinNetwork(e, repo_name, now);
  if (!network) return base::Fail(network.error());
  const bool authority = network->authority_device == c.device_id;

  Device fresh{
      .device_id = c.device_id,
      .name = c.device_name,
      .platform = c.platform,
      .wg_public_key = std::move(*public_key),
      .role = std::string(authority ? kRoleAuthority : kRoleMember),
      .added_at = now,
      .revoked = false,
      .backend_port = c.backend_port,
      .front_door_port = c.front_door_port,
      .keeper_port = c.keeper_port,
      .keeper_url = c.keeper_url,
      .endpoints = Endpoints{.lan = {}, .observed = {}, .updated_at = now},
      .last_seen = now,
      .sign_in_receipt = c.sign_in_receipt,
  };
  auto address = FirstAddress(e, *network, authority);
  if (!address) return base::Fail(address.error());
  fresh.overlay_ip = std::move(*address);

  auto claimed = ClaimOwnFile(e, fresh);
  if (!claimed) return base::Fail(claimed.error());
  auto settled = SettleAddress(e, std::move(*claimed), network->overlay_cidr);
  if (!settled) return base::Fail(settled.error());

  const Snapshot snapshot{*network, std::move(settled->devices), e.clock.WallNow()};
  if (auto ok = SaveSnapshot(c.data_dir, snapshot); !ok) return base::Fail(ok.error());

  return Membership{
      .self = std::move(settled->self.doc),
      .self_sha = std::move(settled->self.version),
      .network = std::move(*network),
      .team = false,
  };
}

}  // namespace

base::Result<Membership> Enroll(const base::Context& ctx, Store& store, engine::Keystore& keystore,
                                const EnrollConfig& config) {
  if (!ValidDeviceID(config.device_id)) {
    return base::Fail(base::Wrapf(ErrInvalidDeviceID, "enroll: {}: {}", ErrInvalidDeviceID,
                                  base::Quote(config.device_id)));
  }
  if (config.data_dir.empty()) {
    return base::Failf("enroll: no data directory to keep the offline cache in");
  }
  if (!ValidPurpose(config.purpose)) {
    return base::Failf("enroll: {} is not {} or {}", base::Quote(config.purpose),
                       base::Quote(kPurposePlace), base::Quote(kPurposeAlwaysOn));
  }
  const Enrolment e{ctx, store, config.clock ? *config.clock : base::SystemClock(), config};
  auto membership = EnrollChecked(e, keystore);
  if (!membership) return base::Fail(base::Wrap(membership.error(), "enroll"));
  return membership;
}

base::Result<std::string> PublicKeyFor(engine::Keystore& keystore, std::string_view device_id) {
  auto key = keystore.PrivateKey(device_id);
  if (!key) return base::Fail(key.error());
  return engine::PublicKeyFromPrivate(key->key);
}

}  // namespace membership
