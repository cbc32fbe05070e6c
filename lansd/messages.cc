// The message codec on ldns: packets are built as ldns records and written
// with its compressing writer; received messages are walked record by
// record here (ldns reads the names, with their compression pointers, and
// the data of the A, TXT and SRV records), so that each record kind fails
// with its own text and the others are skipped unread.
#include "lansd/messages.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "lansd/constants.h"

namespace lansd {
namespace {

// Builds the browse query and a device's answer, and turns received datagrams into a yes or no for
// asksFor or a list of devices for parseAnswers. Outgoing names, records and packets are held by
// owning pointers until release() hands them to the ldns object that then frees them. Incoming
// bytes go through a Reader with a single position, so header, questions and records must be read
// in wire order, even those nobody wants. Records of one device may come in any order, so Take
// only collects them and parseAnswers joins them at the end.
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;
using Rr = std::unique_ptr<ldns_rr, RrFree>;
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

constexpr size_t kHeaderSize = LDNS_HEADER_SIZE;  // 12
// The leading dot means that the bare service name does not match; there must be an instance label
// before it. Owners are compared with it after lower-casing.
constexpr std::string_view kInstanceSuffix = "._coravel._udp.local.";
constexpr std::string_view kDeviceIDKey = "device_id=";

base::Error LdnsError(ldns_status s) { return base::Error(ldns_get_errorstr_by_id(s)); }

// Changes ASCII letters only, whatever the locale, which is how DNS names are compared.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

base::Result<Rdf> Dname(const std::string& text) {
  ldns_rdf* d = nullptr;
  if (ldns_status s = ldns_str2rdf_dname(&d, text.c_str()); s != LDNS_STATUS_OK)
    return base::Fail(LdnsError(s));
  return Rdf(d);
}

// The presentation text of a name rdf ("dev-1._coravel._udp.local.").
std::string NameText(const ldns_rdf* name) {
  char* text = ldns_rdf2str(name);
  // A name that cannot be printed becomes the empty string, not an error.
  if (!text) return "";
  std::string out(text);
  std::free(text);
  return out;
}

// A record of class IN (no cache-flush bit) and TTL 120 with the given data;
// the fields are taken over by the record.
base::Result<Rr> Record(const ldns_rdf* owner, ldns_rr_type type, std::vector<ldns_rdf*> fields) {
  Rr rr(ldns_rr_new());
  bool ok = rr != nullptr;
  if (ok) {
    ldns_rr_set_owner(rr.get(), ldns_rdf_clone(owner));
    ldns_rr_set_type(rr.get(), type);
    ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr.get(),
                    static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(kRecordTTL).count()));
    // The clone of the owner may have failed; the check here lets the loop below still run and
    // dispose of the fields.
    ok = ldns_rr_owner(rr.get()) != nullptr;
  }
  // Goes through the whole list even after a failure, because the caller has given the fields
  // away. If the second of four is null, the first is freed with the record and the last two are
  // freed here.
  for (ldns_rdf* f : fields) {
    if (ok && f && ldns_rr_push_rdf(rr.get(), f)) continue;
    ok = false;
    if (f) ldns_rdf_deep_free(f);
  }
  if (!ok) return base::Fail(LdnsError(LDNS_STATUS_MEM_ERR));
  return rr;
}

base::Result<std::vector<uint8_t>> Wire(const ldns_pkt* pkt) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_status s = ldns_pkt2wire(&wire, pkt, &size); s != LDNS_STATUS_OK)
    return base::Fail(LdnsError(s));
  // Copies the bytes out because ldns allocates its buffer with malloc, and it must be freed the
  // same way.
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

// Null when ldns cannot allocate, so callers test it before use. The id is zero, since multicast
// DNS does not match answers to queries by id.
Pkt EmptyMessage() {
  Pkt pkt(ldns_pkt_new());
  if (pkt) ldns_pkt_set_id(pkt.get(), 0);
  return pkt;
}

// ---- reading ----

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The counts are what the message claims; they are tested only as the entries are read one by one.
struct Header {
  bool response = false;
  uint16_t questions = 0;
  uint16_t answers = 0;
  uint16_t authorities = 0;
  uint16_t additionals = 0;
};

// One resource record's fixed part; data_at is where its length field lies.
struct RecordHead {
  std::string owner;  // lower case
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  size_t length_at = 0;
  size_t end = 0;  // just past its data
};

// Looks at the message without copying it, so the buffer must outlive the reader. header() comes
// first, because it moves the position past the fixed part. The position advances only through a
// successful length check or through ldns, which keeps the unsigned subtractions from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : msg_(msg) {}

  base::Result<Header> header() {
    if (msg_.size() < kHeaderSize) return base::Fail(LdnsError(LDNS_STATUS_WIRE_INCOMPLETE_HEADER));
    const uint8_t* w = msg_.data();
    pos_ = kHeaderSize;
    return Header{LDNS_QR_WIRE(w) != 0, U16(w + 4), U16(w + 6), U16(w + 8), U16(w + 10)};
  }

  // A name at the current position, lower-cased.
  base::Result<std::string> name() {
    ldns_rdf* d = nullptr;
    // ldns gets the whole message, since a compressed name may point back to earlier bytes; pos_
    // ends up just after the name where it stands, not where the pointer leads.
    if (ldns_status s = ldns_wire2dname(&d, msg_.data(), msg_.size(), &pos_); s != LDNS_STATUS_OK)
      return base::Fail(LdnsError(s));
    Rdf owned(d);
    return Lower(NameText(owned.get()));
  }

  struct Question {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
  };
  base::Result<Question> question() {
    if (pos_ >= msg_.size()) return base::Fail(LdnsError(LDNS_STATUS_WIRE_INCOMPLETE_QUESTION));
    auto n = name();
    if (!n) return base::Fail(n.error());
    // Two bytes of type and two of class must follow the name.
    if (msg_.size() - pos_ < 4) return base::Fail(LdnsError(LDNS_STATUS_WIRE_INCOMPLETE_QUESTION));
    Question q{std::move(*n), U16(&msg_[pos_]), U16(&msg_[pos_ + 2])};
    pos_ += 4;
    return q;
  }

  // A record's fixed part; the position moves past its data. incomplete is
  // the section's text for a record cut short.
  base::Result<RecordHead> record(ldns_status incomplete) {
    if (pos_ >= msg_.size()) return base::Fail(LdnsError(incomplete));
    auto n = name();
    if (!n) return base::Fail(n.error());
    // The fixed part is 10 bytes: type 2, class 2, TTL 4 and data length 2.
    if (msg_.size() - pos_ < 10) return base::Fail(LdnsError(incomplete));
    const uint8_t* w = &msg_[pos_];
    RecordHead h;
    h.owner = std::move(*n);
    h.type = U16(w);
    h.klass = U16(w + 2);
    h.ttl = static_cast<uint32_t>(U16(w + 4)) << 16 | U16(w + 6);
    h.length_at = pos_ + 8;
    const size_t length = U16(w + 8);
    // Compares with what is left after the 10 fixed bytes. For a name ending at 40 and a length of
    // 4, length_at is 48, the data fills 50 to 53 and end is 54.
    if (msg_.size() - pos_ - 10 < length) return base::Fail(LdnsError(incomplete));
    h.end = pos_ + 10 + length;
    pos_ = h.end;
    return h;
  }

  // The data of a record as ldns reads it for its type, bounded by the
  // record's own length; every byte must belong to a field.
  base::Result<Rr> data(const RecordHead& h, size_t fields) const {
    Rr rr(ldns_rr_new());
    if (!rr) return base::Fail(LdnsError(LDNS_STATUS_MEM_ERR));
    ldns_rr_set_type(rr.get(), static_cast<ldns_rr_type>(h.type));
    // ldns_wire2rdf expects to start at the length field, not at the data. Passing h.end as the
    // message size stops it at this record while names can still point to earlier bytes.
    size_t at = h.length_at;
    if (ldns_status s = ldns_wire2rdf(rr.get(), msg_.data(), h.end, &at); s != LDNS_STATUS_OK)
      return base::Fail(LdnsError(s));
    // A count of 0 accepts any number of fields, as a TXT record needs.
    if (fields != 0 && ldns_rr_rd_count(rr.get()) != fields)
      return base::Failf("the record's data ends before its last field");
    if (at != h.end)
      return base::Failf("{} bytes are left over after the record's data", h.end - at);
    return rr;
  }

  // Starts two bytes on, past the length field.
  std::span<const uint8_t> bytes(const RecordHead& h) const {
    return msg_.subspan(h.length_at + 2, h.end - h.length_at - 2);
  }

 private:
  std::span<const uint8_t> msg_;
  size_t pos_ = 0;
};

// One instance, put together from its SRV and TXT records in whichever order they come. Only an
// SRV record sets resolved, so an instance known from TXT alone is never reported.
struct Announcement {
  std::string deviceID;
  std::string target;
  uint16_t port = 0;
  base::Duration ttl{};
  bool resolved = false;
};

// Both maps are keyed by lower-case owner name: instances by the instance name, addresses by the
// host name that an SRV target refers to.
struct Announcements {
  std::map<std::string, Announcement> instances;
  std::map<std::string, base::IPAddr> addresses;
};

base::Error Unreadable(const base::Error& cause) {
  return base::Wrap(cause, "parse a multicast DNS message");
}

// Reads one record of the answer or additional section into state.
base::Status Take(Reader& r, ldns_status incomplete, Announcements& state) {
  auto h = r.record(incomplete);
  if (!h) return base::Fail(Unreadable(h.error()));
  const bool ours = h->owner.ends_with(kInstanceSuffix);
  switch (h->type) {
    case LDNS_RR_TYPE_A: {
      // Tested before ldns reads the data so that a wrong size gets its own text.
      if (h->end - h->length_at - 2 != 4)
        return base::Fail(base::Wrap(
            base::Errorf("an IPv4 address is 4 bytes, not {}", h->end - h->length_at - 2),
            "parse an A record"));
      auto rr = r.data(*h, 1);
      if (!rr) return base::Fail(base::Wrap(rr.error(), "parse an A record"));
      const auto b = r.bytes(*h);
      // Kept for any owner, since the SRV record that names this host may come later. A second A
      // record of the same owner replaces the first.
      state.addresses[h->owner] = base::IPAddr::V4(b[0], b[1], b[2], b[3]);
      return base::Ok();
    }
    case LDNS_RR_TYPE_TXT: {
      auto rr = r.data(*h, 0);
      if (!rr) return base::Fail(base::Wrap(rr.error(), "parse a TXT record"));
      // Comes after the parse, so a malformed TXT record of another service still fails the whole
      // message.
      if (!ours) return base::Ok();
      std::string id;
      for (size_t i = 0; i < ldns_rr_rd_count(rr->get()); ++i) {
        const ldns_rdf* f = ldns_rr_rdf(rr->get(), i);
        const uint8_t* d = ldns_rdf_data(f);
        const size_t size = ldns_rdf_size(f);
        if (size == 0) continue;
        // The field keeps its length byte in front, so the text starts at d + 1; the minimum holds
        // the view inside the field. For device_id=dev-1 the byte is 15 and the id is the last 5
        // characters.
        std::string_view s(reinterpret_cast<const char*>(d + 1), std::min<size_t>(d[0], size - 1));
        if (s.starts_with(kDeviceIDKey)) {
          id = s.substr(kDeviceIDKey.size());
          break;
        }
      }
      // Without a matching string the id stays empty, and parseAnswers leaves the instance out.
      state.instances[h->owner].deviceID = std::move(id);
      return base::Ok();
    }
    case LDNS_RR_TYPE_SRV: {
      auto rr = r.data(*h, 4);
      if (!rr) return base::Fail(base::Wrap(rr.error(), "parse an SRV record"));
      if (!ours) return base::Ok();
      // Finds the entry a TXT record may have made already, or makes it.
      Announcement& a = state.instances[h->owner];
      // SRV fields are priority, weight, port and target, hence 3 here and 2 for the port. The
      // target is lower-cased to match the keys of addresses.
      a.target = Lower(NameText(ldns_rr_rdf(rr->get(), 3)));
      a.port = ldns_rdf2native_int16(ldns_rr_rdf(rr->get(), 2));
      // The SRV record's TTL alone decides how long the sighting lasts; those of the TXT and A
      // records are not used.
      a.ttl = std::chrono::seconds(h->ttl);
      a.resolved = true;
      return base::Ok();
    }
    // PTR records land here too: the instance name is already the owner of the SRV and TXT
    // records.
    default:
      return base::Ok();
  }
}

}  // namespace

// For dev-1 the names are dev-1._coravel._udp.local. and dev-1.local.; both are parsed once just
// to refuse an id that cannot form a name, such as one with a label over 63 bytes.
base::Result<Names> namesFor(std::string_view device_id) {
  if (device_id.empty()) return base::Failf("announce a device with no id");
  Names n{fmt::format("{}.{}", device_id, kService), fmt::format("{}.local.", device_id)};
  for (const std::string* name : {&n.instance, &n.host}) {
    if (auto d = Dname(*name); !d)
      return base::Fail(base::Wrapf(d.error(), "announce {}: {}", device_id, d.error()));
  }
  return n;
}

base::Result<std::vector<uint8_t>> buildQuery() {
  auto fail = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, "build the browse query"));
  };
  auto service = Dname(std::string(kService));
  if (!service) return fail(service.error());
  Pkt pkt = EmptyMessage();
  Rr q(ldns_rr_new());
  if (!pkt || !q) return fail(LdnsError(LDNS_STATUS_MEM_ERR));
  ldns_rr_set_question(q.get(), true);
  // The question record takes the name over here, so later failures free it together with q.
  ldns_rr_set_owner(q.get(), service->release());
  ldns_rr_set_type(q.get(), LDNS_RR_TYPE_PTR);
  ldns_rr_set_class(q.get(), LDNS_RR_CLASS_IN);
  if (!ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, q.get()))
    return fail(LdnsError(LDNS_STATUS_MEM_ERR));
  // Given up only after a successful push, when the packet owns the record; otherwise both would
  // free it.
  q.release();
  auto wire = Wire(pkt.get());
  if (!wire) return fail(wire.error());
  return wire;
}

base::Result<std::vector<uint8_t>> buildAnswer(const Instance& instance,
                                               const std::optional<base::IPAddr>& address) {
  auto names = namesFor(instance.DeviceID);
  if (!names) return base::Fail(names.error());
  // Zero passes here, while parseAnswers drops an announcement with port 0.
  if (instance.Port < 0 || instance.Port > 65535)
    return base::Failf("announce {}: {} is not a UDP port", instance.DeviceID, instance.Port);
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "announce {}: {}", instance.DeviceID, e));
  };
  auto service = Dname(std::string(kService));
  auto inst = Dname(names->instance);
  auto host = Dname(names->host);
  for (const auto* d : {&service, &inst, &host}) {
    if (!*d) return fail(d->error());
  }
  Pkt pkt = EmptyMessage();
  if (!pkt) return fail(LdnsError(LDNS_STATUS_MEM_ERR));
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_aa(pkt.get(), true);

  std::vector<base::Error> failures;
  // Collects failures instead of stopping, so that the final error joins them. A record is
  // released only once the packet has taken it.
  auto add = [&](base::Result<Rr> rr) {
    if (!rr) {
      failures.push_back(rr.error());
      return;
    }
    if (!ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr->get())) {
      failures.push_back(LdnsError(LDNS_STATUS_MEM_ERR));
      return;
    }
    rr->release();
  };
  add(Record(service->get(), LDNS_RR_TYPE_PTR, {ldns_rdf_clone(inst->get())}));
  // Priority and weight are zero. The host name is cloned because the record takes its fields over
  // and the A record below needs the name again.
  add(Record(
      inst->get(), LDNS_RR_TYPE_SRV,
      {ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0), ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0),
       ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, static_cast<uint16_t>(instance.Port)),
       ldns_rdf_clone(host->get())}));
  // One string, its length byte first; a device id that makes a name fits
  // in it (a label is at most 63 bytes).
  const std::string txt = fmt::format("{}{}", kDeviceIDKey, instance.DeviceID);
  // For device_id=dev-1 this is 16 bytes: the value 15, then the 15 characters.
  std::vector<uint8_t> str(1 + txt.size());
  str[0] = static_cast<uint8_t>(txt.size());
  std::copy(txt.begin(), txt.end(), str.begin() + 1);
  add(Record(inst->get(), LDNS_RR_TYPE_TXT,
             {ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, str.size(), str.data())}));
  if (address) {
    const base::IPAddr a = address->Unmap();
    // A loopback or unspecified address would mean nothing to another host. Without an A record
    // the receiver falls back to the datagram's source address.
    if (a.Is4() && !a.IsLoopback() && !a.IsUnspecified()) {
      const auto b = a.bytes4();
      add(Record(host->get(), LDNS_RR_TYPE_A,
                 {ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, b.size(), b.data())}));
    }
  }
  if (!failures.empty()) return fail(base::Join(std::move(failures)));
  auto wire = Wire(pkt.get());
  if (!wire) return fail(wire.error());
  return wire;
}

bool asksFor(std::span<const uint8_t> msg, const Instance& instance) {
  Reader r(msg);
  auto h = r.header();
  if (!h || h->response) return false;
  std::vector<Reader::Question> questions;
  // Reads the questions through before judging them, so one that cannot be read makes the whole
  // message count as not asking.
  for (int i = 0; i < h->questions; ++i) {
    auto q = r.question();
    if (!q) return false;
    questions.push_back(std::move(*q));
  }
  auto names = namesFor(instance.DeviceID);
  if (!names) return false;
  const std::string own = Lower(names->instance);
  for (const auto& q : questions) {
    // Clears the unicast bit before comparing: 0x8001 becomes 1, class IN.
    if ((q.klass & ~kUnicastResponse) != LDNS_RR_CLASS_IN) continue;
    if (q.name == kService) {
      if (q.type == LDNS_RR_TYPE_PTR || q.type == LDNS_RR_TYPE_ANY) return true;
    } else if (q.name == own) {
      // Only the instance name is matched here; a question for the host's A record alone gets no
      // answer.
      if (q.type == LDNS_RR_TYPE_TXT || q.type == LDNS_RR_TYPE_SRV || q.type == LDNS_RR_TYPE_ANY)
        return true;
    }
  }
  return false;
}

base::Result<std::vector<Answer>> parseAnswers(std::span<const uint8_t> msg,
                                               const base::IPAddr& source) {
  Reader r(msg);
  auto h = r.header();
  if (!h) return base::Fail(Unreadable(h.error()));
  // Queries arrive on the same group, so one is an empty result and not an error.
  if (!h->response) return std::vector<Answer>{};
  // A response may repeat questions; they are read only to reach the answers behind them.
  for (int i = 0; i < h->questions; ++i) {
    if (auto q = r.question(); !q) return base::Fail(Unreadable(q.error()));
  }
  Announcements state;
  for (int i = 0; i < h->answers; ++i) {
    if (auto st = Take(r, LDNS_STATUS_WIRE_INCOMPLETE_ANSWER, state); !st)
      return base::Fail(st.error());
  }
  // Nothing is taken from this section, but walking it is the way to find where the additional
  // records start.
  for (int i = 0; i < h->authorities; ++i) {
    if (auto rec = r.record(LDNS_STATUS_WIRE_INCOMPLETE_AUTHORITY); !rec)
      return base::Fail(Unreadable(rec.error()));
  }
  for (int i = 0; i < h->additionals; ++i) {
    if (auto st = Take(r, LDNS_STATUS_WIRE_INCOMPLETE_ADDITIONAL, state); !st)
      return base::Fail(st.error());
  }

  std::vector<Answer> out;
  for (const auto& [name, a] : state.instances) {
    // A TTL of zero is how multicast DNS says that a record is going away, so it gives no
    // sighting.
    if (!a.resolved || a.port == 0 || a.deviceID.empty() || a.ttl <= base::Duration::zero())
      continue;
    // The sender's address is the fallback when the target has no A record in this message or its
    // address is not believable.
    base::IPAddr ip = source;
    if (auto it = state.addresses.find(a.target);
        it != state.addresses.end() && believable(it->second, source))
      ip = it->second;
    ip = ip.Unmap();
    // A sender without an address of its own (0.0.0.0) cannot be dialed.
    if (!ip.Is4() || ip.IsUnspecified()) continue;
    out.push_back(Answer{Found{a.deviceID, base::AddrPort(ip, a.port)}, a.ttl});
  }
  // The map is ordered by instance name, while the ids come from TXT data and may sort otherwise.
  // Equal ids keep their instance order.
  std::stable_sort(out.begin(), out.end(), [](const Answer& x, const Answer& y) {
    return x.found.DeviceID < y.found.DeviceID;
  });
  return out;
}

// A message from loopback may name any address; otherwise the address must be global unicast. It
// need not equal the source, and a refusal only makes parseAnswers use the source instead.
bool believable(const base::IPAddr& address, const base::IPAddr& source) {
  if (source.IsValid() && source.IsLoopback()) return true;
  return address.IsGlobalUnicast();
}

}  // namespace lansd
