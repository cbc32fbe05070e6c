// The membership record, the two lanes of the full read, and the resume
// from the snapshot cache.
#include "membership/membership.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace membership {

using documents::Device;
using documents::ErrMalformedDevice;
using documents::kDevicesDir;
using documents::kNetworkPath;
using documents::ListDeviceIDs;
using documents::ParseDevice;
using documents::ParseNetwork;
using documents::ReadDevice;
using documents::ReadNetwork;
using documents::ValidDeviceID;
using documents::Versioned;
using store::AddressBook;
using store::AddressBookFile;
using store::AddressBookReader;
using store::ErrNotFound;
using store::Store;

namespace {

constexpr std::string_view kDevicesPrefix = "devices/";
constexpr std::string_view kJSONSuffix = ".json";

bool ByID(const Device& a, const Device& b) { return a.device_id < b.device_id; }

// A document found under the file of `id` that names another device.
base::Error ForeignDocument(std::string_view id, std::string_view named) {
  // Wrapping ErrMalformedDevice is what makes ReadDevices file a misnamed document under the
  // unreadable ones instead of failing its whole read. A document naming "b2" stored as "a1" is
  // reported against devices/a1.json, the file that has to be mended.
  return base::Wrapf(ErrMalformedDevice, "parse device file: {}: {}/{}{} holds the document of {}",
                     ErrMalformedDevice, kDevicesDir, id, kJSONSuffix, base::Quote(named));
}

// The membership out of the bulk lane's answer.
base::Result<MembershipRead> FromAddressBook(const AddressBook& book) {
  // An answer without a network document becomes ErrNotFound, so the caller can test for it
  // through the wrapping.
  if (!book.network_found) {
    return base::Fail(base::Wrapf(ErrNotFound, "read {}: {}", kNetworkPath, ErrNotFound));
  }
  auto network = ParseNetwork(book.network);
  // A malformed network document ends the read here, before any device is parsed; a malformed
  // device is only set aside in the loop below.
  if (!network) return base::Fail(network.error());
  MembershipRead out{.network = std::move(*network)};
  for (const AddressBookFile& f : book.devices) {
    // The id comes from the path: "devices/ab.json" loses its prefix, then its suffix, leaving
    // "ab". A path without the prefix is taken as it stands; one without ".json", or whose
    // remainder is no valid id, is skipped silently and not counted as unreadable.
    std::string_view id = f.path;
    if (id.starts_with(kDevicesPrefix)) id.remove_prefix(kDevicesPrefix.size());
    if (!id.ends_with(kJSONSuffix)) continue;
    id.remove_suffix(kJSONSuffix.size());
    if (!ValidDeviceID(id)) continue;
    auto device = ParseDevice(f.data);
    if (!device) {
      out.unreadable.push_back({std::string(id), device.error()});
    } else if (device->device_id != id) {
      out.unreadable.push_back({std::string(id), ForeignDocument(id, device->device_id)});
    } else {
      out.devices.push_back(std::move(*device));
    }
  }
  // Sorted here, so the result does not depend on the order in which the bulk answer lists its
  // files.
  std::sort(out.devices.begin(), out.devices.end(), ByID);
  return out;
}

base::Result<MembershipRead> ReadPerFile(const base::Context& ctx, Store& store) {
  // The network document is read first, so its failure ends the lane before any device is listed.
  auto network = ReadNetwork(ctx, store);
  if (!network) return base::Fail(network.error());
  auto devices = ReadDevices(ctx, store);
  if (!devices) return base::Fail(devices.error());
  return MembershipRead{std::move(network->doc), std::move(devices->devices),
                        std::move(devices->unreadable)};
}

}  // namespace

bool Membership::HoldsAuthority() const {
  // The emptiness test matters: without it, a network that names no authority would match a record
  // whose own id is still empty.
  if (team) return !network.authority_device.empty() && network.authority_device == self.device_id;
  return self.role == kRoleAuthority;
}

bool HoldsAuthority(const Membership* membership) {
  return membership != nullptr && membership->HoldsAuthority();
}

base::Result<Versioned<Device>> ReadDeviceChecked(const base::Context& ctx, Store& store,
                                                  std::string_view device_id) {
  // The error passes unchanged because ReadDevices chooses between skipping, setting aside and
  // failing by testing it.
  auto device = ReadDevice(ctx, store, device_id);
  if (!device) return base::Fail(device.error());
  if (device->doc.device_id != device_id) {
    return base::Fail(ForeignDocument(device_id, device->doc.device_id));
  }
  return device;
}

base::Result<DeviceList> ReadDevices(const base::Context& ctx, Store& store) {
  DeviceList out;
  auto ids = ListDeviceIDs(ctx, store);
  if (!ids) {
    if (base::Is(ids.error(), ErrNotFound)) return out;  // no device has joined yet
    return base::Fail(ids.error());
  }
  for (const std::string& id : *ids) {
    auto device = ReadDeviceChecked(ctx, store, id);
    if (device) {
      out.devices.push_back(std::move(device->doc));
    } else if (base::Is(device.error(), ErrNotFound)) {
      continue;  // removed between the listing and the read
    } else if (base::Is(device.error(), ErrMalformedDevice)) {
      out.unreadable.push_back({id, device.error()});
    } else {
      // Any other error drops the documents gathered so far, so a partial list is never passed off
      // as the full membership.
      return base::Fail(device.error());
    }
  }
  return out;
}

base::Result<MembershipRead> ReadMembership(const base::Context& ctx, Store& store) {
  // The lane is chosen by the store's runtime type; the cast gives null when the store does not
  // implement AddressBookReader.
  auto* reader = dynamic_cast<AddressBookReader*>(&store);
  if (reader == nullptr) return ReadPerFile(ctx, store);
  auto bulk = reader->AddressBook(ctx);
  // Once the bulk call succeeds its content is final: a missing or malformed network document in
  // it is returned as the error, with no second try file by file.
  if (bulk) return FromAddressBook(*bulk);
  // A service without the address-book route answers not-found; then the
  // per-file lane is the only one and its errors are the read's.
  if (base::Is(bulk.error(), ErrNotFound)) return ReadPerFile(ctx, store);
  // Any other bulk failure still gets a per-file try, and if that succeeds the bulk error is
  // dropped.
  auto per_file = ReadPerFile(ctx, store);
  if (per_file) return per_file;
  return base::Fail(base::Wrapf(per_file.error(),
                                "both membership lanes failed: bulk: {}; per-file: {}",
                                bulk.error(), per_file.error()));
}

base::Result<Resumed> ResumeFromCache(const std::filesystem::path& dir,
                                      std::string_view device_id) {
  auto snapshot = LoadSnapshot(dir);
  if (!snapshot) {
    return base::Fail(
        base::Wrapf(snapshot.error(), "resume {} from the cache: {}", device_id, snapshot.error()));
  }
  // The iterator points into snapshot->devices, so the snapshot must stay in place until the
  // record has been copied out of it.
  auto it = std::find_if(snapshot->devices.begin(), snapshot->devices.end(),
                         [&](const Device& d) { return d.device_id == device_id; });
  if (it == snapshot->devices.end()) {
    return base::Fail(base::Wrapf(ErrNotEnrolled,
                                  "resume {} from the cache: {}: the cached membership has no file "
                                  "for it, so it has to enroll again",
                                  device_id, ErrNotEnrolled));
  }
  // This is the flag as cached; a revocation made after the snapshot was saved does not show here.
  if (it->revoked) {
    return base::Fail(
        base::Wrapf(ErrRevoked, "resume {} from the cache: {}", device_id, ErrRevoked));
  }
  // Both documents are copied, not moved, because the whole snapshot is handed back as well.
  // self_sha and team keep their defaults.
  Membership m{.self = *it, .network = snapshot->network};
  return Resumed{std::move(m), std::move(*snapshot)};
}

}  // namespace membership
