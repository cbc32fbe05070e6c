// The read routes of the control API and the admission writes: status, the
// peer stamp, the admission report and its three writes, the network
// stack's counters, the proxy maps, the station list and the ssh door.
#include <charconv>
#include <sstream>

#include "base/text.h"
#include "control/internal/api.h"
#include "control/server.h"
#include "engine/doors/stamp.h"
#include "http/body.h"

namespace control::internal {
namespace {

using ApiPtr = std::shared_ptr<const Api>;

// Parses text as Go's strconv.Atoi does: an optional sign and decimal
// digits, within int's range.
std::optional<int> Atoi(std::string_view text) {
  // This view is only for checking the characters; text itself keeps its sign for the conversion
  // below. After one sign only digits may follow, so "+-5" and a bare "-" give none.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // std::from_chars takes a leading minus but no plus, so "+80" must become "80" here while "-5"
  // goes in as it is.
  if (text[0] == '+') text.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number past int's range, such as "99999999999", passes the digit check and is caught here
  // through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The report as the admission module wrote it; a text that is not a JSON
// object cannot be rendered.
std::optional<Json> ReportOf(const Api& api) {
  // With exceptions off, bad text comes back as a discarded value instead of a throw. The
  // Admissions hook must be set, so each caller checks it before coming here.
  Json v = Json::parse(api.config().Admissions().text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

void WriteRenderFailure(http::ResponseWriter& w) {
  WriteError(w, http::kStatusInternalServerError, "render response");
}

// Runs the sync that an admission write asks for; its error text, "" on
// success.
std::string SyncAfterAdmission(const Api& api, http::Request& r) {
  SyncNowRequest req;
  req.Changed = true;
  // Commands is used without a check: the reload route refuses when it is unset, and the two write
  // routes skip the sync. A failed sync does not undo the write before it; its text goes out as
  // "poll_error" in a 200 answer.
  auto st = api.config().Commands->SyncNow(r.ctx, req);
  return st ? std::string() : st.error().text();
}

// A hook's error that carries an AdmissionRefusal answers with that payload's own status and code.
// An error without one becomes a 500 with its full text.
void WriteAdmissionRefusal(http::ResponseWriter& w, const base::Error& err) {
  if (const auto* refusal = base::As<AdmissionRefusal>(err)) {
    WriteError(w, refusal->Status, refusal->Code);
    return;
  }
  WriteError(w, http::kStatusInternalServerError, err.text());
}

// One JSON value read from the front of the body; what follows it is not
// read. Failures read "<what>: <cause>", with 413 past the body's cap.
struct Decoded {
  // None means failure, and then status and error are set. A body of JSON null is a success that
  // holds a null value, so callers test the optional first and the null after it.
  std::optional<Json> value;
  int status = 0;
  std::string error;
};
Decoded DecodeOne(http::Request& r, std::string_view what) {
  auto body = ReadBody(r);
  if (!body) {
    int status = base::Is(body.error(), http::ErrBodyTooLarge) ? http::kStatusRequestEntityTooLarge
                                                               : http::kStatusBadRequest;
    return {std::nullopt, status, fmt::format("{}: {}", what, body.error())};
  }
  // Reading through a stream stops after the first value, where Json::parse over the whole text
  // would fail on anything behind it: "{} x" decodes to an empty object.
  std::istringstream in(*body);
  Json v;
  try {
    in >> v;
  } catch (const Json::exception& e) {
    // An empty or blank body gets the short cause "EOF", as in "admissions/owner: EOF", in place
    // of the parser's longer message.
    std::string cause =
        body->find_first_not_of(" \t\r\n") == std::string::npos ? "EOF" : std::string(e.what());
    return {std::nullopt, http::kStatusBadRequest, fmt::format("{}: {}", what, cause)};
  }
  return {std::move(v), 0, {}};
}

// A record field of a decoded request: absent or null gives none; any
// other kind than an object is a decoding error.
base::Result<std::optional<RawJSON>> RecordField(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<RawJSON>();
  if (!it->is_object()) return base::Failf("{} is not an object", base::Quote(key));
  // The text is written anew from the parsed value, so the spacing of the request is not kept.
  return std::optional<RawJSON>(RawJSON{it->dump()});
}

// Turns the parsed body into the hook's record. A null body gives an empty record, which the route
// then refuses for having neither a genesis nor a rotate; keys other than the three read here are
// ignored.
base::Result<AdmissionOwnerRequest> OwnerRequestOf(const Json& body) {
  AdmissionOwnerRequest req;
  if (body.is_null()) return req;
  if (!body.is_object()) return base::Failf("the body is not a JSON object");
  auto genesis = RecordField(body, "genesis");
  if (!genesis) return base::Fail(genesis.error());
  req.Genesis = *genesis;
  auto rotate = RecordField(body, "rotate");
  if (!rotate) return base::Fail(rotate.error());
  req.Rotate = *rotate;
  if (auto it = body.find("statements"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return base::Failf("\"statements\" is not a list");
    // One element that is not an object fails the whole request, so the hook never gets a partial
    // list.
    for (const auto& s : *it) {
      if (!s.is_object()) return base::Failf("a statement is not an object");
      req.Statements.push_back(RawJSON{s.dump()});
    }
  }
  return req;
}

void ServePeerStamp(const Api& api, http::ResponseWriter& w) {
  // The token is read once, so the value tested for emptiness is the one sent.
  std::string token = api.peerStamp();
  if (token.empty()) {
    WriteError(w, http::kStatusNotFound, "this daemon stamps no peer: no token");
    return;
  }
  Json doc = Json::object();
  doc["token"] = token;
  doc["device_header"] = engine::kPeerDeviceHeader;
  doc["address_header"] = engine::kPeerAddressHeader;
  doc["token_header"] = engine::kPeerTokenHeader;
  WriteJSON(w, http::kStatusOK, doc);
}

void ServeAdmissions(const Api& api, http::ResponseWriter& w) {
  if (!api.config().Admissions) {
    WriteError(w, http::kStatusNotFound, "this daemon carries no admission rule");
    return;
  }
  auto report = ReportOf(api);
  if (!report) return WriteRenderFailure(w);
  WriteJSON(w, http::kStatusOK, *report);
}

// The report with the sync's error behind it.
void WriteReload(const Api& api, http::ResponseWriter& w, const std::string& poll_error) {
  auto report = ReportOf(api);
  if (!report) return WriteRenderFailure(w);
  // ReportOf returns only objects, so adding a key cannot throw. The answer stays 200 when the
  // sync failed; this key is the only sign of it.
  if (!poll_error.empty()) (*report)["poll_error"] = poll_error;
  WriteJSON(w, http::kStatusOK, *report);
}

void ServeAdmissionsReload(const Api& api, http::ResponseWriter& w, http::Request& r) {
  // A reload is nothing but the sync, so it needs Commands as well, whereas the two write routes
  // can do their write without it.
  if (!api.config().Admissions || !api.config().Commands) {
    WriteError(w, http::kStatusServiceUnavailable,
               "admissions reload: the daemon is not ready to run commands");
    return;
  }
  // The sync runs as the argument, before WriteReload reads the report, so the answer shows the
  // state after the sync.
  WriteReload(api, w, SyncAfterAdmission(api, r));
}

void ServeAdmissionOwner(const Api& api, http::ResponseWriter& w, http::Request& r) {
  const Config& cfg = api.config();
  if (!cfg.AdmissionOwner || !cfg.Admissions) {
    WriteError(w, http::kStatusNotFound, "this daemon carries no owner key");
    return;
  }
  Decoded body = DecodeOne(r, "admissions/owner");
  if (!body.value) return WriteError(w, body.status, body.error);
  auto req = OwnerRequestOf(*body.value);
  if (!req) {
    WriteError(w, http::kStatusBadRequest, fmt::format("admissions/owner: {}", req.error()));
    return;
  }
  // Statements alone are not enough: a body with only "statements" ends here, before the hook is
  // called.
  if (!req->Genesis && !req->Rotate) {
    WriteError(w, http::kStatusBadRequest, "admissions/owner needs a genesis or a rotate");
    return;
  }
  if (req->Genesis && req->Rotate) {
    WriteError(w, http::kStatusBadRequest,
               "admissions/owner takes a genesis or a rotate, not both");
    return;
  }
  // The order matters: the write, then the sync, then the report. A refused write returns before
  // any sync, and the report read last shows the result of both.
  if (auto st = cfg.AdmissionOwner(*req); !st) return WriteAdmissionRefusal(w, st.error());
  std::string poll_error = cfg.Commands ? SyncAfterAdmission(api, r) : std::string();
  auto report = ReportOf(api);
  if (!report) return WriteRenderFailure(w);
  // Starting from an empty object leaves a place for "poll_error" even when the report has no
  // owner object; the answer is then {} or that key alone.
  Json reply = Json::object();
  if (auto owner = report->find("owner"); owner != report->end() && owner->is_object()) {
    reply = *owner;
  }
  if (!poll_error.empty()) reply["poll_error"] = poll_error;
  WriteJSON(w, http::kStatusOK, reply);
}

void ServeAdmissionStatement(const Api& api, http::ResponseWriter& w, http::Request& r) {
  const Config& cfg = api.config();
  if (!cfg.AdmissionStatement || !cfg.Admissions) {
    WriteError(w, http::kStatusNotFound, "this daemon carries no owner key");
    return;
  }
  Decoded body = DecodeOne(r, "admissions/statement");
  if (!body.value) return WriteError(w, body.status, body.error);
  if (!body.value->is_object() && !body.value->is_null()) {
    WriteError(w, http::kStatusBadRequest, "admissions/statement: the body is not a JSON object");
    return;
  }
  // A null body reaches the hook as "{}", so the hook gets an object's text in every case.
  RawJSON statement{body.value->is_null() ? "{}" : body.value->dump()};
  if (auto st = cfg.AdmissionStatement(statement); !st) {
    return WriteAdmissionRefusal(w, st.error());
  }
  WriteReload(api, w, cfg.Commands ? SyncAfterAdmission(api, r) : std::string());
}

void ServeNetstack(const Api& api, http::ResponseWriter& w) {
  auto eng = api.engine();
  // The cast gives null both when there is no engine and when the engine lacks this interface, so
  // one 404 covers both. The result is a plain pointer into the engine, which eng must outlive.
  auto* reads = dynamic_cast<NetstackReads*>(eng.get());
  if (!reads) {
    WriteError(w, http::kStatusNotFound, "this daemon has no overlay netstack to read");
    return;
  }
  auto stats = reads->NetstackStats();
  if (!stats) {
    WriteError(w, http::kStatusInternalServerError,
               fmt::format("read overlay netstack: {}", stats.error()));
    return;
  }
  // The counters arrive as text and are parsed back so that they go out through WriteJSON like the
  // other answers.
  Json doc = Json::parse(netstack::NetstackStatsJSON(*stats), nullptr, false);
  if (doc.is_discarded()) return WriteRenderFailure(w);
  WriteJSON(w, http::kStatusOK, doc);
}

void ServeProxyMap(const Api& api, http::ResponseWriter& w) {
  Json peers = Json::object();
  // Without an engine the answer is still 200, with "peers" as an empty object rather than a
  // missing key.
  if (auto eng = api.engine()) {
    for (const auto& [id, port] : eng->ProxyMap()) {
      Json entry = Json::object();
      entry["loopback_port"] = port;
      peers[id] = std::move(entry);
    }
  }
  Json doc = Json::object();
  doc["peers"] = std::move(peers);
  WriteJSON(w, http::kStatusOK, doc);
}

void ServePeerIngress(const Api& api, http::ResponseWriter& w, http::Request& r) {
  const std::string device = QueryValue(r.url.raw_query, "device");
  const std::string port_text = QueryValue(r.url.raw_query, "port");
  // Text that is no integer, such as "" or "80x", is a 400. A number outside the port range, such
  // as 0 or 70000, parses and falls to the 404 below.
  std::optional<int> port = Atoi(port_text);
  if (!port) {
    WriteError(w, http::kStatusBadRequest,
               fmt::format("peer-ingress needs a port: {} is not one", base::Quote(port_text)));
    return;
  }
  auto eng = api.engine();
  // Zero stands for "no proxy found". A missing engine, an empty device, a port out of range and a
  // failed lookup all leave it so and share one answer.
  int loopback = 0;
  if (eng && !device.empty() && *port >= 1 && *port <= 65535) {
    auto map = eng->IngressProxyMap();
    if (auto d = map.find(device); d != map.end()) {
      if (auto p = d->second.find(*port); p != d->second.end()) loopback = p->second;
    }
  }
  if (loopback == 0) {
    WriteError(w, http::kStatusNotFound,
               fmt::format("this device fronts no loopback proxy for {}:{}", device, *port));
    return;
  }
  bool up = false;
  // A nonzero loopback proves that eng is set, so it needs no second check. If the states cannot
  // be read or do not list the device, the proxy is still reported, with "up" false.
  if (auto states = eng->PeerStates()) {
    const base::WallTime now = api.now();
    for (const auto& st : *states) {
      // By kOnlineWindow, a handshake 179 seconds old counts as up and one 180 seconds old does
      // not. Should a device be listed twice, the last row decides.
      if (st.DeviceID == device) up = PeerOnline(st.LastHandshake, now);
    }
  }
  Json doc = Json::object();
  doc["peer"] = device;
  doc["port"] = *port;
  doc["loopback"] = fmt::format("127.0.0.1:{}", loopback);
  doc["loopback_port"] = loopback;
  doc["up"] = up;
  WriteJSON(w, http::kStatusOK, doc);
}

void ServeSSHDoor(const Api& api, http::ResponseWriter& w) {
  if (!api.config().SSHDoor) {
    WriteError(w, http::kStatusNotFound, "this daemon has no ssh door");
    return;
  }
  // The hook is called once, so all the keys below describe the same moment. "open" and "port" are
  // sent even when false or zero.
  const SSHDoorPayload d = api.config().SSHDoor();
  Json doc = Json::object();
  doc["open"] = d.Open;
  doc["port"] = d.Port;
  if (!d.Until.empty()) doc["until"] = d.Until;
  if (!d.By.empty()) doc["by"] = d.By;
  if (d.Always) doc["always"] = true;
  WriteJSON(w, http::kStatusOK, doc);
}

}  // namespace

// Each handler holds its own copy of the shared pointer, so the Api lives as long as the routes do
// and the plain references given to the Serve functions stay valid.
void RegisterReads(Routes& routes, const ApiPtr& api) {
  using W = http::ResponseWriter;
  using R = http::Request;
  routes.Handle("GET", "/status", [api](W& w, R&) { ServeStatus(*api, w); });
  routes.Handle("GET", "/peer-stamp", [api](W& w, R&) { ServePeerStamp(*api, w); });
  routes.Handle("GET", "/admissions", [api](W& w, R&) { ServeAdmissions(*api, w); });
  routes.Handle("POST", "/admissions/reload",
                [api](W& w, R& r) { ServeAdmissionsReload(*api, w, r); });
  routes.Handle("POST", "/admissions/owner",
                [api](W& w, R& r) { ServeAdmissionOwner(*api, w, r); });
  routes.Handle("POST", "/admissions/statement",
                [api](W& w, R& r) { ServeAdmissionStatement(*api, w, r); });
  routes.Handle("GET", "/netstack", [api](W& w, R&) { ServeNetstack(*api, w); });
  routes.Handle("GET", "/proxy-map", [api](W& w, R&) { ServeProxyMap(*api, w); });
  routes.Handle("GET", "/peer-ingress", [api](W& w, R& r) { ServePeerIngress(*api, w, r); });
  routes.Handle("GET", "/wendles", [api](W& w, R&) {
    WriteJSON(w, http::kStatusOK,
              NewWendles(api->frontDoorPeers(), api->frontDoor(), api->engine(), api->now()));
  });
  routes.Handle("GET", "/ssh-door", [api](W& w, R&) { ServeSSHDoor(*api, w); });
}

}  // namespace control::internal
