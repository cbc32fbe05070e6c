// GET /wendles: the front door's station rows under their host labels, with
// their front-door links and whether the device (or, for a chain row, the
// device it goes through) is online.
#include <algorithm>
#include <charconv>
#include <map>

#include "base/text.h"
#include "control/internal/api.h"
#include "frontdoor/labels.h"
#include "http/url.h"

namespace control::internal {
namespace {

int PortOf(const std::string& addr) {
  if (addr.empty()) return 0;
  auto hp = http::SplitHostPort(addr);
  if (!hp) return 0;
  const std::string& p = hp->second;
  int port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first character that is not a digit and still reports success, so the
  // end pointer must be checked too.
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return port;
}

}  // namespace

Json NewWendles(const std::vector<frontdoor::Peer>& rows, const std::string& front_door,
                const std::shared_ptr<control::Engine>& eng, base::WallTime now) {
  const int port = PortOf(front_door);
  std::map<std::string, bool> online;
  // Without an engine, or when its peer states can't be read, the map stays empty and no row is
  // marked online.
  if (eng) {
    if (auto states = eng->PeerStates()) {
      for (const auto& st : *states) {
        if (!base::IsZeroTime(st.LastHandshake))
          online[st.DeviceID] = PeerOnline(st.LastHandshake, now);
      }
    }
  }
  auto online_of = [&](const std::string& id) {
    auto it = online.find(id);
    return it != online.end() && it->second;
  };

  struct Row {
    // The sort keys are kept beside the JSON so that sorting need not read them back out of the
    // document.
    bool self;
    std::string label;
    Json json;
  };
  std::vector<Row> out;
  for (const auto& [label, row] : frontdoor::Names(rows)) {
    Json w = Json::object();
    w["device_id"] = row.DeviceID;
    w["name"] = row.Name.empty() ? row.DeviceID : row.Name;
    w["label"] = label;
    if (port > 0) {
      if (std::string url = frontdoor::URL(label, port); !url.empty()) w["front_door_url"] = url;
    }
    bool on = false;
    std::string tier;
    if (!row.Self) {
      if (row.Port != 0) w["loopback_port"] = row.Port;
      if (row.Through.empty()) {
        tier = row.Tier;
        on = online_of(row.DeviceID);
      } else {
        // A chain row has no handshake of its own to go by, so it takes the state of the device it
        // goes through. Its tier stays empty and is left out.
        on = online_of(row.Through);
      }
    }
    if (!row.HTTPSURL.empty()) w["https_url"] = row.HTTPSURL;
    w["self"] = row.Self;
    if (!tier.empty()) w["tier"] = tier;
    // Written only when true, so readers must take a missing key as not online.
    if (on) w["online"] = true;
    w["via"] = row.Through.empty() ? "direct" : "authority";
    out.push_back(Row{row.Self, label, std::move(w)});
  }
  // This device's own row comes first whatever its label: a self row "zed" sorts before "abc".
  std::stable_sort(out.begin(), out.end(), [](const Row& a, const Row& b) {
    if (a.self != b.self) return a.self;
    return a.label < b.label;
  });
  Json list = Json::array();
  for (auto& r : out) list.push_back(std::move(r.json));
  Json doc = Json::object();
  doc["wendles"] = std::move(list);
  return doc;
}

}  // namespace control::internal
