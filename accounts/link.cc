// The link, ACME and account-of calls: the attestation, the accounts
// service's request core, the refusal mapping and the link's record in
// "network.json".
#include "accounts/link.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/book_keeper.h"
#include "accounts/errors.h"
#include "accounts/internal.h"
#include "base/text.h"
#include "egress/secret_road.h"
#include "hosted/errors.h"
#include "http/message.h"
#include "http/url.h"

namespace accounts {

using namespace internal;

namespace {

// Carries a network's requests to two services: the worker, reached through the hosted client's
// own routes, and the accounts service, reached through Call. The link and ACME functions first
// get an attestation from Attest, pass it to Call, and let LinkRefusal turn a status other than
// 200 into an error. PublishNetwork goes one step further and has RecordLink write the result to
// the network's file. AccountOf needs only the worker. Each call fetches its own attestation; none
// is kept for the next one.
struct Reply {
  int status = 0;
  std::string body;
};

// The attestation of the network's authority (GET ".../attest" on the
// worker).
base::Result<std::string> Attest(const base::Context& ctx, hosted::HostedClient& client) {
  auto route = client.NetworkRoute("GET", "attest");
  if (!route) return base::Fail(route.error());
  auto a = client.DoRaw(ctx, "GET", *route, std::nullopt);
  if (!a) return base::Fail(a.error());
  // Status and reason must both match to give a sentinel. A 403 with another reason, or with a
  // body that is not JSON, becomes the general status error.
  if (a->status != http::kStatusOK) {
    const std::string reason = ReasonOf(a->body);
    if (a->status == 403 && reason == "not-authority") return base::Fail(ErrNotAuthority);
    if (a->status == 503 && reason == "attest-unconfigured") return base::Fail(ErrDNSUnconfigured);
    return base::Fail(hosted::StatusError("GET", *route, a->status, a->body));
  }
  auto obj = ParseObject(a->body);
  std::string att;
  if (obj) {
    auto f = StringField(*obj, "attestation");
    if (f) att = std::move(*f);
  }
  // A body that is not an object, a field of another type and an absent field all leave att empty,
  // so this one test covers them.
  if (att.empty()) return base::Failf("hosted: GET {}: no attestation in the answer", *route);
  return att;
}

// One call to the accounts service: a JSON body of "attestation" and the
// extra keys, no credential, the client's main HTTP client.
base::Result<Reply> Call(const base::Context& ctx, hosted::HostedClient& client,
                         std::string_view method, std::string_view path,
                         const std::string& attestation, const nlohmann::ordered_json& extra) {
  // Counted before anything can fail, so a call that stops at the address check below is counted
  // too.
  client.CountRequest();
  auto fail = [&](const base::Error& e) -> base::Result<Reply> {
    return base::Fail(base::Wrapf(e, "hosted: {} {}: {}", method, path, e));
  };
  nlohmann::ordered_json j;
  j["attestation"] = attestation;
  // An empty extra adds nothing, and the body is then the attestation alone. ordered_json keeps
  // the order of insertion, so the attestation comes first.
  for (const auto& [k, v] : extra.items()) j[k] = v;
  std::string payload;
  try {
    // dump throws when a string is not valid UTF-8, which a caller's label or challenge text may
    // be. The catch turns that into an ordinary error result.
    payload = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("hosted: {} {}: encode the request: {}", method, path, e.what());
  }
  auto url = http::ParseURL(AccountsBase(client.AccountsURL()) + std::string(path));
  if (!url) return fail(url.error());
  // The payload already holds the attestation at this point, but nothing has been sent yet.
  if (auto st = egress::CheckSecretRoad(*url, "attestations", "accounts"); !st)
    return fail(st.error());
  http::Request req = http::NewRequest(std::string(method), *url, std::move(payload));
  req.header.Set("User-Agent", "coravel");
  req.header.Set("Content-Type", "application/json");
  http::Client hc = client.MainHTTP();
  auto res = hc.Do(ctx, req);
  if (!res) return fail(res.error());
  auto body = ReadUpTo(*res->body, kMaxLinkAnswer);
  (void)res->body->Close();
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "hosted: {} {}: read the response: {}", method,
                                  path, body.error()));
  }
  // Any status counts as a reply here. The callers decide what a refusal means, because only they
  // know the label they asked for.
  return Reply{res->status_code, std::move(*body)};
}

// Maps a refusal to an error that callers can test. The three known cases need both their status
// and their reason; the rest become a text with the method, path, status and a short excerpt.
// ReasonOf gives "" for a body that is not JSON, which matches none of the three.
base::Error LinkRefusal(std::string_view method, std::string_view path, int status,
                        std::string_view body, std::string_view wanted_label) {
  const std::string reason = ReasonOf(body);
  if (status == 503 && reason == "dns-unconfigured") return ErrDNSUnconfigured;
  if (status == 403 && reason == "unknown-issuer") return ErrUnknownIssuer;
  if (status == 409 && reason == "label-taken") {
    std::string suggestion;
    if (auto obj = ParseObject(body)) {
      if (auto s = StringField(*obj, "suggestion")) suggestion = std::move(*s);
    }
    // The text is made before suggestion is moved into the payload; the other way round it could
    // quote an emptied string.
    std::string text =
        fmt::format("hosted: the label {} belongs to another network (suggestion: {})",
                    base::Quote(wanted_label), base::Quote(suggestion));
    return base::WithPayload(std::move(text),
                             LabelTakenError{std::string(wanted_label), std::move(suggestion)});
  }
  return base::Errorf("hosted: {} {}: {} {}", method, path, status, BodyExcerpt(body));
}

// Sets "dns_label" and "link" in "network.json" unless both already hold.
base::Status RecordLink(const base::Context& ctx, hosted::HostedClient& client,
                        const std::string& label, const std::string& link) {
  // The file is read first for two things: its content, so that keys other than the two set here
  // survive the rewrite, and its sha, which goes along with the write.
  auto file = client.GetFile(ctx, "network.json");
  if (!file) return base::Fail(file.error());
  auto doc = nlohmann::json::parse(file->data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    base::Error why = base::Error(doc.is_discarded() ? "the content is not JSON"
                                                     : "the content is not a JSON object");
    return base::Fail(base::Wrapf(why, "network.json is not a document: {}", why));
  }
  // A key that is absent or not a string counts as different and is then overwritten.
  auto same = [&](const char* key, const std::string& want) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() && it->get<std::string>() == want;
  };
  // Publishing the same link again ends here without a write.
  if (same("dns_label", label) && same("link", link)) return base::Ok();
  doc["dns_label"] = label;
  doc["link"] = link;
  // nlohmann::json holds an object's keys sorted, so the file is written in key order, whatever
  // order it had before.
  auto put = client.PutFile(ctx, "network.json", doc.dump(2) + "\n", file->sha,
                            "record the network's link");
  if (!put) return base::Fail(put.error());
  return base::Ok();
}

}  // namespace

std::string HTTPSLinkURL(std::string_view dns_name) {
  if (dns_name.empty()) return "";
  // A ":" means an IPv6 address, whose own colons would otherwise run into the one before the
  // port.
  if (dns_name.find(':') != std::string_view::npos)
    return fmt::format("https://[{}]:{}/", dns_name, kHTTPSLinkPort);
  return fmt::format("https://{}:{}/", dns_name, kHTTPSLinkPort);
}

Publication PublishNetwork(const base::Context& ctx, hosted::HostedClient& client,
                           std::string_view wanted_label) {
  constexpr std::string_view kPath = "/v1/link";
  auto att = Attest(ctx, client);
  if (!att) return {std::nullopt, att.error()};
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  // With no wanted label the key is left out altogether, not sent as an empty string.
  if (!wanted_label.empty()) extra["label"] = std::string(wanted_label);
  auto r = Call(ctx, client, "PUT", kPath, *att, extra);
  if (!r) return {std::nullopt, r.error()};
  if (r->status != http::kStatusOK)
    return {std::nullopt, LinkRefusal("PUT", kPath, r->status, r->body, wanted_label)};
  DNSNetwork net;
  auto decode_fail = [&](const base::Error& e) -> Publication {
    return {std::nullopt, base::Wrapf(e, "hosted: PUT /v1/link: decode the answer: {}", e)};
  };
  auto obj = ParseObject(r->body);
  if (!obj) return decode_fail(obj.error());
  // An absent or null field stays "". A field of another type ends the call here, before
  // network.json is touched.
  for (auto [key, field] :
       {std::pair{"label", &net.label}, std::pair{"name", &net.name}, std::pair{"ip", &net.ip}}) {
    auto v = StringField(*obj, key);
    if (!v) return decode_fail(v.error());
    *field = std::move(*v);
  }
  if (auto p = obj->find("published"); p != obj->end() && !p->is_null()) {
    if (!p->is_boolean()) return decode_fail(base::Error("\"published\" is not a boolean"));
    net.published = p->get<bool>();
  }
  // What is recorded is the label from the answer, not the wanted one, along with the link made
  // from the answer's DNS name.
  if (auto st = RecordLink(ctx, client, net.label, HTTPSLinkURL(net.name)); !st) {
    return {net, base::Wrapf(st.error(),
                             "hosted: the link is published but network.json could not be "
                             "updated: {}",
                             st.error())};
  }
  return {net, base::Error()};
}

base::Result<std::string> PutACMEChallenge(const base::Context& ctx, hosted::HostedClient& client,
                                           std::string_view txt) {
  constexpr std::string_view kPath = "/v1/link/acme";
  auto att = Attest(ctx, client);
  if (!att) return base::Fail(att.error());
  nlohmann::ordered_json extra;
  extra["txt"] = std::string(txt);
  auto r = Call(ctx, client, "POST", kPath, *att, extra);
  if (!r) return base::Fail(r.error());
  if (r->status != http::kStatusOK)
    return base::Fail(LinkRefusal("POST", kPath, r->status, r->body, ""));
  auto obj = ParseObject(r->body);
  // Folds "not an object" and "name is not a string" into one result, so both get the same
  // wrapping. An absent name is no failure and comes back as "".
  base::Result<std::string> name =
      obj ? StringField(*obj, "name") : base::Result<std::string>(base::Fail(obj.error()));
  if (!name) {
    return base::Fail(base::Wrapf(name.error(), "hosted: POST /v1/link/acme: decode the answer: {}",
                                  name.error()));
  }
  return std::move(*name);
}

base::Status DeleteACMEChallenge(const base::Context& ctx, hosted::HostedClient& client) {
  constexpr std::string_view kPath = "/v1/link/acme";
  auto att = Attest(ctx, client);
  if (!att) return base::Fail(att.error());
  auto r = Call(ctx, client, "DELETE", kPath, *att, nlohmann::ordered_json::object());
  if (!r) return base::Fail(r.error());
  if (r->status != http::kStatusOK)
    return base::Fail(LinkRefusal("DELETE", kPath, r->status, r->body, ""));
  return base::Ok();
}

base::Result<AccountOfStatement> AccountOf(const base::Context& ctx, hosted::HostedClient& client) {
  auto route = client.NetworkRoute("GET", "account-of");
  if (!route) return base::Fail(route.error());
  auto a = client.DoRaw(ctx, "GET", *route, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (a->status != http::kStatusOK) {
    std::string reason = ReasonOf(a->body);
    // The status text stands in when the body gives no reason, so the error has more than a bare
    // number to show.
    if (reason.empty()) reason = std::string(http::StatusText(a->status));
    std::string text = fmt::format("hosted: account-of refused: {} {}", a->status, reason);
    return base::Fail(
        base::WithPayload(std::move(text), AccountOfRefusal{a->status, std::move(reason)}));
  }
  AccountOfStatement out;
  bool ok = false;
  if (auto obj = ParseObject(a->body)) {
    auto st = StringField(*obj, "statement");
    auto kid = StringField(*obj, "kid");
    auto exp = obj->find("expires_at");
    // An absent or null expiry is accepted and leaves 0. Any other value must be a whole number:
    // 1.5 or a string makes the whole answer count as having no statement.
    const bool exp_ok = exp == obj->end() || exp->is_null() || exp->is_number_integer();
    // The kid may be absent and is then "", but one of another type is refused; the statement
    // itself must not be empty.
    if (st && kid && exp_ok && !st->empty()) {
      out.statement = std::move(*st);
      out.kid = std::move(*kid);
      if (exp != obj->end() && exp->is_number_integer()) out.expires_at = exp->get<int64_t>();
      ok = true;
    }
  }
  if (!ok) return base::Failf("hosted: GET {}: no statement in the answer", *route);
  return out;
}

}  // namespace accounts
