// The link door's words about its road: the link's host name, a road row
// in one phrase, and the sentence the door logs when its road changes.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.h"
#include "daemon/link_door.h"
#include "http/url.h"

namespace dovand {

// Turns peer rows and a serving device id into short log phrases, and holds no state.
// ServingRoad's row and flag fit the first two arguments of RoadSentence, which words a found row
// through RoadOf and a missing one through NoRoadText. LinkHost stands apart: it gives a link's
// host in lower case, or "" for a link that is empty or does not parse.
std::string LinkHost(std::string_view link) {
  if (link.empty()) return "";
  auto url = http::ParseURL(link);
  if (!url) return "";
  std::string host = url->Hostname();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

// The first match wins: Self, then Through, then Tier. Name "Studio", DeviceID "dev-1" and Tier
// "direct" give "Studio (dev-1) by tunnel (direct)".
std::string RoadOf(const frontdoor::Peer& row) {
  std::string way;
  if (row.Self)
    way = "self";
  else if (!row.Through.empty())
    way = "chain through " + row.Through;
  else if (!row.Tier.empty())
    way = fmt::format("tunnel ({})", row.Tier);
  else
    way = "tunnel";
  return fmt::format("{} ({}) by {}", row.Name, row.DeviceID, way);
}

std::string NoRoadText(std::string_view serving) {
  if (serving.empty()) return "no serving station learned yet";
  return fmt::format("the serving station {} is not reachable from this device yet", serving);
}

std::pair<frontdoor::Peer, bool> ServingRoad(const std::vector<frontdoor::Peer>& rows,
                                             std::string_view serving) {
  // Without this, an empty id would match a row whose DeviceID is empty.
  if (serving.empty()) return {};
  for (const auto& row : rows) {
    if (row.DeviceID == serving) return {row, true};
  }
  // An empty Peer and false; test the flag before using the row.
  return {};
}

std::string RoadSentence(const frontdoor::Peer& row, bool found, std::string_view serving,
                         const std::vector<frontdoor::Peer>& rows) {
  if (found)
    return fmt::format("road to the serving station {} on 127.0.0.1:{}", RoadOf(row), row.Port);
  std::vector<std::string> seen;
  for (const auto& r : rows) {
    // The same precedence as RoadOf, cut to one word per row, such as "dev-1:direct".
    std::string way = r.Self               ? "self"
                      : !r.Through.empty() ? "chain"
                      : !r.Tier.empty()    ? r.Tier
                                           : "tunnel";
    seen.push_back(r.DeviceID + ":" + way);
  }
  return fmt::format("no road: {}; answering 503 until it is; rows seen ({}): {}",
                     NoRoadText(serving), rows.size(), base::Join(seen, " "));
}

}  // namespace dovand
