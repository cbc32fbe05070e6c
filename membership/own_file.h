// Writing this device's own document against concurrent writers.
//
// Other writers touch a device's document too: the authority revokes or
// renames it, and a retried write of its own may have landed already. So
// every own-document write is a compare-and-swap on the version held, and on
// a conflict the document is read again and the caller's change is applied
// to what is stored (a rebuild), never to the stale copy. Enrolment, the
// transitions (membership/transitions.h) and the syncer's own-document
// upkeep all write through here. No lock of its own; it runs under whatever
// lock the caller holds.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "documents/documents.h"
#include "membership/membership.h"
#include "store/store.h"

namespace membership {

// Re-reads allowed when an own-document write meets a conflict; with them,
// at most three writes are made.
inline constexpr int kMaxOwnFileConflictRetries = 2;

// The caller's change applied to the document as currently stored.
using Rebuild = std::function<documents::Device(documents::Device stored)>;
// A change made in place to a device document.
using DeviceChange = std::function<void(documents::Device&)>;

// Writes doc as device_id's document against version. On a conflict the
// document is read again (failure: "re-read this device's own file after a
// conflict: ..."), rebuilt and written against the version read; a second
// conflict after the document had changed is returned, a conflict raised
// although it had not changed is tried again while re-reads remain. Every
// document written carries device_id as its "device_id", whatever doc or the
// rebuild said, so the write always lands on this device's own file.
// Returns the document as written and its new version.
base::Result<documents::Versioned<documents::Device>> PutOwnFile(
    const base::Context& ctx, store::Store& store, std::string_view device_id,
    std::string_view version, const Rebuild& rebuild, documents::Device doc);

// Applies change to a copy of base and writes it as this device's document
// (membership.self's id) against membership.self_sha, rebuilding from the
// stored document on a conflict, so that a change another device made
// meanwhile survives. On success membership.self and self_sha are the
// document written and its version; on failure membership is unchanged.
base::Status UpdateOwnFile(const base::Context& ctx, store::Store& store, Membership& membership,
                           const DeviceChange& change, const documents::Device& base);

}  // namespace membership
