// The peer-list check (with the peers left out for a taken synthetic
// address), the probe address, the text blocks and the reading of the
// device's get text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/encoding.h"
#include "bindstack/addresses.h"
#include "engine/config_json.h"
#include "engine/device_text.h"
#include "engine/peer_list.h"
#include "logsink/sink.h"

namespace engine {
namespace {

// Values built by hand go through the peer-list check, the device-text functions and the JSON
// readers, and results are compared down to the wording of errors. A list that passes checkPeers
// comes out as entries with a hex key, an address to dial and candidates to probe, which
// peerAddBlock then turns into device text. The reading tests go the other way, from device text
// to endpoints and handshake times. The JSON tests at the end reuse the same peer builders. One
// test swaps the shared log target and has to put it back itself.
const base::IPAddr kSelf = *base::IPAddr::Parse("100.83.0.1");

// The fill character stands for a whole 32-byte key, so two peers with the same fill share a key.
// KeyOf('a') is the base64 form a Peer carries; HexOf('a') is the same bytes as "61" repeated 32
// times, the form in device text.
std::string KeyOf(char fill) { return base::Base64Encode(std::string(32, fill)); }
std::string HexOf(char fill) { return base::HexEncode(std::string(32, fill)); }

// Sets neither an endpoint nor candidates, so a peer has no address to dial until a test adds one.
Peer P(std::string id, char key, std::string ip) {
  Peer p;
  p.DeviceID = std::move(id);
  p.PublicKey = KeyOf(key);
  p.OverlayIP = std::move(ip);
  return p;
}

TEST(ProbeAddress, IsTheDeviceIdsHashInTheProbePrefix) {
  // The id's hash fills the low 64 bits, 11bd:dbba:55c7:fcab, behind the fixed prefix fd52:4c50::.
  EXPECT_EQ(bindstack::ProbeEndpointFor("dev-0123456789ab").String(),
            "[fd52:4c50::11bd:dbba:55c7:fcab]:51820");
  // The prefix decides and the port does not: the same address passes with port 1, while 4c59 in
  // place of 4c50 fails. An address without brackets and port fails even under the right prefix.
  EXPECT_TRUE(bindstack::IsProbeEndpoint("[fd52:4c50::11bd:dbba:55c7:fcab]:51820"));
  EXPECT_TRUE(bindstack::IsProbeEndpoint("[fd52:4c50::11bd:dbba:55c7:fcab]:1"));
  EXPECT_FALSE(bindstack::IsProbeEndpoint("[fd52:4c59::11bd:dbba:55c7:fcab]:51820"));
  EXPECT_FALSE(bindstack::IsProbeEndpoint("fd52:4c50::1"));
  EXPECT_FALSE(bindstack::IsProbeEndpoint(""));
  // The relay address carries the same hash under another prefix, so ids that hash alike clash on
  // both addresses at once.
  EXPECT_EQ(bindstack::RelayEndpointFor("dev-0123456789ab").String(),
            "[fd52:4c59::11bd:dbba:55c7:fcab]:51820");
}

TEST(PeerListCheck, RefusesWhatWouldBeRoutedWrongOrIsMalformed) {
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    std::string want;  // the whole text, or its beginning when it ends in "..."
  };
  // Edits a copy and returns it, so a case can spoil one field of a good peer inside the table.
  auto with = [](Peer p, auto&& f) {
    f(p);
    return p;
  };
  // Most cases break one rule, so the expected text shows which check spoke. The first breaks two:
  // "bad" is no address either, yet the repeated id is reported, so ids are compared before a
  // peer's own fields are read. "AAAA" is valid base64 but gives only 3 bytes, which separates the
  // length check from the decoding check.
  std::vector<Case> cases = {
      {"duplicate id before anything else",
       {P("dev-a", 'a', "bad"), P("dev-a", 'b', "100.83.0.3")},
       "peer device_id \"dev-a\" is used by more than one peer"},
      {"two empty ids collide",
       {P("", 'a', "100.83.0.2"), P("", 'b', "100.83.0.3")},
       "peer device_id \"\" is used by more than one peer"},
      {"key not base64",
       {with(P("dev-a", 'a', "100.83.0.2"), [](Peer& p) { p.PublicKey = "%%%"; })},
       "peer \"dev-a\" public_key: not valid base64: ..."},
      {"key of 3 bytes",
       {with(P("dev-a", 'a', "100.83.0.2"), [](Peer& p) { p.PublicKey = "AAAA"; })},
       "peer \"dev-a\" public_key: decodes to 3 bytes, want 32"},
      {"shared key",
       {P("dev-a", 'a', "100.83.0.2"), P("dev-b", 'a', "100.83.0.3")},
       "peers \"dev-a\" and \"dev-b\" share one public_key"},
      {"overlay not an address",
       {P("dev-a", 'a', "host")},
       "peer \"dev-a\" overlay_ip \"host\": ..."},
      {"overlay IPv6",
       {P("dev-a", 'a', "fd00::2")},
       "peer \"dev-a\" overlay_ip \"fd00::2\": not an IPv4 address"},
      {"shared overlay address",
       {P("dev-a", 'a', "100.83.0.2"), P("dev-b", 'b', "100.83.0.2")},
       "peers \"dev-a\" and \"dev-b\" share one overlay_ip"},
      {"this device's own address",
       {P("dev-a", 'a', "100.83.0.1")},
       "peers \"dev-self\" and \"dev-a\" share one overlay_ip"},
      {"endpoint with a host name",
       {with(P("dev-a", 'a', "100.83.0.2"), [](Peer& p) { p.Endpoint = "example.com:51820"; })},
       "peer \"dev-a\" endpoint \"example.com:51820\": ..."},
      {"candidate without a port",
       {with(P("dev-a", 'a', "100.83.0.2"), [](Peer& p) { p.Candidates = {"10.0.0.1"}; })},
       "peer \"dev-a\" candidate \"10.0.0.1\": ..."},
      {"backend port too large",
       {with(P("dev-a", 'a', "100.83.0.2"), [](Peer& p) { p.BackendPort = 65536; })},
       "peer \"dev-a\" backend_port 65536 is not a TCP port"},
      {"backend port negative",
       {with(P("dev-a", 'a', "100.83.0.2"), [](Peer& p) { p.BackendPort = -1; })},
       "peer \"dev-a\" backend_port -1 is not a TCP port"},
      {"ingress port 0",
       {with(P("dev-a", 'a', "100.83.0.2"),
             [](Peer& p) {
               // The 80 in front is valid, so the error has to name the entry that failed, not the
               // first one.
               p.IngressPorts = {80, 0};
             })},
       "peer \"dev-a\" ingress_ports: 0 is not a TCP port"},
  };
  for (const Case& c : cases) {
    // The device takes part in the overlay address check under its own id, which is why a clash
    // with kSelf names "dev-self" first, like an earlier peer.
    auto got = checkPeers(c.peers, "dev-self", kSelf);
    ASSERT_FALSE(got) << c.name;
    std::string text = got.error().text();
    // A trailing "..." is cut off and the rest must match as a beginning. The text must also be
    // longer than that, so an error that lost its underlying cause fails here.
    if (c.want.ends_with("...")) {
      std::string head = c.want.substr(0, c.want.size() - 3);
      EXPECT_EQ(text.substr(0, head.size()), head) << c.name << ": " << text;
      EXPECT_GT(text.size(), head.size()) << c.name << ": the cause is kept";
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
  }
}

TEST(PeerListCheck, CandidatesAreDeduplicatedCappedAndProbed) {
  Peer both = P("dev-0123456789ab", 'a', "100.83.0.2");
  both.Endpoint = "192.0.2.1:51820";
  // The endpoint counts as the first candidate. With the repeats and the empty string gone, five
  // entries come down to two.
  both.Candidates = {"192.0.2.1:51820", "", "198.51.100.7:4000", "198.51.100.7:4000"};
  Peer many = P("dev-b", 'b', "100.83.0.3");
  many.Endpoint = "192.0.2.9:1";
  for (int i = 1; i <= 9; ++i) many.Candidates.push_back(fmt::format("10.0.0.{}:51820", i));
  Peer one = P("dev-c", 'c', "100.83.0.4");
  // Only one usable address is left once the empty one is dropped, so there is nothing to choose
  // between: it is dialled directly and the candidate list stays empty.
  one.Candidates = {"", "203.0.113.5:7"};
  Peer none = P("dev-d", 'd', "100.83.0.5");

  auto got = checkPeers({both, many, one, none}, "dev-self", kSelf);
  ASSERT_TRUE(got) << got.error().text();
  const auto& e = *got;
  EXPECT_EQ(e[0].publicKey, HexOf('a'));
  // With two or more addresses the device is given the synthetic probe address, and the real ones
  // stay in candidates.
  EXPECT_EQ(e[0].dialAt, "[fd52:4c50::11bd:dbba:55c7:fcab]:51820");
  EXPECT_EQ(e[0].candidates, (std::vector<std::string>{"192.0.2.1:51820", "198.51.100.7:4000"}));

  ASSERT_EQ(e[1].candidates.size(), bindstack::kMaxProbeCandidates);
  EXPECT_EQ(e[1].candidates.front(), "192.0.2.9:1");
  EXPECT_EQ(e[1].candidates.back(), "10.0.0.7:51820");
  EXPECT_EQ(e[1].dialAt, bindstack::ProbeEndpointFor("dev-b").String());

  EXPECT_EQ(e[2].dialAt, "203.0.113.5:7");
  EXPECT_TRUE(e[2].candidates.empty());
  EXPECT_EQ(e[3].dialAt, "");
  EXPECT_TRUE(e[3].candidates.empty());

  EXPECT_EQ(peerAddBlock(e[2]), "public_key=" + HexOf('c') +
                                    "\nallowed_ip=100.83.0.4/32\nendpoint=203.0.113.5:7\n"
                                    "persistent_keepalive_interval=25\n");
  // Without an address to dial, the block leaves out the keepalive line along with the endpoint
  // line.
  EXPECT_EQ(peerAddBlock(e[3]), "public_key=" + HexOf('d') + "\nallowed_ip=100.83.0.5/32\n");
}

TEST(PeerListCheck, APeerOnAnEarlierPeersSyntheticAddressIsLeftOut) {
  // dev-a and dev-b hash alike; dev-c does not.
  bindstack::ScopedDeviceIdHashForTest alike(
      [](std::string_view id) -> uint64_t { return id == "dev-c" ? 7 : 0x42; });
  std::vector<std::string> lines;
  // The target writes into the local lines through a reference, and SetTarget hands back the
  // earlier target for restoring.
  auto previous = logsink::Sink().SetTarget([&](std::string_view line) -> base::Result<size_t> {
    lines.emplace_back(line);
    return line.size();
  });
  // Two candidates are needed here: with one, a peer would be dialled directly and would get no
  // probe address.
  auto probed = [](Peer p, std::string first) {
    p.Candidates = {std::move(first), "198.51.100.9:9"};
    return p;
  };
  Peer a = probed(P("dev-a", 'a', "100.83.0.2"), "192.0.2.1:1");
  Peer b = probed(P("dev-b", 'b', "100.83.0.3"), "192.0.2.2:2");
  Peer c = P("dev-c", 'c', "100.83.0.4");
  auto ab = checkPeers({a, b, c}, "dev-self", kSelf);
  // The reverse order also puts dev-c between the two, so the clash must be found between peers
  // that are not neighbours.
  auto ba = checkPeers({b, c, a}, "dev-self", kSelf);
  // Restored before the first ASSERT, because a failing ASSERT returns at once and would leave the
  // sink with a reference to a dead vector.
  logsink::Sink().SetTarget(previous);

  // The first in the list keeps the address; the rest of the list applies.
  ASSERT_TRUE(ab) << ab.error().text();
  ASSERT_EQ(ab->size(), 2u);
  EXPECT_EQ((*ab)[0].config.DeviceID, "dev-a");
  EXPECT_EQ((*ab)[0].dialAt, "[fd52:4c50::42]:51820");
  EXPECT_EQ((*ab)[0].candidates, (std::vector<std::string>{"192.0.2.1:1", "198.51.100.9:9"}));
  EXPECT_EQ((*ab)[1].config.DeviceID, "dev-c");
  ASSERT_TRUE(ba) << ba.error().text();
  ASSERT_EQ(ba->size(), 2u);
  EXPECT_EQ((*ba)[0].config.DeviceID, "dev-b");
  EXPECT_EQ((*ba)[0].candidates, (std::vector<std::string>{"192.0.2.2:2", "198.51.100.9:9"}));
  EXPECT_EQ((*ba)[1].config.DeviceID, "dev-c");

  // One line for each call: lines[0] comes from the list a, b, c and lines[1] from b, c, a.
  ASSERT_EQ(lines.size(), 2u);
  const std::string want_ab =
      "engine: peer \"dev-b\" left out: its probe and relay addresses are those of peer "
      "\"dev-a\" (the device ids hash alike)";
  EXPECT_NE(lines[0].find(want_ab), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("engine: peer \"dev-a\" left out"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("of peer \"dev-b\""), std::string::npos) << lines[1];

  // A left-out peer is still checked: a malformed list stays refused.
  b.OverlayIP = "host";
  EXPECT_FALSE(checkPeers({a, b}, "dev-self", kSelf));
}

TEST(PeerListCheck, IngressProxyPortsLeaveOutSshAndTheBackend) {
  Peer p = P("dev-a", 'a', "100.83.0.2");
  p.BackendPort = 8080;
  p.IngressPorts = {9000, 22, 8080, 443, 9000};
  // From {9000, 22, 8080, 443, 9000}, 22 goes as the SSH port and 8080 as the backend's own. The
  // second 9000 is a repeat, and the rest comes back in ascending order.
  EXPECT_EQ(ingressProxyPorts(p), (std::vector<int>{443, 9000}));
}

TEST(DeviceText, BlocksAreTheProtocolsLines) {
  EXPECT_EQ(peerRemoveBlock("ab"), "public_key=ab\nremove=true\n");
  // With update_only=true the device changes a peer it already has and does not create one, so a
  // late endpoint update cannot bring back a removed peer.
  EXPECT_EQ(
      endpointUpdateBlock("ab", "1.2.3.4:5"),
      "public_key=ab\nupdate_only=true\nendpoint=1.2.3.4:5\npersistent_keepalive_interval=25\n");
  EXPECT_EQ(portMoveBlock(4242), "listen_port=4242\n");
  // The key goes in as raw bytes and is written as hex: the two bytes cd and 01 become "cd01".
  // Port 0 is written out, not skipped.
  EXPECT_EQ(deviceBlock("\xcd\x01", 0).View(), "private_key=cd01\nlisten_port=0\n");
}

TEST(DeviceText, ListenPortIsTheFirstListenPortLine) {
  // The second listen_port line is ignored, so the result is 51820 and not 1.
  EXPECT_EQ(*readListenPort("private_key=00\nlisten_port=51820\nlisten_port=1\n"), 51820);
  EXPECT_EQ(readListenPort("private_key=00\n").error().text(), "device reported no listen_port");
  EXPECT_EQ(readListenPort("listen_port=x1\n").error().text(),
            "device reported listen_port \"x1\": strconv.Atoi: parsing \"x1\": invalid syntax");
}

TEST(DeviceText, PeerRuntimeIsReadPerBlock) {
  std::string state =
      "private_key=" + HexOf('z') +
      "\nlisten_port=1\nendpoint=9.9.9.9:9\nlast_handshake_time_sec=77\n"
      "public_key=" +
      HexOf('a') +
      "\nendpoint=192.0.2.1:51820\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
      "no equals sign here\n"
      "public_key=" +
      HexOf('b') + "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n";
  auto got = parsePeerRuntime(state);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  const PeerRuntime& a = got->at(HexOf('a'));
  EXPECT_EQ(a.endpoint, "192.0.2.1:51820");
  // Seconds and nanoseconds arrive on separate lines and are added into one time.
  EXPECT_EQ(a.lastHandshake.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  const PeerRuntime& b = got->at(HexOf('b'));
  EXPECT_EQ(b.endpoint, "");
  // Zero in both fields gives the default time, which is how a peer without a handshake reads.
  EXPECT_EQ(b.lastHandshake, base::WallTime{});
}

TEST(DeviceText, AHandshakeTimeThatIsNoIntegerFailsTheParse) {
  struct Case {
    std::string line, want;
  };
  // The first three values are no 64-bit integers: trailing letter, empty, too many digits. The
  // others parse, but their sum does not fit a time counted in 64-bit nanoseconds, which ends at
  // 9223372036 s and 854775807 ns; 9223372036 s with 999999999 ns is just past it. In the last
  // case the nanoseconds come first and the error still gives both values, so the sum is judged
  // with both at hand.
  for (const Case& c : std::vector<Case>{
           {"last_handshake_time_sec=12x",
            "device reported last_handshake_time_sec=\"12x\": strconv.ParseInt: parsing \"12x\": "
            "invalid syntax"},
           {"last_handshake_time_nsec=",
            "device reported last_handshake_time_nsec=\"\": strconv.ParseInt: parsing \"\": "
            "invalid syntax"},
           {"last_handshake_time_sec=99999999999999999999",
            "device reported last_handshake_time_sec=\"99999999999999999999\": strconv.ParseInt: "
            "parsing "
            "\"99999999999999999999\": value out of range"},
           {"last_handshake_time_sec=9223372036854775807",
            "device reported last_handshake_time_sec=9223372036854775807 "
            "last_handshake_time_nsec=0: out of the "
            "time range"},
           {"last_handshake_time_sec=-9223372036854775808",
            "device reported last_handshake_time_sec=-9223372036854775808 "
            "last_handshake_time_nsec=0: out of the "
            "time range"},
           {"last_handshake_time_sec=9223372036\nlast_handshake_time_nsec=999999999",
            "device reported last_handshake_time_sec=9223372036 "
            "last_handshake_time_nsec=999999999: out of the "
            "time range"},
           {"last_handshake_time_nsec=9223372036854775807\nlast_handshake_time_sec=1",
            "device reported last_handshake_time_sec=1 "
            "last_handshake_time_nsec=9223372036854775807: out of the "
            "time range"},
       }) {
    // Each line is put behind a peer key, since it would be ignored without one.
    auto got = parsePeerRuntime("public_key=" + HexOf('a') + "\n" + c.line + "\n");
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // Before the first peer block the same lines change nothing.
  EXPECT_TRUE(parsePeerRuntime("last_handshake_time_sec=12x\n"));
  // A negative time is accepted and lies before the epoch. The short key "aa" also passes: the
  // parser uses the key text as it stands and does not check its length.
  EXPECT_LT(parsePeerRuntime("public_key=aa\nlast_handshake_time_sec=-5\n")
                ->at("aa")
                .lastHandshake.time_since_epoch()
                .count(),
            0);
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

TEST(PeerJSON, LeavesEmptyOptionalFieldsOutAndReadsItBack) {
  Peer p = P("dev-a", 'a', "100.83.0.2");
  // backend_port is written even at 0, while an empty endpoint and empty lists are left out. The
  // whole text is compared, so the order of the fields counts too.
  EXPECT_EQ(PeersJSON({p}), "[{\"device_id\":\"dev-a\",\"public_key\":\"" + KeyOf('a') +
                                "\",\"overlay_ip\":\"100.83.0.2\",\"backend_port\":0}]");
  // These fields get values other than their defaults, so one lost on the way out or back breaks
  // the equality below.
  p.Endpoint = "192.0.2.1:51820";
  p.Candidates = {"10.0.0.1:1"};
  p.IngressPorts = {443};
  p.OnDemand = true;
  p.LANDoorPort = 4000;
  p.LANAddrs = {"10.0.0.1"};
  p.Build = "b1";
  auto back = ParsePeersJSON(PeersJSON({p}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], p);

  EXPECT_EQ(ParsePeersJSON("{").error().text(), "peer list is not valid JSON");
  EXPECT_FALSE(ParsePeersJSON("[{\"device_id\": 7}]"));
  // Valid JSON is not enough: the top level must be an array, and an object is refused.
  EXPECT_FALSE(ParsePeersJSON("{}"));
}

TEST(ConfigJSON, IsReadWithItsNames) {
  // Reading checks the shape and not the meaning: "k" is no usable key, and the listed peer has
  // nothing but an id, yet both are accepted.
  auto c = ParseConfigJSON(
      R"({"device_id":"dev-a","private_key":"k","overlay_ip":"100.83.0.1","listen_port":5,
      "stun_servers":["s:1"],"announce_endpoint":"1.2.3.4:5","backend_port":80,"ingress_ports":[81],
      "denied_peers":["x"],"fenced_peers":["y"],"peers":[{"device_id":"dev-b"}]})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->DeviceID, "dev-a");
  EXPECT_EQ(c->PrivateKey, "k");
  EXPECT_EQ(c->ListenPort, 5);
  EXPECT_EQ(c->STUNServers, std::vector<std::string>{"s:1"});
  EXPECT_EQ(c->AnnounceEndpoint, "1.2.3.4:5");
  EXPECT_EQ(c->BackendPort, 80);
  EXPECT_EQ(c->IngressPorts, std::vector<int>{81});
  EXPECT_EQ(c->DeniedPeers, std::vector<std::string>{"x"});
  EXPECT_EQ(c->FencedPeers, std::vector<std::string>{"y"});
  ASSERT_EQ(c->Peers.size(), 1u);
  EXPECT_EQ(c->Peers[0].DeviceID, "dev-b");
  // A wrong type names no value (the key may be a secret).
  auto bad = ParseConfigJSON(R"({"private_key": ["secret-looking"]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().find("secret-looking"), std::string::npos) << bad.error().text();
}

TEST(ConfigJSON, RefusesNumbersThatAreNoPortSizedInteger) {
  struct Case {
    std::string in, want;  // want "" when it reads
  };
  // Several values would turn into harmless-looking ports if they were simply narrowed: 4294967296
  // is 2^32 and would wrap to 0 in 32 bits, and -2147483649 is one below the smallest 32-bit
  // integer. A fraction is refused only when it is not zero, so 51820.0 reads as 51820 in the last
  // case. Numbers inside arrays and nested peers follow the same rule, and the error names the
  // field.
  const Case cases[] = {
      {R"({"listen_port":1e300})", "engine config: listen_port 1e+300 is out of range"},
      {R"({"listen_port":-1e300})", "engine config: listen_port -1e+300 is out of range"},
      {R"({"listen_port":4294967296})", "engine config: listen_port 4294967296 is out of range"},
      {R"({"listen_port":18446744073709551615})",
       "engine config: listen_port 18446744073709551615 is out of range"},
      {R"({"listen_port":51820.5})", "engine config: listen_port 51820.5 is not a whole number"},
      {R"({"backend_port":-2147483649})",
       "engine config: backend_port -2147483649 is out of range"},
      {R"({"ingress_ports":[80,1e10]})",
       "engine config: ingress_ports 10000000000.0 is out of range"},
      {R"({"peers":[{"backend_port":-1e10}]})",
       "engine config: backend_port -10000000000.0 is out of range"},
      {R"({"peers":[{"lan_door_port":1e19}]})",
       "engine config: lan_door_port 1e+19 is out of range"},
      {R"({"listen_port":51820.0,"backend_port":-1,"ingress_ports":[443]})", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseConfigJSON(c.in);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(got->ListenPort, 51820);
      EXPECT_EQ(got->BackendPort, -1) << "the range of a port is New's to check";
      EXPECT_EQ(got->IngressPorts, std::vector<int>{443});
      continue;
    }
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), c.want) << c.in;
  }
  // The same number check runs for a bare peer list; only the start of the message differs, "peer
  // list:" in place of "engine config:".
  auto peers = ParsePeersJSON(R"([{"backend_port":-1e10}])");
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error().text(), "peer list: backend_port -10000000000.0 is out of range");
  EXPECT_FALSE(ParsePeersJSON(R"([{"ingress_ports":[1.5]}])"));
  EXPECT_FALSE(ParsePeersJSON(R"([{"ingress_ports":"80"}])")) << "a wrong type is still refused";
}

}  // namespace
}  // namespace engine
