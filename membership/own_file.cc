// The own-document write with its conflict rule, and the membership-keeping
// update built on it.
#include "membership/own_file.h"

#include <string>

namespace membership {

using documents::Device;
using documents::Versioned;
using documents::WriteDevice;
using store::ErrConflict;
using store::Store;

base::Result<Versioned<Device>> PutOwnFile(const base::Context& ctx, Store& store,
                                           std::string_view device_id, std::string_view version,
                                           const Rebuild& rebuild, Device doc) {
  doc.device_id = std::string(device_id);
  std::string against(version);
  auto written = WriteDevice(ctx, store, against, doc);
  for (int rereads = 0;
       !written && base::Is(written.error(), ErrConflict) && rereads < kMaxOwnFileConflictRetries;
       ++rereads) {
    auto stored = ReadDeviceChecked(ctx, store, device_id);
    if (!stored) {
      return base::Fail(
          base::Wrap(stored.error(), "re-read this device's own file after a conflict"));
    }
    // A store may refuse a write although the document had not moved (the
    // GitHub lane does so under branch contention); only then is a second
    // conflict worth another try.
    const bool unchanged = stored->version == against;
    doc = rebuild(std::move(stored->doc));
    doc.device_id = std::string(device_id);
    against = std::move(stored->version);
    written = WriteDevice(ctx, store, against, doc);
    if (!written && base::Is(written.error(), ErrConflict) && !unchanged) break;
  }
  if (!written) return base::Fail(written.error());
  return Versioned<Device>{std::move(doc), std::move(*written)};
}

base::Status UpdateOwnFile(const base::Context& ctx, Store& store, Membership& membership,
                           const DeviceChange& change, const Device& base) {
  Device doc = base;
  change(doc);
  auto written = PutOwnFile(
      ctx, store, membership.self.device_id, membership.self_sha,
      [&change](Device stored) {
        change(stored);
        return stored;
      },
      std::move(doc));
  if (!written) return base::Fail(written.error());
  membership.self = std::move(written->doc);
  membership.self_sha = std::move(written->version);
  return base::Ok();
}

}  // namespace membership
