// This device's standing in its network, and the ways the membership is read.
//
// Membership is the record the daemon and the syncer share: this device's
// own document with its store version, the network document, and whether
// the network is a team network. It is made by enrolment
// (membership/enroll.h) or by ResumeFromCache at start-up, and kept in step
// by the syncer's passes and the own-document writes (membership/own_file.h).
//
// ReadMembership is the syncer's one full read of the control plane per
// pass: the bulk address book when the store offers one, else file by file.
// No locks here; every function may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "documents/documents.h"
#include "membership/snapshot.h"
#include "store/store.h"

namespace membership {

// What a live read or the cache says of this device, tested through any
// wrapping. The syncer reports the same two conditions on its passes.
inline const base::Error ErrRevoked =
    base::NewSentinel("this device has been revoked from the network");
inline const base::Error ErrNotEnrolled =
    base::NewSentinel("this device has no file in the network");

inline constexpr std::string_view kRoleAuthority = "authority";
inline constexpr std::string_view kRoleMember = "member";

struct Membership {
  documents::Device self;      // this device's own document as last written or read
  std::string self_sha;        // its store version; empty after a resume from the cache
  documents::Network network;  // the network document
  bool team = false;           // a team (group) network; set by the daemon, never here

  // On a team network: the network's "authority_device" names this device.
  // Elsewhere: this device's own role is "authority".
  bool HoldsAuthority() const;
};

// HoldsAuthority of a membership that may be absent (false when it is).
bool HoldsAuthority(const Membership* membership);

// A device document that exists but cannot be parsed.
struct UnreadableDevice {
  std::string device_id;
  base::Error err;
};

// The device documents of a network.
struct DeviceList {
  std::vector<documents::Device> devices;  // sorted by device id
  std::vector<UnreadableDevice> unreadable;
};

// One full read of the control plane.
struct MembershipRead {
  documents::Network network;
  std::vector<documents::Device> devices;  // sorted by device id
  std::vector<UnreadableDevice> unreadable;
};

// ReadDevice that also holds the document to the id it is stored under: a
// document whose "device_id" names another device fails as malformed
// (wrapping ErrMalformedDevice), so that nothing read from one device's file
// is ever written to another's.
base::Result<documents::Versioned<documents::Device>> ReadDeviceChecked(const base::Context& ctx,
                                                                        store::Store& store,
                                                                        std::string_view device_id);

// Reads the network document and every device document. A malformed device
// document never fails the read; it comes back among the unreadable ones.
// Fails when the network document is missing or malformed, or a device read
// fails for another reason. A store that offers AddressBookReader is read in
// one call; when that lane is missing the files are read one by one, and
// when both lanes fail the error is "both membership lanes failed: bulk: ...;
// per-file: ..." (wrapping the per-file error).
base::Result<MembershipRead> ReadMembership(const base::Context& ctx, store::Store& store);

// The device documents by listing and reading "devices" file by file. A
// missing directory is no devices; a file that vanishes between the listing
// and its read is skipped; a malformed one is unreadable.
base::Result<DeviceList> ReadDevices(const base::Context& ctx, store::Store& store);

struct Resumed {
  Membership membership;
  Snapshot snapshot;
};

// The membership as the snapshot cache in dir last saw it. Fails with
// "resume <id> from the cache: ..." when the cache cannot be read, when it
// holds no document for the device (wrapping ErrNotEnrolled: it has to enrol
// again) and when it shows the device revoked (wrapping ErrRevoked).
base::Result<Resumed> ResumeFromCache(const std::filesystem::path& dir, std::string_view device_id);

}  // namespace membership
