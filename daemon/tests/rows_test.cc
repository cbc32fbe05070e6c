// The road choice of the station rows.
#include <gtest/gtest.h>

#include "bindstack/addresses.h"
#include "daemon/daemon.h"

namespace dovand {
namespace {

using namespace std::chrono_literals;

frontdoor::Peer Row(std::string id, int port, std::string tier = "", std::string through = "",
                    bool self = false) {
  frontdoor::Peer p;
  p.DeviceID = std::move(id);
  p.Port = port;
  p.Tier = std::move(tier);
  p.Through = std::move(through);
  p.Self = self;
  return p;
}

// Flattens each row to "id:port road" so that one comparison checks order, port and road together.
// Self is tested first, then an empty Through means the tunnel, with the tier added.
std::vector<std::string> Roads(const std::vector<frontdoor::Peer>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(fmt::format("{}:{}{}", r.DeviceID, r.Port,
                              r.Self              ? " self"
                              : r.Through.empty() ? " tunnel " + r.Tier
                                                  : " via " + r.Through));
  }
  return out;
}

TEST(StationRows, ALiveTierTakesTheTunnelAndTheRestTheChain) {
  // dev-idle has tunnel port 30001, but an idle tier does not displace its chain row, so 21001
  // stays. dev-direct is live and swaps 21002 for 30002. dev-nochain has no chain row to fall back
  // on, so it keeps the tunnel even when unreachable.
  auto rows =
      LaneRows({Row("dev-self", 8080, "", "", true)},
               {Row("dev-idle", 21001, "", "dev-a"), Row("dev-direct", 21002, "", "dev-a"),
                Row("dev-chainonly", 21003, "", "dev-a")},
               {{"dev-idle", 30001}, {"dev-direct", 30002}, {"dev-nochain", 30004}},
               {{"dev-idle", "idle"}, {"dev-direct", "direct"}, {"dev-nochain", "unreachable"}},
               {{"dev-direct", "berlin"}});
  // Own row first, then the devices with a tunnel port in id order, then those known only from the
  // chain.
  EXPECT_EQ(Roads(rows),
            (std::vector<std::string>{
                "dev-self:8080 self", "dev-direct:30002 tunnel direct", "dev-idle:21001 via dev-a",
                "dev-nochain:30004 tunnel unreachable", "dev-chainonly:21003 via dev-a"}));
  EXPECT_EQ(rows[1].Name, "berlin");
}

TEST(StationRows, AFreshHandshakeMakesAnUntieredPeerDirectOrRelayed) {
  const base::WallTime now = base::WallTime{} + std::chrono::hours(1000);
  // Taken from the relay prefix itself, since an endpoint inside that prefix is what turns
  // "direct" into "relay".
  auto relay_ip = bindstack::RelayEndpointPrefix().ip();
  std::vector<engine::PeerState> states = {
      {.DeviceID = "dev-new", .Endpoint = "198.51.100.2:51820", .LastHandshake = now - 100s},
      {.DeviceID = "dev-relayed",
       .Endpoint = base::AddrPort(relay_ip, 1).String(),
       .LastHandshake = now - 100s},
      {.DeviceID = "dev-old", .Endpoint = "198.51.100.3:51820", .LastHandshake = now - 200s},
      {.DeviceID = "dev-idle", .Endpoint = "198.51.100.4:51820", .LastHandshake = now - 1s},
      {.DeviceID = "dev-never"},
  };
  auto tiers = LiveTiers({{"dev-idle", "idle"}, {"dev-old", "unreachable"}}, states, now);
  EXPECT_EQ(tiers["dev-new"], "direct");
  EXPECT_EQ(tiers["dev-relayed"], "relay");
  EXPECT_EQ(tiers["dev-old"], "unreachable");
  // A tier already given wins over a handshake one second old.
  EXPECT_EQ(tiers["dev-idle"], "idle");
  // Uses count because operator[] would insert the missing key.
  EXPECT_EQ(tiers.count("dev-never"), 0u);
}

}  // namespace
}  // namespace dovand
