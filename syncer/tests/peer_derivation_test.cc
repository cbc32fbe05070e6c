// Peer derivation and endpoint choice: the hub and spoke views, the
// endpoint and candidates of a peer, and the relay plan.
#include "syncer/peer_derivation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding.h"
#include "bindstack/addresses.h"
#include "syncer/relay_plan.h"
#include "testing/fake_peer_engine.h"
#include "testing/membership_fixtures.h"

namespace syncer {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not search unnamed namespaces,
// so it has to stand out here for a failed match to print the device and its reason.
void PrintTo(const LeftOut& row, std::ostream* os) { *os << row.device_id << ": " << row.why; }

using documents::AdmittedDevice;
using documents::Device;

namespace {

using namespace membershiptest;
using namespace syncer::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a well-formed key of 32 equal bytes: 44 characters of Base64 ending in one "=". Two
// devices given the same letter hold the same key, which is how the tests below make a key clash.
std::string Key(char c) { return base::Base64Encode(std::string(32, c)); }

// Endpoints are empty unless given, so a test that passes none exercises only identity, key and
// address rules. DeviceOf supplies the remaining fields, and the address-clash test relies on its
// added_at being that test's t0.
Device Dev(std::string id, std::string ip, char key, std::vector<std::string> lan = {},
           std::vector<std::string> observed = {}) {
  Device d = DeviceOf(std::move(id), std::move(ip));
  d.wg_public_key = Key(key);
  d.endpoints.lan = std::move(lan);
  d.endpoints.observed = std::move(observed);
  d.backend_port = 8080;
  return d;
}

// Keeps the plan's order, so matching the result with ElementsAre checks the order of the peers as
// well as which ones are there.
std::vector<std::string> IDs(const std::vector<engine::Peer>& peers) {
  std::vector<std::string> ids;
  for (const auto& p : peers) ids.push_back(p.DeviceID);
  return ids;
}

// Accepts every target, so an expected endpoint does not depend on the routes of the machine that
// runs the test.
const RoutableFunc kAllRoutable = [](std::string_view) { return true; };

// dev-m and dev-d share key 'k'. dev-d has the smaller id and wins, but it takes the place where
// dev-m stood, ahead of dev-c, so the result is not simply the input with one row removed.
TEST(HubPeers, DuplicateKeysKeepTheSmallerIDAtTheFirstPlace) {
  std::vector<Device> devices = {
      Dev("dev-a", "100.83.0.1", 'a'), Dev("dev-m", "100.83.0.5", 'k'),
      Dev("dev-c", "100.83.0.3", 'c'), Dev("dev-d", "100.83.0.4", 'k'),
      Dev("dev-e", "100.83.0.6", 'e'),
  };
  devices[4].revoked = true;  // passed over, not counted
  // The third argument is this device and the fourth the authority. Equal ids ask for the hub's
  // view, in which the other devices become peers without a roster; different ids ask for a
  // member's view.
  PeerPlan plan =
      PeersFrom(devices, {{"dev-x", base::Error("bad")}}, "dev-a", "dev-a", {}, false, {}, {});
  EXPECT_THAT(IDs(plan.peers), ElementsAre("dev-d", "dev-c"));
  EXPECT_EQ(plan.skipped, 2);  // the unreadable one and the losing duplicate
  for (const auto& p : plan.peers) EXPECT_FALSE(p.OnDemand);
}

TEST(PeerDerivation, BadRowsAreSkippedOnTheHubAndLeftOutOnAMember) {
  Device hub = Dev("dev-a", "100.83.0.1", 'a');
  Device bad_ip = Dev("dev-b", "not-an-ip", 'b');
  Device short_key = Dev("dev-c", "100.83.0.3", 'c');
  // 31 bytes also encode to 44 characters, just with two "=" at the end, so only decoding the key
  // shows that it is too short.
  short_key.wg_public_key = base::Base64Encode(std::string(31, 'c'));
  Device good = Dev("dev-d", "100.83.0.4", 'd');
  Device member = Dev("dev-m", "100.83.0.9", 'm');
  // The roster takes each row's key as published, malformed or not, so on the member the bad rows
  // fail for their own content and not for a key that differs from the roster's. This has to run
  // before hub is copied into devices.
  for (const Device& d : {bad_ip, short_key, good}) {
    hub.admitted.push_back({d.device_id, d.wg_public_key});
  }
  const std::vector<Device> devices = {hub, bad_ip, short_key, good, member};

  PeerPlan on_hub = PeersFrom(devices, {}, "dev-a", "dev-a", {}, false, {}, {});
  EXPECT_THAT(IDs(on_hub.peers), ElementsAre("dev-d", "dev-m"));
  EXPECT_EQ(on_hub.skipped, 2);

  // The same two bad rows that the hub counts are dropped here without being counted. A member
  // does count a row lost to a clash over a key or an address, as later tests expect, so skipped
  // does not mean the same on both sides.
  PeerPlan on_member = PeersFrom(devices, {}, "dev-m", "dev-a", {}, false, {}, {});
  EXPECT_THAT(IDs(on_member.peers), ElementsAre("dev-a", "dev-d"));
  EXPECT_EQ(on_member.skipped, 0);
}

TEST(PeerDerivation, KeysAreComparedAsTheEngineReadsThem) {
  // dev-b's key text varies; dev-c and dev-d hold their own keys.
  // dev-c's key ends "Y2M="; "Y2N=" sets the two bits past the last byte,
  // which a lax decoder drops and the engine's refuses.
  std::string trailing_bits = Key('c');
  // Guards the edit below, which changes the last character before the "=". "M" is 12, binary
  // 001100, and "N" is 13, binary 001101; the low two bits fall past byte 32, so a lax decoder
  // would read both texts as the key of dev-c.
  ASSERT_TRUE(trailing_bits.ends_with("Y2M="));
  trailing_bits[trailing_bits.size() - 2] = 'N';
  // Bytes of 0xff encode to a run of "/", one of the two characters in which the standard and URL
  // alphabets differ. A key such as Key('b') contains neither and would come out of the
  // replacement unchanged.
  std::string url_alphabet = base::Base64Encode(std::string(32, '\xff'));
  std::replace(url_alphabet.begin(), url_alphabet.end(), '/', '_');
  std::string unpadded = Key('b');
  unpadded.pop_back();
  const std::string short_key = base::Base64Encode(std::string(31, 'b'));
  struct Case {
    std::string name;
    std::string key_b;
    std::vector<std::string> peers;
    std::string left_out;  // the one device left out, "" for none
    std::string why;       // the beginning of its reason
  };
  // A key text the engine would refuse costs dev-b its own place and never touches dev-c. Only the
  // second row is a true clash: both keys decode alike, and dev-b stays because its id is smaller.
  const Case cases[] = {
      {"its own key", Key('b'), {"dev-b", "dev-c", "dev-d"}, "", ""},
      {"the key of dev-c",
       Key('c'),
       {"dev-b", "dev-d"},
       "dev-c",
       "its public key is the one of dev-b, which stays"},
      {"dev-c's key with non-zero trailing bits",
       trailing_bits,
       {"dev-c", "dev-d"},
       "dev-b",
       "public_key \"" + trailing_bits + "\": "},
      {"unpadded", unpadded, {"dev-c", "dev-d"}, "dev-b", "public_key \""},
      {"URL alphabet", url_alphabet, {"dev-c", "dev-d"}, "dev-b", "public_key \""},
      {"a line break after it", Key('b') + "\n", {"dev-c", "dev-d"}, "dev-b", "public_key \""},
      {"31 bytes",
       short_key,
       {"dev-c", "dev-d"},
       "dev-b",
       "public_key \"" + short_key + "\": decodes to 31 bytes, want 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Device> devices = {Dev("dev-a", "100.83.0.1", 'a'), Dev("dev-b", "100.83.0.2", 'b'),
                                   Dev("dev-c", "100.83.0.3", 'c'),
                                   Dev("dev-d", "100.83.0.4", 'd')};
    devices[1].wg_public_key = c.key_b;
    PeerPlan plan = PeersFrom(devices, {}, "dev-a", "dev-a", {}, false, {}, {});
    EXPECT_THAT(IDs(plan.peers), ::testing::ElementsAreArray(c.peers));
    EXPECT_EQ(plan.skipped, c.left_out.empty() ? 0 : 1);
    // This must be an ASSERT: the block below reads left_out[0], which would be out of bounds if
    // the list were empty.
    ASSERT_EQ(plan.left_out.size(), c.left_out.empty() ? 0u : 1u);
    if (!c.left_out.empty()) {
      EXPECT_EQ(plan.left_out[0].device_id, c.left_out);
      EXPECT_THAT(plan.left_out[0].why, ::testing::StartsWith(c.why));
    }
  }

  // On a member the authority keeps its key against a roster device that
  // holds it too, whatever their ids.
  Device hub = Dev("dev-a", "100.83.0.1", 'a');
  // dev-0 has the smaller id and comes first in the list, so it would win under the rule the hub
  // applies. Its address differs from the authority's and the roster admits it with its own key,
  // which leaves the key clash as the only reason to drop it.
  Device clone = Dev("dev-0", "100.83.0.5", 'a');
  Device d = Dev("dev-d", "100.83.0.4", 'd');
  Device self = Dev("dev-m", "100.83.0.9", 'm');
  hub.admitted = {{"dev-0", Key('a')}, {"dev-d", Key('d')}};
  PeerPlan on_member = PeersFrom({clone, hub, d, self}, {}, "dev-m", "dev-a", {}, false, {}, {});
  EXPECT_THAT(IDs(on_member.peers), ElementsAre("dev-a", "dev-d"));
  EXPECT_EQ(on_member.skipped, 1);
  EXPECT_THAT(on_member.left_out,
              ElementsAre(LeftOut{"dev-0", "its public key is the one of dev-a, which stays"}));
}

TEST(PeerDerivation, AnAddressClashLeavesOneHolderAndTheRestOfTheNetwork) {
  const documents::DocTime t0 = At("2026-01-01T00:00:00Z");
  const documents::DocTime later = At("2026-03-01T00:00:00Z");
  const documents::DocTime earlier = At("2025-12-01T00:00:00Z");
  // The hub dev-a at .1, dev-b at .2 and dev-c at .3, all added at t0, and
  // one more device.
  struct Case {
    std::string name;
    std::string id, ip;
    documents::DocTime added_at;
    std::vector<std::string> peers;
    std::vector<LeftOut> left_out;
  };
  const Case cases[] = {
      {"a newcomer on a held address",
       "dev-0",
       "100.83.0.2",
       later,
       {"dev-b", "dev-c"},
       {{"dev-0", "overlay_ip 100.83.0.2 is held by dev-b, which stays"}}},
      {"added at once: the smaller id",
       "dev-0",
       "100.83.0.2",
       t0,
       {"dev-0", "dev-c"},
       {{"dev-b", "overlay_ip 100.83.0.2 is held by dev-0, which stays"}}},
      {"added first: whatever the id",
       "dev-z",
       "100.83.0.2",
       earlier,
       {"dev-c", "dev-z"},
       {{"dev-b", "overlay_ip 100.83.0.2 is held by dev-z, which stays"}}},
      {"this device's own address",
       "dev-0",
       "100.83.0.1",
       earlier,
       {"dev-b", "dev-c"},
       {{"dev-0", "overlay_ip 100.83.0.1 is this device's own"}}},
      {"IPv6",
       "dev-0",
       "fd00::9",
       t0,
       {"dev-b", "dev-c"},
       {{"dev-0", "overlay_ip \"fd00::9\": not an IPv4 address"}}},
      {"IPv4 inside IPv6",
       "dev-0",
       "::ffff:100.83.0.9",
       t0,
       {"dev-b", "dev-c"},
       {{"dev-0", "overlay_ip \"::ffff:100.83.0.9\": not an IPv4 address"}}},
      {"no clash", "dev-0", "100.83.0.9", later, {"dev-0", "dev-b", "dev-c"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Key 'x' belongs to no other device here, so the key rule cannot be what removes a row.
    Device extra = Dev(c.id, c.ip, 'x');
    extra.added_at = c.added_at;
    std::vector<Device> devices = {Dev("dev-a", "100.83.0.1", 'a'), Dev("dev-b", "100.83.0.2", 'b'),
                                   Dev("dev-c", "100.83.0.3", 'c'), extra};
    // The extra device may sort first (dev-0) or last (dev-z). Sorting gives the plan a list in id
    // order, and the expected peers are written in that order.
    std::sort(devices.begin(), devices.end(),
              [](const Device& a, const Device& b) { return a.device_id < b.device_id; });
    PeerPlan plan = PeersFrom(devices, {}, "dev-a", "dev-a", {}, false, {}, {});
    EXPECT_THAT(IDs(plan.peers), ::testing::ElementsAreArray(c.peers));
    EXPECT_EQ(plan.skipped, static_cast<int>(c.left_out.size()));
    EXPECT_THAT(plan.left_out, ::testing::ElementsAreArray(c.left_out));
  }
}

TEST(SpokePeers, TheAuthorityKeepsItsAddressAndNoPeerTakesThisDevicesOwn) {
  const documents::DocTime earlier = At("2025-12-01T00:00:00Z");
  struct Case {
    std::string name;
    std::string hub_ip, c_ip;
    std::vector<std::string> peers;
    std::vector<LeftOut> left_out;
  };
  // In the last row dev-b and dev-c are admitted and clash with nobody, yet the plan is empty and
  // reports only dev-a. A member without its authority gets no peers at all, and the roster
  // devices lost with it are neither listed nor counted.
  const Case cases[] = {
      {"a roster device on this device's address",
       "100.83.0.1",
       "100.83.0.9",
       {"dev-a", "dev-b"},
       {{"dev-c", "overlay_ip 100.83.0.9 is this device's own"}}},
      {"a roster device on the authority's address",
       "100.83.0.1",
       "100.83.0.1",
       {"dev-a", "dev-b"},
       {{"dev-c", "overlay_ip 100.83.0.1 is held by dev-a, which stays"}}},
      {"the authority on this device's address",
       "100.83.0.9",
       "100.83.0.3",
       {},
       {{"dev-a", "the authority: overlay_ip 100.83.0.9 is this device's own"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device hub = Dev("dev-a", c.hub_ip, 'a');
    Device b = Dev("dev-b", "100.83.0.2", 'b');
    Device dc = Dev("dev-c", c.c_ip, 'c');
    dc.added_at = earlier;  // before the authority: it still keeps its address
    Device self = Dev("dev-m", "100.83.0.9", 'm');
    hub.admitted = {{"dev-b", Key('b')}, {"dev-c", Key('c')}};
    PeerPlan plan = PeersFrom({hub, b, dc, self}, {}, "dev-m", "dev-a", {}, false, {}, {});
    EXPECT_THAT(IDs(plan.peers), ::testing::ElementsAreArray(c.peers));
    EXPECT_EQ(plan.skipped, 1);
    EXPECT_THAT(plan.left_out, ::testing::ElementsAreArray(c.left_out));
  }
}

TEST(SpokePeers, RosterPeersAreOnDemandAndDialledOnlyWhileLeased) {
  Device hub = Dev("dev-a", "100.83.0.1", 'a', {"192.168.1.10:51820"}, {"203.0.113.1:51820"});
  Device b = Dev("dev-b", "100.83.0.2", 'b', {"192.168.1.20:51820"}, {"203.0.113.2:51820"});
  Device c = Dev("dev-c", "100.83.0.3", 'c', {"192.168.1.30:51820"}, {"203.0.113.3:51820"});
  Device rekeyed = Dev("dev-d", "100.83.0.4", 'd');
  Device gone = Dev("dev-e", "100.83.0.5", 'e');
  Device revoked = Dev("dev-f", "100.83.0.6", 'f');
  revoked.revoked = true;
  Device self = Dev("dev-m", "100.83.0.9", 'm');
  // Only dev-b and dev-c become roster peers. dev-d is admitted under key 'x' but publishes 'd',
  // dev-f is revoked, dev-m is this device, dev-a is already present as the authority, and dev-z
  // has no document.
  hub.admitted = {{"dev-b", Key('b')}, {"dev-c", Key('c')}, {"dev-d", Key('x')},
                  {"dev-f", Key('f')}, {"dev-m", Key('m')}, {"dev-a", Key('a')},
                  {"dev-z", Key('z')}};
  const std::vector<Device> devices = {hub, b, c, rekeyed, revoked, self};

  // The last argument holds the ids with a running lease. It decides only whether a roster peer
  // gets addresses to dial; dev-b is in the plan without one.
  PeerPlan plan = PeersFrom(devices, {}, "dev-m", "dev-a", {}, false, {}, ActiveSet{"dev-c"});
  ASSERT_THAT(IDs(plan.peers), ElementsAre("dev-a", "dev-b", "dev-c"));
  EXPECT_FALSE(plan.peers[0].OnDemand);
  // This device publishes no endpoints, so it cannot be found behind the same NAT as the
  // authority, and the observed address is chosen over the LAN one.
  EXPECT_EQ(plan.peers[0].Endpoint, "203.0.113.1:51820");

  // Without a lease the endpoint and the candidates stay empty, so there is nothing to dial, but
  // the LAN addresses are still filled in.
  const engine::Peer& idle = plan.peers[1];
  EXPECT_TRUE(idle.OnDemand);
  EXPECT_EQ(idle.Endpoint, "");
  EXPECT_THAT(idle.Candidates, IsEmpty());
  EXPECT_THAT(idle.LANAddrs, ElementsAre("192.168.1.20"));

  // A lease adds the addresses and leaves OnDemand set. The endpoint is the observed one although
  // the candidates list the LAN address first: the two follow separate rules.
  const engine::Peer& leased = plan.peers[2];
  EXPECT_TRUE(leased.OnDemand);
  EXPECT_EQ(leased.Endpoint, "203.0.113.3:51820");
  EXPECT_THAT(leased.Candidates, ElementsAre("192.168.1.30:51820", "203.0.113.3:51820"));
}

TEST(SpokePeers, NoUsableAuthorityMeansNoPeersAndOneSkipped) {
  Device revoked_hub = Dev("dev-a", "100.83.0.1", 'a');
  revoked_hub.revoked = true;
  Device bad_hub = Dev("dev-a", "100.83.0.1", 'a');
  bad_hub.wg_public_key = "not base64!";
  const Device self = Dev("dev-m", "100.83.0.9", 'm');
  // The authority is absent, revoked, or has a key that does not decode. Each counts as one
  // skipped row, even in the first case, where there is no row to skip.
  const std::vector<std::vector<Device>> cases = {{self}, {revoked_hub, self}, {bad_hub, self}};
  for (const auto& devices : cases) {
    PeerPlan plan = PeersFrom(devices, {}, "dev-m", "dev-a", {}, false, {}, {});
    EXPECT_THAT(plan.peers, IsEmpty());
    EXPECT_EQ(plan.skipped, 1);
  }
}

TEST(PeerFrom, CopiesTheDocumentAndChoosesItsPaths) {
  Device d = Dev("dev-b", "100.83.0.2", 'b', {"192.168.1.20:51820"}, {"203.0.113.2:4500"});
  d.ingress_ports = {22, 8443};
  d.lan_door_port = 7443;
  d.daemon_build = "1.2.3";
  // The second argument maps a device id to the address it was heard on. That address, ending in
  // .21, is not among the published ones, so finding it first in the endpoint, the candidates and
  // the LAN addresses shows that it is added and not merely preferred.
  engine::Peer p = PeerFrom(d, {{"dev-b", "192.168.1.21:51820"}}, {}, {}, false, kAllRoutable);
  EXPECT_EQ(p.DeviceID, "dev-b");
  EXPECT_EQ(p.PublicKey, Key('b'));
  EXPECT_EQ(p.OverlayIP, "100.83.0.2");
  EXPECT_EQ(p.Endpoint, "192.168.1.21:51820");  // heard on this network
  EXPECT_THAT(p.Candidates,
              ElementsAre("192.168.1.21:51820", "192.168.1.20:51820", "203.0.113.2:4500"));
  EXPECT_THAT(p.LANAddrs, ElementsAre("192.168.1.21", "192.168.1.20"));
  EXPECT_EQ(p.BackendPort, 8080);
  EXPECT_THAT(p.IngressPorts, ElementsAre(22, 8443));
  EXPECT_EQ(p.LANDoorPort, 7443);
  EXPECT_EQ(p.Build, "1.2.3");
  EXPECT_FALSE(p.OnDemand);
}

TEST(DialableEndpoint, Rules) {
  const std::vector<std::string> v4_v6 = {"198.51.100.7:51820", "[2001:db8::7]:51820"};
  struct Case {
    std::string name;
    std::string sighting;
    std::vector<std::string> lan, observed, own_observed, own_lan;
    bool v6_proven = false;
    // Some rows leave this empty and still expect an answer, one of them from the observed list,
    // so a missing route check must not prevent a choice.
    RoutableFunc routable;
    std::string want;
  };
  const Case cases[] = {
      {"a sighting wins over observed endpoints",
       "192.168.1.5:51820",
       {"10.0.0.5:51820"},
       {"198.51.100.7:51820"},
       {},
       {},
       false,
       kAllRoutable,
       "192.168.1.5:51820"},
      {"an unparsable sighting is passed over",
       "bogus",
       {},
       {"198.51.100.7:51820"},
       {},
       {},
       false,
       {},
       "198.51.100.7:51820"},
      {"nothing observed: the first LAN endpoint",
       "",
       {"10.0.0.5:51820", "10.0.0.6:51820"},
       {},
       {},
       {},
       false,
       {},
       "10.0.0.5:51820"},
      {"nothing published at all", "", {}, {}, {}, {}, false, {}, ""},
      {"same NAT: the LAN endpoint in one of our /24s",
       "",
       {"10.0.0.5:51820", "192.168.7.9:51820"},
       {"203.0.113.9:4000"},
       {"203.0.113.9:5000"},
       {"192.168.7.2:51820"},
       false,
       kAllRoutable,
       "192.168.7.9:51820"},
      {"same NAT without a shared /24: the first LAN endpoint",
       "",
       {"bogus", "10.0.0.5:51820"},
       {"203.0.113.9:4000"},
       {"203.0.113.9:5000"},
       {"172.16.0.2:51820"},
       false,
       kAllRoutable,
       "10.0.0.5:51820"},
      {"IPv6 proven: the IPv6 endpoint",
       "",
       {},
       v4_v6,
       {},
       {},
       true,
       kAllRoutable,
       "[2001:db8::7]:51820"},
      {"IPv6 not proven: the IPv4 endpoint",
       "",
       {},
       v4_v6,
       {},
       {},
       false,
       kAllRoutable,
       "198.51.100.7:51820"},
      {"an IPv4-mapped address is no IPv6 proof target",
       "",
       {},
       {"[::ffff:198.51.100.8]:51820", "[2001:db8::7]:51820"},
       {},
       {},
       true,
       kAllRoutable,
       "[2001:db8::7]:51820"},
      {"unroutable ones are passed over",
       "",
       {},
       v4_v6,
       {},
       {},
       false,
       [](std::string_view t) { return t.front() == '['; },
       "[2001:db8::7]:51820"},
      {"nothing routable: the first observed, as published",
       "",
       {},
       v4_v6,
       {},
       {},
       true,
       [](std::string_view) { return false; },
       "198.51.100.7:51820"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DialableEndpoint(c.sighting, c.lan, c.observed, c.own_observed, c.own_lan,
                               c.v6_proven, c.routable),
              c.want)
        << c.name;
  }
}

TEST(DialCandidates, SightingFirstThenLANThenObservedUpToSeven) {
  const std::vector<std::string> lan = {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1",
                                        "10.0.0.5:1"};
  const std::vector<std::string> observed = {"198.51.100.1:1", "198.51.100.2:1", "198.51.100.3:1",
                                             "198.51.100.4:1", "198.51.100.5:1"};
  // Five LAN entries take five of the seven places, which leaves room for two of the five observed
  // ones.
  EXPECT_THAT(DialCandidates("", lan, observed, kAllRoutable),
              ElementsAre("10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1", "10.0.0.5:1",
                          "198.51.100.1:1", "198.51.100.2:1"));
  // Repeats, unparsable and unroutable entries are left out; the sighting
  // is first.
  EXPECT_THAT(DialCandidates("10.0.0.2:1", {"10.0.0.1:1", "10.0.0.2:1", "junk"},
                             {"198.51.100.1:1", "10.0.0.1:1"},
                             [](std::string_view t) { return t != "198.51.100.1:1"; }),
              ElementsAre("10.0.0.2:1", "10.0.0.1:1"));
}

TEST(DialCandidates, AnUnroutableFirstObservedIsDialledButNotACandidate) {
  Device d = Dev("dev-b", "100.83.0.2", 'b', {}, {"198.51.100.7:51820", "198.51.100.8:51820"});
  // With every target refused, the endpoint still falls back to the first observed address while
  // the candidates are filtered strictly. Callers therefore cannot assume that Endpoint is one of
  // Candidates.
  engine::Peer p = PeerFrom(d, {}, {}, {}, false, [](std::string_view) { return false; });
  EXPECT_EQ(p.Endpoint, "198.51.100.7:51820");
  EXPECT_THAT(p.Candidates, IsEmpty());
}

TEST(EndpointChoice, SameNATInsideEndpointLANAddrsAndEndpointSets) {
  // One shared host is enough and ports do not count. Entries that do not parse never match, so
  // two equal "junk" strings are no evidence of a shared NAT, and neither is an empty list.
  EXPECT_TRUE(SameNAT({"203.0.113.9:1"}, {"203.0.113.9:2", "198.51.100.1:2"}));
  EXPECT_FALSE(SameNAT({"203.0.113.9:1"}, {"203.0.113.8:1"}));
  EXPECT_FALSE(SameNAT({}, {"203.0.113.9:1"}));
  EXPECT_FALSE(SameNAT({"junk"}, {"junk"}));

  EXPECT_EQ(InsideEndpoint({"10.1.1.5:1", "192.168.0.5:1"},
                           {"[2001:db8::1]:1", "[::ffff:192.168.0.2]:1"}),
            "192.168.0.5:1");
  EXPECT_EQ(InsideEndpoint({"junk"}, {"192.168.0.2:1"}), "");

  // The mapped sighting and the first LAN entry are the same host once unwrapped, so it appears
  // once. Ports and IPv6 brackets are removed and the unparsable entry is dropped.
  EXPECT_THAT(LANAddrsOf("[::ffff:192.168.0.5]:9", {"192.168.0.5:1", "junk", "[fe80::1]:1"}),
              ElementsAre("192.168.0.5", "fe80::1"));

  // Order is ignored but repeats count: {a, b, b} and {a, a, b} have the same size and the same
  // distinct members, and are still different.
  EXPECT_TRUE(SameEndpoints({"a", "b", "a"}, {"a", "a", "b"}));
  EXPECT_FALSE(SameEndpoints({"a", "b", "b"}, {"a", "a", "b"}));
  EXPECT_FALSE(SameEndpoints({"a"}, {"a", "a"}));
}

TEST(ConfigurablePeer, WhatTheEngineCanTake) {
  // The ports sit on the edges of the accepted range, 1 and 65535, so the spoiled values 0 and
  // 65536 below are each just one step outside it.
  const engine::Peer good{.DeviceID = "dev-b",
                          .PublicKey = Key('b'),
                          .OverlayIP = "100.83.0.2",
                          .Endpoint = "198.51.100.1:51820",
                          .BackendPort = 65535,
                          .IngressPorts = {1, 65535}};
  EXPECT_TRUE(ConfigurablePeer(good));
  struct Case {
    std::string name;
    std::function<void(engine::Peer&)> spoil;
  };
  const Case cases[] = {
      {"unpadded key", [](engine::Peer& p) { p.PublicKey.pop_back(); }},
      {"33-byte key",
       [](engine::Peer& p) { p.PublicKey = base::Base64Encode(std::string(33, 'x')); }},
      {"overlay ip", [](engine::Peer& p) { p.OverlayIP = "100.83.0"; }},
      {"IPv6 overlay ip", [](engine::Peer& p) { p.OverlayIP = "fd00::2"; }},
      {"endpoint", [](engine::Peer& p) { p.Endpoint = "198.51.100.1"; }},
      {"backend port", [](engine::Peer& p) { p.BackendPort = 65536; }},
      {"ingress port 0", [](engine::Peer& p) { p.IngressPorts = {0}; }},
  };
  for (const Case& c : cases) {
    // Each case spoils a fresh copy of an accepted peer, so a refusal can only come from the one
    // field it changed.
    engine::Peer p = good;
    c.spoil(p);
    EXPECT_FALSE(ConfigurablePeer(p)) << c.name;
  }
  // An empty endpoint has to be accepted, because an on-demand peer without a lease is configured
  // with none; only a non-empty one has to parse.
  engine::Peer no_endpoint = good;
  no_endpoint.Endpoint.clear();
  EXPECT_TRUE(ConfigurablePeer(no_endpoint));
}

TEST(PeerDerivation, SamePeerComparesEveryFieldAndRosterSortsByID) {
  const engine::Peer a{.DeviceID = "dev-b", .PublicKey = Key('b'), .OverlayIP = "100.83.0.2"};
  // Each change alters one field of an otherwise equal peer. A field added to the peer needs a row
  // here, or a comparison that overlooks it would pass unnoticed.
  std::vector<std::function<void(engine::Peer&)>> changes = {
      [](engine::Peer& p) { p.Endpoint = "1.2.3.4:5"; },
      [](engine::Peer& p) { p.Candidates = {"1.2.3.4:5"}; },
      [](engine::Peer& p) { p.BackendPort = 1; },
      [](engine::Peer& p) { p.IngressPorts = {22}; },
      [](engine::Peer& p) { p.LANDoorPort = 1; },
      [](engine::Peer& p) { p.LANAddrs = {"10.0.0.1"}; },
      [](engine::Peer& p) { p.Build = "x"; },
      [](engine::Peer& p) { p.OnDemand = true; },
  };
  EXPECT_TRUE(SamePeer(a, a));
  for (const auto& change : changes) {
    engine::Peer b = a;
    change(b);
    EXPECT_FALSE(SamePeer(a, b));
  }
  // Given after dev-b but expected before it, which shows the sort. A roster row keeps just the id
  // and the key.
  const engine::Peer c{.DeviceID = "dev-a", .PublicKey = Key('a')};
  EXPECT_THAT(RosterOf({a, c}),
              ElementsAre(AdmittedDevice{"dev-a", Key('a')}, AdmittedDevice{"dev-b", Key('b')}));
}

TEST(RelayPlan, ARelayedPeerIsDialledDirectlyOnceEveryMinute) {
  FakePeerEngine engine;
  engine.SetRelayed("dev-b", true);
  engine.SetRelayed("dev-c", true);
  const base::WallTime t0 = At("2026-01-01T10:00:00Z");
  RelayPlan plan;
  // The plan and the engine each hold their own view of a relay, and a peer is relayed here only
  // while both have it. The engine's side was set above; this starts the plan's side and its
  // one-minute clock.
  plan.Engaged("dev-b", t0);
  plan.Engaged("dev-c", t0);
  const std::vector<engine::Peer> peers = {
      {.DeviceID = "dev-b", .Endpoint = "198.51.100.2:51820", .Candidates = {"10.0.0.2:51820"}},
      {.DeviceID = "dev-c"},  // no direct endpoint: always relayed
      {.DeviceID = "dev-d", .Endpoint = "198.51.100.4:51820"},
  };
  const std::string relay_b = bindstack::RelayEndpointFor("dev-b").String();
  const std::string relay_c = bindstack::RelayEndpointFor("dev-c").String();

  // Runs the real sequence for dev-b, which is peers[0]: Plan picks the ids to relay at that
  // moment, and RelayEndpoints swaps in their relay addresses. The endpoint is returned by value,
  // so it outlives the temporary list.
  auto endpoint_of_b = [&](base::WallTime now) {
    return RelayEndpoints(peers, plan.Plan(peers, now, engine))[0].Endpoint;
  };
  // The direct attempt is due at 60 s and is over by 61 s. The next minute runs the same way:
  // still relayed at 119 s, direct again at 120 s.
  EXPECT_EQ(endpoint_of_b(t0 + base::seconds(59)), relay_b);
  EXPECT_EQ(endpoint_of_b(t0 + base::seconds(60)), "198.51.100.2:51820");
  EXPECT_EQ(endpoint_of_b(t0 + base::seconds(61)), relay_b);
  EXPECT_EQ(endpoint_of_b(t0 + base::seconds(119)), relay_b);
  EXPECT_EQ(endpoint_of_b(t0 + base::seconds(120)), "198.51.100.2:51820");

  // 130 s lies between two direct attempts, so both relayed peers are substituted. dev-b also
  // loses its candidates, which would otherwise leave direct addresses beside the relay one, while
  // dev-d, never relayed, passes through unchanged.
  const auto substituted = RelayEndpoints(peers, plan.Plan(peers, t0 + base::seconds(130), engine));
  EXPECT_EQ(substituted[0].Endpoint, relay_b);
  EXPECT_THAT(substituted[0].Candidates, IsEmpty());
  EXPECT_EQ(substituted[1].Endpoint, relay_c);
  EXPECT_EQ(substituted[2].Endpoint, "198.51.100.4:51820");

  // The engine dropped one relay by itself: the plan forgets it.
  engine.SetRelayed("dev-c", false);
  auto later = plan.Plan(peers, t0 + base::seconds(140), engine);
  EXPECT_FALSE(later.contains("dev-c"));
  // Plan itself did the forgetting: dev-c is gone from the plan's own record and not just from the
  // set returned for this call.
  EXPECT_THAT(plan.EngagedIDs(), ElementsAre("dev-b"));
  plan.Forget("dev-b");
  // The engine still reports dev-b as relayed, yet the plan is empty: after Forget, the engine's
  // flag alone does not bring a peer back.
  EXPECT_THAT(plan.Plan(peers, t0 + base::seconds(150), engine), IsEmpty());
}

}  // namespace
}  // namespace syncer
