// The message codec: what the query and the answer hold on the wire (read
// back with ldns, an independent decoder), which queries ask for a device,
// and what sightings a received answer gives, malformed ones included.
#include "lansd/messages.h"

#include <ldns/ldns.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lansd/constants.h"

namespace lansd {
namespace {

using base::IPAddr;

// A hand-made message: names written label by label (no compression unless
// a pointer is put in by hand), so malformed ones can be made too.
class Wire {
 public:
  // Writes the 12 header bytes: ID 0, the flags, then the four section counts. The counts are
  // taken as given and not checked against what follows, so a test can make them disagree. Tests
  // that patch a count later rely on this layout: byte 5 is the low byte of the question count,
  // byte 7 of the answer count, byte 11 of the additional count.
  Wire& header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    for (uint16_t v : {uint16_t(0), flags, qd, an, ns, ar}) u16(v);
    return *this;
  }
  // "dev-1.local." becomes 5 "dev-1" 5 "local" 0, 13 bytes. The final dot leaves n empty and ends
  // the loop; "." writes the root byte alone. Label lengths are not checked, so callers keep them
  // to 63 bytes or fewer.
  Wire& name(std::string_view n) {
    while (!n.empty() && n != ".") {
      const size_t dot = n.find('.');
      const std::string_view label = n.substr(0, dot);
      b.push_back(static_cast<uint8_t>(label.size()));
      b.insert(b.end(), label.begin(), label.end());
      n = dot == std::string_view::npos ? "" : n.substr(dot + 1);
    }
    b.push_back(0);
    return *this;
  }
  Wire& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Wire& u32(uint32_t v) {
    return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v));
  }
  Wire& bytes(std::vector<uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  // Class 1 is IN; 0x8001 is IN with the top bit set, by which multicast DNS asks for a unicast
  // response.
  Wire& question(std::string_view n, uint16_t type, uint16_t klass = 1) {
    return name(n).u16(type).u16(klass);
  }
  // A record with its data given raw.
  Wire& record(std::string_view owner, uint16_t type, uint32_t ttl, std::vector<uint8_t> data) {
    // The data length is counted from data, so the record is framed correctly even when its
    // content is wrong for its type. That lets a test reach the decoding of the data and not just
    // the bounds check on the section.
    name(owner).u16(type).u16(1).u32(ttl).u16(static_cast<uint16_t>(data.size()));
    return bytes(std::move(data));
  }
  // Priority and weight are 0. The data is built in a Wire of its own because its length has to be
  // written before it. Only here can a caller choose the TTL, which is how a goodbye is made.
  Wire& srv(std::string_view owner, uint16_t port, std::string_view target, uint32_t ttl = 120) {
    Wire d;
    d.u16(0).u16(0).u16(port).name(target);
    return record(owner, 33, ttl, d.b);
  }
  Wire& txt(std::string_view owner, std::vector<std::string> strings) {
    // Each string is preceded by its length in one byte, so a string may hold at most 255 bytes.
    std::vector<uint8_t> d;
    for (const auto& s : strings) {
      d.push_back(static_cast<uint8_t>(s.size()));
      d.insert(d.end(), s.begin(), s.end());
    }
    return record(owner, 16, 120, d);
  }
  Wire& a(std::string_view owner, std::array<uint8_t, 4> ip) {
    return record(owner, 1, 120, {ip.begin(), ip.end()});
  }

  // Public so that tests can compare the bytes, cut them short or overwrite single ones.
  std::vector<uint8_t> b;
};

constexpr uint16_t kResponse = 0x8400;  // QR and AA
// The address a case expects whenever the sighting falls back from the A record to the sender.
const IPAddr kSender = IPAddr::V4(192, 168, 1, 20);

// "dev-1 192.168.1.10:51820 120s" per sighting, in order.
std::vector<std::string> Lines(const std::vector<Answer>& answers) {
  // Keeps the order of answers, so comparing the lines also checks the sorting done by
  // parseAnswers.
  std::vector<std::string> out;
  for (const auto& a : answers)
    out.push_back(fmt::format("{} {} {}s", a.found.DeviceID, a.found.AddrPort.String(),
                              std::chrono::duration_cast<std::chrono::seconds>(a.ttl).count()));
  return out;
}

TEST(Query, IsOnePTRQuestionForTheServiceWithEveryFlagClear) {
  auto q = buildQuery();
  ASSERT_TRUE(q) << q.error().text();
  Wire want;
  // Comparing whole messages also proves that nothing follows the question: 12 header bytes, 21
  // for the name and 4 for type and class make 37.
  want.header(0, 1, 0).question("_coravel._udp.local.", 12, 1);
  EXPECT_EQ(*q, want.b);
}

// Holds copies, so it stays valid after the ldns packet it came from is freed.
struct RR {
  std::string owner;
  int type;
  int klass;
  uint32_t ttl;
  std::string data;  // ldns's presentation of the data
};

// Given out, the caller receives the packet and must free it; otherwise it is freed here. When
// ldns cannot read the wire, the test is marked failed, the list is empty and *out is left
// untouched, so callers start it at null.
std::vector<RR> AnswerSection(const std::vector<uint8_t>& wire, ldns_pkt** out = nullptr) {
  ldns_pkt* pkt = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&pkt, wire.data(), wire.size()), LDNS_STATUS_OK);
  std::vector<RR> rrs;
  if (!pkt) return rrs;
  ldns_rr_list* list = ldns_pkt_answer(pkt);
  for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(list, i);
    // ldns_rdf2str allocates with malloc, so each string is copied into a std::string and then
    // released with free.
    char* owner = ldns_rdf2str(ldns_rr_owner(rr));
    std::string data;
    // The fields of the data are joined with single spaces, so an SRV record reads "0 0 51820
    // dev-1.local.".
    for (size_t f = 0; f < ldns_rr_rd_count(rr); ++f) {
      char* t = ldns_rdf2str(ldns_rr_rdf(rr, f));
      data += (f ? " " : "") + std::string(t);
      std::free(t);
    }
    rrs.push_back({owner, ldns_rr_get_type(rr), ldns_rr_get_class(rr), ldns_rr_ttl(rr), data});
    std::free(owner);
  }
  if (out)
    *out = pkt;
  else
    ldns_pkt_free(pkt);
  return rrs;
}

TEST(Answer, HoldsPTRSRVTXTAndTheARecordOfAUsableAddress) {
  const Instance dev1{"dev-1", 51820};
  auto wire = buildAnswer(dev1, IPAddr::V4(192, 168, 1, 10));
  ASSERT_TRUE(wire) << wire.error().text();
  ldns_pkt* pkt = nullptr;
  auto rrs = AnswerSection(*wire, &pkt);
  // Stops the test here if decoding failed, since the counts below are read through pkt.
  ASSERT_NE(pkt, nullptr);
  // Header: ID 0, QR and AA alone, nothing but the answer section.
  EXPECT_EQ((*wire)[0], 0);
  EXPECT_EQ((*wire)[1], 0);
  // 0x84 is QR (0x80) plus AA (0x04), with opcode, truncation and recursion-desired bits clear.
  // The next byte at 0 means no recursion available and response code 0.
  EXPECT_EQ((*wire)[2], 0x84);
  EXPECT_EQ((*wire)[3], 0x00);
  EXPECT_EQ(ldns_pkt_qdcount(pkt), 0);
  EXPECT_EQ(ldns_pkt_nscount(pkt), 0);
  EXPECT_EQ(ldns_pkt_arcount(pkt), 0);
  ldns_pkt_free(pkt);
  // Compared by index, so the order PTR, SRV, TXT, A is part of what is tested.
  const std::vector<std::tuple<std::string, int, std::string>> want = {
      {"_coravel._udp.local.", LDNS_RR_TYPE_PTR, "dev-1._coravel._udp.local."},
      {"dev-1._coravel._udp.local.", LDNS_RR_TYPE_SRV, "0 0 51820 dev-1.local."},
      {"dev-1._coravel._udp.local.", LDNS_RR_TYPE_TXT, "\"device_id=dev-1\""},
      {"dev-1.local.", LDNS_RR_TYPE_A, "192.168.1.10"},
  };
  ASSERT_EQ(rrs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rrs[i].owner, std::get<0>(want[i])) << i;
    EXPECT_EQ(rrs[i].type, std::get<1>(want[i])) << i;
    EXPECT_EQ(rrs[i].data, std::get<2>(want[i])) << i;
    EXPECT_EQ(rrs[i].klass, 1) << i;  // IN, no cache-flush bit
    EXPECT_EQ(rrs[i].ttl, 120u) << i;
  }

  // Names are compressed: the service's labels are written once, and the
  // whole is shorter than the same records written name by name.
  const std::string service("\x08_coravel\x04_udp\x05local", 20);
  // service is the 20 bytes of the three labels with their length bytes, without the root byte. If
  // the first and the last place it is found are the same, it was not written a second time.
  const std::string text(wire->begin(), wire->end());
  EXPECT_EQ(text.find(service), text.rfind(service));
  // The same four records without compression: 12 bytes of header, 58 for the PTR, 56 for the SRV,
  // 53 for the TXT and 27 for the A record, 206 in all.
  Wire plain;
  plain.header(kResponse, 0, 4)
      .record("_coravel._udp.local.", 12, 120, Wire().name("dev-1._coravel._udp.local.").b)
      .srv("dev-1._coravel._udp.local.", 51820, "dev-1.local.")
      .txt("dev-1._coravel._udp.local.", {"device_id=dev-1"})
      .a("dev-1.local.", {192, 168, 1, 10});
  EXPECT_LT(wire->size(), plain.b.size());

  // No A record toward a loopback querier, an unknown one, 0.0.0.0 or IPv6.
  for (std::optional<IPAddr> addr :
       {std::optional(IPAddr::V4(127, 0, 0, 1)), std::optional<IPAddr>(),
        std::optional(IPAddr::V4(0, 0, 0, 0)), std::optional(*IPAddr::Parse("fd00::1"))}) {
    auto w = buildAnswer(dev1, addr);
    ASSERT_TRUE(w);
    auto three = AnswerSection(*w);
    // Three records with the TXT last show that the A record is the one left out and that the
    // other three do not depend on the address.
    ASSERT_EQ(three.size(), 3u) << (addr ? addr->String() : "none");
    EXPECT_EQ(three[2].type, LDNS_RR_TYPE_TXT);
  }
}

TEST(Answer, RefusesWhatCannotBeAnnounced) {
  // One label of 250 bytes breaks the limit of 63 per label.
  const std::string long_id(250, 'd');
  // Each label is exactly 63 bytes and so allowed, but four of them with their length bytes take
  // 256, already over the 255 for a whole name before the service's labels are added. This reaches
  // the second length check and not the first.
  const std::string dotted = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                             std::string(63, 'c') + "." + std::string(63, 'd');
  // The ports are out of range on both sides. Narrowed to 16 bits, 70000 would be announced as
  // 4464 and -1 as 65535, so the range has to be checked on the int.
  struct Case {
    Instance instance;
    std::string want;
  } cases[] = {
      {{"", 51820}, "announce a device with no id"},
      {{long_id, 51820}, "announce " + long_id + ": Label length overflow"},
      {{dotted, 51820}, "announce " + dotted + ": Domainname length overflow"},
      {{"dev-1", 70000}, "announce dev-1: 70000 is not a UDP port"},
      {{"dev-1", -1}, "announce dev-1: -1 is not a UDP port"},
  };
  for (const auto& c : cases) {
    // No address is passed, so the failure can come only from the id or the port.
    auto w = buildAnswer(c.instance, std::nullopt);
    ASSERT_FALSE(w) << c.want;
    EXPECT_EQ(w.error().text(), c.want);
  }
  auto names = namesFor("dev-1");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->instance, "dev-1._coravel._udp.local.");
  EXPECT_EQ(names->host, "dev-1.local.");
}

TEST(AsksFor, OnlyQueriesForTheServiceOrThisInstance) {
  const Instance dev1{"dev-1", 51820};
  struct Case {
    std::string what;
    std::vector<uint8_t> msg;
    bool asks;
  };
  // The question count follows from qs, so a query is well formed unless a case alters the bytes
  // afterwards.
  auto query = [](std::vector<std::tuple<std::string, uint16_t, uint16_t>> qs, uint16_t flags = 0) {
    Wire w;
    w.header(flags, static_cast<uint16_t>(qs.size()), 0);
    for (const auto& [n, t, c] : qs) w.question(n, t, c);
    return w.b;
  };
  const std::string service = "_coravel._udp.local.";
  // Name and type must match together: 12 (PTR) counts for the service but not for the instance,
  // 16 (TXT) and 33 (SRV) for the instance, and 16 not for the service; 255 (ANY) counts for both.
  // The class is compared without its top bit, so 0x8001 passes as IN while 3 (CH) does not. The
  // host name is not answered for, not even its A record.
  const Case cases[] = {
      {"service PTR", query({{service, 12, 1}}), true},
      {"service PTR, unicast response asked", query({{service, 12, 0x8001}}), true},
      {"service ANY", query({{service, 255, 1}}), true},
      {"service in upper case", query({{"_CORAVEL._Udp.LOCAL.", 12, 1}}), true},
      {"service TXT", query({{service, 16, 1}}), false},
      {"service PTR of class CH", query({{service, 12, 3}}), false},
      {"instance TXT, mixed case", query({{"DEV-1._Coravel._UDP.local.", 16, 1}}), true},
      {"instance SRV", query({{"dev-1._coravel._udp.local.", 33, 1}}), true},
      {"instance ANY", query({{"dev-1._coravel._udp.local.", 255, 0x8001}}), true},
      {"instance PTR", query({{"dev-1._coravel._udp.local.", 12, 1}}), false},
      {"host name A", query({{"dev-1.local.", 1, 1}}), false},
      {"another device's instance", query({{"dev-2._coravel._udp.local.", 33, 1}}), false},
      {"another service", query({{"_http._tcp.local.", 12, 1}}), false},
      {"a later question matches", query({{"_http._tcp.local.", 12, 1}, {service, 12, 1}}), true},
      {"a response", query({{service, 12, 1}}, kResponse), false},
      {"a question cut short",
       [&] {
         // The question ends in two bytes of type and two of class; dropping three leaves half a
         // type.
         auto m = query({{service, 12, 1}});
         m.resize(m.size() - 3);
         return m;
       }(),
       false},
      {"a count of questions beyond the message",
       [&] {
         auto m = query({{service, 12, 1}});
         // Counts two questions where one is written. The first is readable and matches, yet the
         // answer is false: a match does not count unless the rest of the questions can be read.
         m[5] = 2;
         return m;
       }(),
       false},
      {"a header cut short", {0, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(asksFor(c.msg, dev1), c.asks) << c.what;
}

TEST(ParseAnswers, ReadsTheSightingsAnAnswerAnnounces) {
  const std::string inst1 = "dev-1._coravel._udp.local.";
  // source is handed to parseAnswers as the sender, and want holds the expected sightings in the
  // form Lines gives. An empty want means success with no sightings, which differs from an error.
  struct Case {
    std::string what;
    Wire msg;
    IPAddr source;
    std::vector<std::string> want;
  };
  // A complete announcement in which only the A record's address varies, so the cases using it
  // differ in that address and in the sender alone.
  auto full = [&](std::array<uint8_t, 4> a) {
    Wire w;
    w.header(kResponse, 0, 4)
        .record("_coravel._udp.local.", 12, 120, Wire().name(inst1).b)
        .srv(inst1, 51820, "dev-1.local.")
        .txt(inst1, {"device_id=dev-1"})
        .a("dev-1.local.", a);
    return w;
  };
  // A sighting needs an IPv4 address, so this sender cannot stand in for a missing A record.
  const IPAddr v6 = *IPAddr::Parse("fe80::1");
  const Case cases[] = {
      {"the A record's address",
       full({192, 168, 1, 10}),
       kSender,
       {"dev-1 192.168.1.10:51820 120s"}},
      {"a link-local A record gives the sender",
       full({169, 254, 7, 9}),
       kSender,
       {"dev-1 192.168.1.20:51820 120s"}},
      {"from loopback the A record is taken",
       full({169, 254, 7, 9}),
       IPAddr::V4(127, 0, 0, 1),
       {"dev-1 169.254.7.9:51820 120s"}},
      {"no A record gives the sender",
       Wire()
           .header(kResponse, 0, 2)
           .srv(inst1, 51820, "dev-1.local.")
           .txt(inst1, {"device_id=dev-1"}),
       kSender,
       {"dev-1 192.168.1.20:51820 120s"}},
      {"no A record and an IPv6 sender: nothing",
       Wire()
           .header(kResponse, 0, 2)
           .srv(inst1, 51820, "dev-1.local.")
           .txt(inst1, {"device_id=dev-1"}),
       v6,
       {}},
      {"an A record for another name gives the sender",
       Wire()
           .header(kResponse, 0, 3)
           .srv(inst1, 51820, "dev-1.local.")
           .txt(inst1, {"device_id=dev-1"})
           .a("other.local.", {10, 0, 0, 7}),
       kSender,
       {"dev-1 192.168.1.20:51820 120s"}},
      {"a goodbye (TTL 0) gives nothing",
       Wire()
           .header(kResponse, 0, 2)
           .srv(inst1, 51820, "dev-1.local.", 0)
           .txt(inst1, {"device_id=dev-1"}),
       kSender,
       {}},
      {"port 0 gives nothing",
       Wire().header(kResponse, 0, 2).srv(inst1, 0, "dev-1.local.").txt(inst1, {"device_id=dev-1"}),
       kSender,
       {}},
      {"no device_id string gives nothing",
       Wire().header(kResponse, 0, 2).srv(inst1, 51820, "dev-1.local.").txt(inst1, {"name=berlin"}),
       kSender,
       {}},
      {"device_id= alone gives nothing",
       Wire().header(kResponse, 0, 2).srv(inst1, 51820, "dev-1.local.").txt(inst1, {"device_id="}),
       kSender,
       {}},
      {"no SRV gives nothing",
       Wire().header(kResponse, 0, 1).txt(inst1, {"device_id=dev-1"}),
       kSender,
       {}},
      {"the first device_id string counts",
       Wire()
           .header(kResponse, 0, 2)
           .srv(inst1, 51820, "dev-1.local.")
           .txt(inst1, {"x=1", "device_id=dev-1", "device_id=dev-7"}),
       kSender,
       {"dev-1 192.168.1.20:51820 120s"}},
      {"the later TXT and the later A decide",
       Wire()
           .header(kResponse, 0, 5)
           .txt(inst1, {"device_id=dev-old"})
           .a("dev-1.local.", {10, 0, 0, 1})
           .srv(inst1, 51820, "DEV-1.Local.")
           .txt(inst1, {"device_id=dev-new"})
           .a("dev-1.local.", {10, 0, 0, 2}),
       kSender,
       {"dev-new 10.0.0.2:51820 120s"}},
      {"the id comes from the TXT record, not the name",
       Wire()
           .header(kResponse, 0, 2)
           .srv("Berlin._coravel._udp.local.", 4000, "berlin.local.")
           .txt("berlin._coravel._udp.local.", {"device_id=dev-9"}),
       kSender,
       {"dev-9 192.168.1.20:4000 120s"}},
      {"other services are not ours",
       Wire()
           .header(kResponse, 0, 2)
           .srv("dev-1._http._tcp.local.", 80, "dev-1.local.")
           .txt("dev-1._http._tcp.local.", {"device_id=dev-1"}),
       kSender,
       {}},
      {"several instances, sorted by device id; the additional section counts, the authority "
       "section is skipped unread",
       Wire()
           .header(kResponse, 1, 2, 1, 3)
           .question("_coravel._udp.local.", 12)
           .srv("zz._coravel._udp.local.", 1111, "zz.local.")
           .txt("zz._coravel._udp.local.", {"device_id=dev-b"})
           .record("whatever.local.", 1, 120, {1, 2, 3, 4, 5})
           .srv("aa._coravel._udp.local.", 2222, "aa.local.")
           .txt("aa._coravel._udp.local.", {"device_id=dev-a"})
           .a("zz.local.", {10, 1, 1, 2}),
       kSender,
       {"dev-a 192.168.1.20:2222 120s", "dev-b 10.1.1.2:1111 120s"}},
      {"a PTR record is skipped unread",
       Wire()
           .header(kResponse, 0, 3)
           .record("_coravel._udp.local.", 12, 120, {0xc0})
           .srv(inst1, 51820, "dev-1.local.")
           .txt(inst1, {"device_id=dev-1"}),
       kSender,
       {"dev-1 192.168.1.20:51820 120s"}},
      {"a query gives nothing",
       Wire().header(0, 1, 0).question("_coravel._udp.local.", 12),
       kSender,
       {}},
      {"an unknown sender gives nothing",
       Wire()
           .header(kResponse, 0, 2)
           .srv(inst1, 51820, "dev-1.local.")
           .txt(inst1, {"device_id=dev-1"}),
       IPAddr(),
       {}},
  };
  // Two cases hold records that could not be decoded: an A record of five bytes in the authority
  // section and a PTR record whose data is half a compression pointer. They succeed only because
  // such records are stepped over by their length.
  for (const auto& c : cases) {
    auto got = parseAnswers(c.msg.b, c.source);
    // An assertion, because *got is read next; a failure here ends the test and leaves the later
    // cases unrun.
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(Lines(*got), c.want) << c.what;
  }
}

TEST(ParseAnswers, RefusesAMalformedMessageWhole) {
  const std::string inst1 = "dev-1._coravel._udp.local.";
  // Starts with a valid SRV and TXT pair, which alone would give a sighting, so an error shows
  // that one bad record discards the good ones too. more is the number of records the caller will
  // append, already included in the answer count. The message is 121 bytes long before anything is
  // appended.
  auto good = [&](uint16_t more) {
    Wire w;
    w.header(kResponse, 0, static_cast<uint16_t>(2 + more))
        .srv(inst1, 51820, "dev-1.local.")
        .txt(inst1, {"device_id=dev-1"});
    return w;
  };
  struct Case {
    std::string what;
    std::vector<uint8_t> msg;
    std::string want;
  };
  Wire bad_txt = good(1);
  // The string claims 5 bytes but the record ends after 2.
  bad_txt.record(inst1, 16, 120, {5, 'a', 'b'});
  Wire bad_srv = good(1);
  // Five bytes, one short of the priority, weight and port that come before the target.
  bad_srv.record(inst1, 33, 120, {0, 0, 0, 0, 0x1f});
  Wire srv_loop = good(1);
  // Port 8080, then a compression pointer to offset 255, which lies beyond the end of this
  // 166-byte message.
  srv_loop.record(inst1, 33, 120, {0, 0, 0, 0, 0x1f, 0x90, 0xc0, 0xff});
  Wire srv_extra = good(1);
  // The 0 after the port is a complete target, the root name, so the 9 is the one byte left over.
  srv_extra.record(inst1, 33, 120, {0, 0, 0, 0, 0x1f, 0x90, 0, 9});
  Wire cut_record = good(1);
  // Owner and type only; class, TTL and data length are missing.
  cut_record.name("dev-1.local.").u16(1);
  Wire past_end = good(1);
  // The record announces 8 bytes of data and the message ends after 4.
  past_end.name("dev-1.local.").u16(1).u16(1).u32(120).u16(8).bytes({1, 2, 3, 4});
  Wire owner_loop = good(1);
  // The size is taken before the bytes are appended, so the pointer holds 121, the offset at which
  // it is itself written. A decoder that followed it without a limit would not come to an end.
  owner_loop.bytes({0xc0, static_cast<uint8_t>(owner_loop.b.size())}).u16(1).u16(1).u32(120);
  Wire bad_question;
  // A label of 8 bytes of which only two are there.
  bad_question.header(kResponse, 1, 0).bytes({8, '_', 'c'});
  Wire bad_ar = good(0);
  // Sets the additional count to 1 and leaves the answer count at 2, so the next record falls in
  // the additional section. Its bad A record still fails the message, unlike one in the authority
  // section.
  bad_ar.b[11] = 1;
  bad_ar.record("dev-1.local.", 1, 120, {10, 0, 0});
  Wire a_long = good(1);
  a_long.record("dev-1.local.", 1, 120, {10, 0, 0, 1, 7});

  // The texts tell two stages apart: "parse a multicast DNS message" when the framing of questions
  // and records cannot be followed, and "parse an A record", "a TXT record" or "an SRV record"
  // when a well-framed record has bad data.
  const Case cases[] = {
      {"a header cut short",
       {0x00, 0x00, 0x84},
       "parse a multicast DNS message: header section incomplete"},
      {"a question cut short", bad_question.b,
       "parse a multicast DNS message: Label length overflow"},
      {"an A record of 3 bytes in the additional section", bad_ar.b,
       "parse an A record: an IPv4 address is 4 bytes, not 3"},
      {"an A record of 5 bytes", a_long.b, "parse an A record: an IPv4 address is 4 bytes, not 5"},
      {"a TXT string past its record", bad_txt.b, "parse a TXT record: Packet size overflow"},
      {"an SRV record cut short", bad_srv.b, "parse an SRV record: Packet size overflow"},
      {"an SRV target pointing nowhere", srv_loop.b,
       "parse an SRV record: Invalid compression pointer"},
      {"an SRV record with bytes to spare", srv_extra.b,
       "parse an SRV record: 1 bytes are left over after the record's data"},
      {"a record header cut short", cut_record.b,
       "parse a multicast DNS message: answer section incomplete"},
      {"record data past the message", past_end.b,
       "parse a multicast DNS message: answer section incomplete"},
      {"an owner name that points at itself", owner_loop.b,
       "parse a multicast DNS message: Invalid compression pointer"},
      {"more records counted than written",
       [&] {
         // The answer count becomes 3 with two records written.
         auto m = good(0).b;
         m[7] = 3;
         return m;
       }(),
       "parse a multicast DNS message: answer section incomplete"},
      {"more questions counted than written",
       [&] {
         // The SRV record's owner, type and class are now read as a question, so the answers start
         // inside its TTL. From there the bytes give a root owner and a data length of 202, made
         // of a weight byte and the first byte of port 51820 (0xCA6C), with only 67 bytes left.
         // The error therefore names the answer section, not the question.
         auto m = good(0).b;
         m[5] = 1;
         return m;
       }(),
       "parse a multicast DNS message: answer section incomplete"},
  };
  for (const auto& c : cases) {
    auto got = parseAnswers(c.msg, kSender);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.want) << c.what;
  }
}

TEST(Believable, OnlyGlobalUnicastUnlessTheSenderIsLoopback) {
  struct Case {
    std::string address;
    std::string source;
    bool believable;
  } cases[] = {
      {"192.168.1.10", "192.168.1.20", true},
      {"10.0.0.1", "192.168.1.20", true},
      {"172.16.0.1", "192.168.1.20", true},
      {"8.8.8.8", "192.168.1.20", true},
      {"fd00::1", "192.168.1.20", true},
      {"169.254.7.9", "192.168.1.20", false},
      {"127.0.0.1", "192.168.1.20", false},
      {"0.0.0.0", "192.168.1.20", false},
      {"255.255.255.255", "192.168.1.20", false},
      {"224.0.0.251", "192.168.1.20", false},
      {"fe80::1", "192.168.1.20", false},
      {"ff02::fb", "192.168.1.20", false},
      {"::", "192.168.1.20", false},
      {"169.254.7.9", "127.0.0.1", true},
      {"127.0.0.1", "127.9.9.9", true},
      {"0.0.0.0", "::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(believable(*IPAddr::Parse(c.address), *IPAddr::Parse(c.source)), c.believable)
        << c.address << " from " << c.source;
  }
}

}  // namespace
}  // namespace lansd
