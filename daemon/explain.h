// Why a station of a given name can or cannot be reached: every device of
// the network that carries the name (or that device id) as the cached
// documents describe it, joined with what the engine sees of it and its
// path tier, and short verdicts, each beginning with a fixed key
// ("no-such-name", "duplicate-name", "revoked-rows", "not-answering",
// "chained", "ssh-door-closed"). It reads only; nothing changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "control/commands.h"
#include "documents/documents.h"
#include "engine/engine.h"
#include "syncer/tiers.h"

namespace dovand {

// The port a client-only device's ssh door opens.
inline constexpr int kSSHDoorPort = 22;

// The matching devices in the snapshot's order, then stably by rank:
// online active peers, other active peers, devices without a peer state.
std::vector<control::ExplainRow> explainRows(std::string_view name,
                                             const std::vector<documents::Device>& devices,
                                             const std::vector<engine::PeerState>& states,
                                             std::string_view self_id, base::WallTime now);
// The tier fields of the rows that are active peers.
std::vector<control::ExplainRow> withTiers(std::vector<control::ExplainRow> rows,
                                           const std::vector<syncer::PeerTier>& tiers);
// via: the chain road's words (the authority's name and address), empty on
// the authority or without a usable one.
std::vector<std::string> explainVerdicts(std::string_view name,
                                         const std::vector<control::ExplainRow>& rows,
                                         std::string_view via);
// " (<reason>, down since <t>, last connected <t>)", empty with none.
std::string silenceWords(const control::ExplainRow& row);

}  // namespace dovand
