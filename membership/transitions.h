// Membership transitions: the changes one device makes to other devices'
// standing or to the network document.
//
// The authority revokes or renames a device, and any member may take the
// authority; the account forms do the same on the strength of a signed-in
// account (through a store that acts for it) instead of the authority role.
// Each is a read-modify-write of one document against the version read, run
// once more when another writer got in between. The daemon calls them from its
// commands on its supervising thread; the syncer uses the two role changes
// below through UpdateOwnFile (membership/own_file.h). No locks here:
// concurrency with other devices is settled through the store's versions.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "documents/documents.h"
#include "membership/membership.h"
#include "store/store.h"

namespace membership {

// Runs op; when it fails with ErrConflict, runs it once more and returns
// that second result.
base::Status WithConflictRetry(const std::function<base::Status()>& op);

// Marks the device revoked (nothing is written when it already is). Only
// the authority may, and never on itself: "revoke <id>: only the network's
// authority may revoke a device, and this one is a <role>", "revoke <id>: a
// device cannot revoke itself; rotate the authority to another device
// first"; other failures "revoke <id>: ...".
base::Status Revoke(const base::Context& ctx, store::Store& store, const Membership& membership,
                    std::string_view device_id);
// Revoke without the role check, through a store that acts for the signed-in
// account; refuses own_id ("...; use another signed-in device instead").
base::Status RevokeByAccount(const base::Context& ctx, store::Store& store, std::string_view own_id,
                             std::string_view device_id);

// Sets the device's "name" (nothing is written when it already has it); only
// the authority may, itself included. The name is written as given.
base::Status Rename(const base::Context& ctx, store::Store& store, const Membership& membership,
                    std::string_view device_id, std::string_view name);
// Rename without the role check, through a store that acts for the account.
base::Status RenameByAccount(const base::Context& ctx, store::Store& store,
                             std::string_view device_id, std::string_view name);

// Makes this device the network's authority: "authority_device" in the
// network document, then the role in its own document; the membership is
// updated in place (its network as soon as that is written). Any member may
// take the authority: on the GitHub lane the store credential is all a
// device has to move the hub off an authority that is gone. The former
// authority's document is left as it is (its syncer gives the role up).
// Not atomic: a failure of the own-document write ("...: record the role in
// this device's own file: ...") leaves the network document already naming
// it.
base::Status Rotate(const base::Context& ctx, store::Store& store, Membership& membership);
// Rotate through a store that acts for the signed-in account, whose owner is
// the one handing the authority over.
base::Status RotateByAccount(const base::Context& ctx, store::Store& store, Membership& membership);

// The role changes of an own document.
void PromoteToAuthority(documents::Device& device);
void DemoteToMember(documents::Device& device);

}  // namespace membership
