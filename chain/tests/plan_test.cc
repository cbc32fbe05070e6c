// The chain plan: which stations a device reaches through the authority,
// and the serving station added to it.
#include <gtest/gtest.h>

#include <algorithm>

#include "chain/plan.h"
#include "testing/membership_fixtures.h"

namespace chain {
namespace {

using documents::Device;
using membershiptest::DeviceOf;
using membershiptest::NetworkOf;

constexpr std::string_view kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kAuthority = "dev-aaaaaaaaaaaa";
const std::string kSelf = "dev-ffffffffffff";

Device StationOf(std::string id, std::string ip, std::string name, int backend = 8080) {
  Device d = DeviceOf(std::move(id), std::move(ip));
  d.name = std::move(name);
  d.wg_public_key = std::string(kKey);
  d.backend_port = backend;
  return d;
}

// The authority (a station too), two stations, a client-only device, a
// revoked station and this device, client-only; listed out of id order.
membership::Snapshot Network() {
  membership::Snapshot s;
  s.network = NetworkOf(kAuthority);
  Device authority = StationOf(kAuthority, "100.83.0.1", "Hub");
  authority.role = "authority";
  authority.front_door_port = 3737;
  // The authority's roster: a member derives these as on-demand peers,
  // which still need the chain.
  authority.admitted = {{"dev-bbbbbbbbbbbb", std::string(kKey)},
                        {"dev-cccccccccccc", std::string(kKey)}};
  Device revoked = StationOf("dev-0000revoked0", "100.83.0.9", "Studio");
  revoked.revoked = true;
  s.devices = {StationOf("dev-cccccccccccc", "100.83.0.3", ""),
               StationOf(kSelf, "100.83.0.6", "Laptop", 0),
               authority,
               StationOf("dev-dddddddddddd", "100.83.0.4", "Printer", 0),
               StationOf("dev-bbbbbbbbbbbb", "100.83.0.2", "Studio"),
               revoked};
  return s;
}

Device* Find(membership::Snapshot& s, std::string_view id) {
  for (Device& d : s.devices) {
    if (d.device_id == id) return &d;
  }
  return nullptr;
}

const base::AddrPort kDoor = base::AddrPort::Parse("100.83.0.1:3737").value();

TEST(PlanFromTest, AMemberChainsToEveryOtherStationSortedAndLabelled) {
  Plan p = PlanFrom(kSelf, Network());
  EXPECT_EQ(p.AuthorityID, kAuthority);
  EXPECT_EQ(p.AuthorityAddr, kDoor);
  // Not the authority (reached directly), not this device, not the
  // client-only or revoked devices. The revoked Studio takes no label, so
  // the live one is "studio" as on the authority's own rows; a nameless
  // station goes by its id.
  const std::vector<Target> want = {
      {"dev-bbbbbbbbbbbb", "Studio", "studio"},
      {"dev-cccccccccccc", "dev-cccccccccccc", "dev-cccccccccccc"},
  };
  EXPECT_EQ(p.Targets, want);
}

TEST(PlanFromTest, NoDoorMeansNoAddressAndNoTargets) {
  struct Case {
    std::string what;
    std::function<void(membership::Snapshot&)> change;
  };
  const Case cases[] = {
      {"this device is the authority", [](auto&) {}},
      {"the authority's document is missing",
       [](auto& s) {
         std::erase_if(s.devices, [](const Device& d) { return d.device_id == kAuthority; });
       }},
      {"the authority is revoked", [](auto& s) { Find(s, kAuthority)->revoked = true; }},
      {"no front-door port", [](auto& s) { Find(s, kAuthority)->front_door_port = 0; }},
      {"a front-door port that is no port",
       [](auto& s) { Find(s, kAuthority)->front_door_port = 70000; }},
      {"an overlay_ip that is no address",
       [](auto& s) { Find(s, kAuthority)->overlay_ip = "100.83.0"; }},
  };
  for (const Case& c : cases) {
    membership::Snapshot s = Network();
    c.change(s);
    std::string own = c.what == "this device is the authority" ? kAuthority : kSelf;
    Plan p = PlanFrom(own, s);
    EXPECT_EQ(p, (Plan{kAuthority, {}, {}})) << c.what;
    EXPECT_FALSE(p.AuthorityAddr.IsValid()) << c.what;
  }
}

TEST(PlanFromTest, AStationMemberLeavesItselfOutAndDuplicateNamesGetTheirEndings) {
  membership::Snapshot s = Network();
  Find(s, kSelf)->backend_port = 8080;  // this device serves too
  Find(s, "dev-cccccccccccc")->name = "Studio";
  Plan p = PlanFrom(kSelf, s);
  const std::vector<Target> want = {
      {"dev-bbbbbbbbbbbb", "Studio", "studio"},
      {"dev-cccccccccccc", "Studio", "studio-2"},
  };
  EXPECT_EQ(p.Targets, want);
}

TEST(WithServingTargetTest, AddsOnlyAStationTheChainCanName) {
  const membership::Snapshot net = Network();
  const Plan full = PlanFrom(kSelf, net);
  // A plan that lacks Studio, as a plan made elsewhere may.
  Plan partial = full;
  partial.Targets.erase(partial.Targets.begin());

  struct Case {
    std::string what;
    Plan plan;
    std::string serving;
    std::function<void(membership::Snapshot&)> change;
    bool added;
  };
  const Case cases[] = {
      {"a station the plan lacks", partial, "dev-bbbbbbbbbbbb", nullptr, true},
      {"no serving station", partial, "", nullptr, false},
      {"this device", partial, kSelf, nullptr, false},
      {"the authority", partial, kAuthority, nullptr, false},
      {"no authority door", Plan{kAuthority, {}, partial.Targets}, "dev-bbbbbbbbbbbb", nullptr,
       false},
      {"a target already", full, "dev-bbbbbbbbbbbb", nullptr, false},
      {"no such device", partial, "dev-eeeeeeeeeeee", nullptr, false},
      {"a revoked station", partial, "dev-bbbbbbbbbbbb",
       [](auto& s) { Find(s, "dev-bbbbbbbbbbbb")->revoked = true; }, false},
      {"a device without a backend", partial, "dev-bbbbbbbbbbbb",
       [](auto& s) { Find(s, "dev-bbbbbbbbbbbb")->backend_port = 0; }, false},
      {"a station with no label", partial, "---",
       [](auto& s) { s.devices.push_back(StationOf("---", "100.83.0.7", "...")); }, false},
  };
  for (const Case& c : cases) {
    membership::Snapshot s = net;
    if (c.change) c.change(s);
    const Plan before = c.plan;
    Plan got = c.plan.WithServingTarget(kSelf, c.serving, s);
    EXPECT_EQ(c.plan, before) << c.what << ": the given plan changed";
    if (c.added) {
      EXPECT_EQ(got, full) << c.what;  // Studio back in its place by id
    } else {
      EXPECT_EQ(got, c.plan) << c.what;
    }
  }
}

}  // namespace
}  // namespace chain
