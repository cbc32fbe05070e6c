// Revoke, rename and the authority's hand-over, each a read-modify-write of
// one document retried once on a conflict.
#include "membership/transitions.h"

#include <string>

#include "membership/own_file.h"

namespace membership {

using documents::Device;
using documents::Network;
using documents::ReadNetwork;
using documents::WriteDevice;
using documents::WriteNetwork;
using store::ErrConflict;
using store::Store;

namespace {

// One revoke: nothing to write when the device already is revoked.
base::Status RevokeOnce(const base::Context& ctx, Store& store, std::string_view device_id) {
  // Read anew on every run, because a retry with the earlier version would only conflict again.
  // WriteDevice below gets no separate id, so the document itself decides where it is written; the
  // checked read must therefore refuse one that carries another device's id.
  auto device = ReadDeviceChecked(ctx, store, device_id);
  if (!device) return base::Fail(device.error());
  // Also ends a retry early: if the writer that caused the conflict had revoked the device, the
  // second run succeeds without a write.
  if (device->doc.revoked) return base::Ok();
  device->doc.revoked = true;
  // The version from the read makes the write conditional. If the document has changed since, the
  // store answers with a conflict instead of overwriting the other change.
  auto written = WriteDevice(ctx, store, device->version, device->doc);
  if (!written) return base::Fail(written.error());
  return base::Ok();
}

base::Status RevokeWithRetry(const base::Context& ctx, Store& store, std::string_view device_id) {
  auto ok = WithConflictRetry([&] { return RevokeOnce(ctx, store, device_id); });
  // Wraps the last error as the cause and repeats its text after the prefix, so callers can still
  // test for ErrNotFound or ErrConflict.
  if (!ok) return base::Fail(base::Wrapf(ok.error(), "revoke {}: {}", device_id, ok.error()));
  return base::Ok();
}

// Same pattern as the revoke. The read lies inside the retried function, so the new name is put on
// the latest document and other fields changed meanwhile are kept.
base::Status RenameWithRetry(const base::Context& ctx, Store& store, std::string_view device_id,
                             std::string_view name) {
  auto ok = WithConflictRetry([&]() -> base::Status {
    auto device = ReadDeviceChecked(ctx, store, device_id);
    if (!device) return base::Fail(device.error());
    if (device->doc.name == name) return base::Ok();
    device->doc.name = std::string(name);
    auto written = WriteDevice(ctx, store, device->version, device->doc);
    if (!written) return base::Fail(written.error());
    return base::Ok();
  });
  if (!ok) return base::Fail(base::Wrapf(ok.error(), "rename {}: {}", device_id, ok.error()));
  return base::Ok();
}

// Makes two writes in a fixed order, first the network document and then this device's own file.
// They are not atomic: if the second fails, the network already names this device and the error
// says that the role was not recorded. Running the rotation again writes both once more. The
// caller's current role is not checked here.
base::Status RotateUnchecked(const base::Context& ctx, Store& store, Membership& membership) {
  // A copy, since UpdateOwnFile may replace membership.self while the id is still needed for the
  // error text.
  const std::string id = membership.self.device_id;
  // Filled only after a successful write, so the membership keeps its old network when both
  // attempts fail.
  Network written_network;
  auto ok = WithConflictRetry([&]() -> base::Status {
    auto network = ReadNetwork(ctx, store);
    if (!network) return base::Fail(network.error());
    // Set and written even if the document already names this device, so a rotation always makes a
    // network write, unlike a revoke or rename that changes nothing.
    network->doc.authority_device = id;
    auto written = WriteNetwork(ctx, store, network->version, network->doc);
    if (!written) return base::Fail(written.error());
    written_network = std::move(network->doc);
    return base::Ok();
  });
  if (!ok) {
    return base::Fail(base::Wrapf(ok.error(), "rotate the authority to {}: {}", id, ok.error()));
  }
  // Taken over before the own file is tried, because the store already holds this network whatever
  // happens next.
  membership.network = std::move(written_network);
  // The change is passed as a function so that it can be applied again to a re-read document after
  // a conflict. UpdateOwnFile has its own limit on writes, so it stays outside WithConflictRetry;
  // it updates membership.self and its sha only on success.
  if (auto own = UpdateOwnFile(ctx, store, membership, PromoteToAuthority, membership.self); !own) {
    return base::Fail(base::Wrapf(own.error(),
                                  "rotate the authority to {}: record the role in this device's "
                                  "own file: {}",
                                  id, own.error()));
  }
  return base::Ok();
}

}  // namespace

// Runs op at most twice, and the second time only after a conflict; other errors come back at
// once. The second result is returned as it is, even if it is another conflict. Since op may run
// twice, it has to read its document itself and must not rely on anything from the first run.
base::Status WithConflictRetry(const std::function<base::Status()>& op) {
  auto first = op();
  if (first || !base::Is(first.error(), ErrConflict)) return first;
  return op();
}

// Both refusals use only the membership in memory and come before any store call. The role is
// checked first, so a member that tries to revoke itself is told about the authority, not about
// self-revocation.
base::Status Revoke(const base::Context& ctx, Store& store, const Membership& membership,
                    std::string_view device_id) {
  if (!membership.HoldsAuthority()) {
    return base::Failf(
        "revoke {}: only the network's authority may revoke a device, and this one is a {}",
        device_id, membership.self.role);
  }
  if (device_id == membership.self.device_id) {
    return base::Failf(
        "revoke {}: a device cannot revoke itself; rotate the authority to another device first",
        device_id);
  }
  return RevokeWithRetry(ctx, store, device_id);
}

// Takes only the caller's own id, to refuse self-revocation. No role is looked at, so whoever
// calls this with a working store may revoke any other device.
base::Status RevokeByAccount(const base::Context& ctx, Store& store, std::string_view own_id,
                             std::string_view device_id) {
  if (device_id == own_id) {
    return base::Failf(
        "revoke {}: a device cannot revoke itself; use another signed-in device instead",
        device_id);
  }
  return RevokeWithRetry(ctx, store, device_id);
}

// Needs the authority role like Revoke, but has no check against the own id: the authority may
// rename itself.
base::Status Rename(const base::Context& ctx, Store& store, const Membership& membership,
                    std::string_view device_id, std::string_view name) {
  if (!membership.HoldsAuthority()) {
    return base::Failf(
        "rename {}: only the network's authority may rename a device, and this one is a {}",
        device_id, membership.self.role);
  }
  return RenameWithRetry(ctx, store, device_id, name);
}

// Makes no check of the caller at all, since it is given neither a membership nor an own id.
base::Status RenameByAccount(const base::Context& ctx, Store& store, std::string_view device_id,
                             std::string_view name) {
  return RenameWithRetry(ctx, store, device_id, name);
}

base::Status Rotate(const base::Context& ctx, Store& store, Membership& membership) {
  // Any member may: on the GitHub lane this is the only way to move the
  // hub off an authority that is gone for good.
  return RotateUnchecked(ctx, store, membership);
}

// Takes the same steps as Rotate; the two calls differ only in the store and membership passed in.
base::Status RotateByAccount(const base::Context& ctx, Store& store, Membership& membership) {
  return RotateUnchecked(ctx, store, membership);
}

// Changes the role and nothing else, so applying it again to a re-read document keeps what other
// writers stored there.
void PromoteToAuthority(Device& device) { device.role = std::string(kRoleAuthority); }

void DemoteToMember(Device& device) { device.role = std::string(kRoleMember); }

}  // namespace membership
