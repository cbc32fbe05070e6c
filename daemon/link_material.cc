// The link's certificate and key between devices: the authority's
// "/.coravel/link-material" route, and a member's fetch of it over the
// overlay.
#include <fmt/format.h>

#include "daemon/link_door.h"
#include "http/body.h"
#include "httpsname/material.h"

namespace dovand {

namespace {

// Headers have to be set before WriteHeader, which sends them.
void Refuse(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace

http::Handler LinkMaterialHandler(LinkMaterialSource source) {
  return [source = std::move(source)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") return Refuse(w, 405, "GET only");
    // The caller is identified by the connection's remote address, not by anything the request
    // says. This test comes before those on the manager and certificate, so an outsider gets the
    // same 403 whatever this device holds.
    auto hp = base::SplitHostPort(r.remote_addr);
    if (!hp) return Refuse(w, 403, "no peer address");
    auto ip = base::IPAddr::Parse(hp->first);
    if (!ip || !source.device_at || source.device_at(*ip).empty())
      return Refuse(w, 403, "not a device of this network");
    // A missing hook counts as a refusal, here and in the device test above.
    if (!source.runs_manager || !source.runs_manager())
      return Refuse(w, 404, "this device is not the network's authority");
    auto material = source.material ? source.material() : std::nullopt;
    if (!material) return Refuse(w, 404, "no certificate held yet");
    w.Header().Set("Content-Type", "application/json");
    // The body carries the private key, so no cache may keep it.
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(http::kStatusOK);
    (void)w.Write(httpsname::EncodeMaterial(*material) + "\n");
  };
}

base::Result<httpsname::Material> FetchLinkMaterial(const base::Context& ctx,
                                                    const http::DialFunc& dial,
                                                    const base::AddrPort& authority) {
  http::TransportConfig tc;
  const std::string to = authority.String();
  // Whatever host the request names, the connection goes to the authority.
  tc.dial = [dial, to](const base::Context& c, std::string_view, std::string_view) {
    return dial(c, "tcp", to);
  };
  // The transport serves this one fetch, so a kept connection would never be reused.
  tc.disable_keep_alives = true;
  http::Client client(http::Transport::New(std::move(tc)));
  // The time limit covers reading the body as well as the request, so release is called only after
  // ReadAll, and on each early return before it.
  auto [limited, release] = base::WithTimeout(ctx, kLinkFetchTimeout);
  auto req = http::NewRequest("GET", fmt::format("http://{}{}", to, kLinkMaterialPath));
  if (!req) {
    release();
    return base::Fail(req.error());
  }
  auto res = client.Do(limited, *req);
  if (!res) {
    release();
    return base::Fail(res.error());
  }
  // A refusal is plain text, so it is never decoded: a 404 from an authority without a certificate
  // becomes an error that names the status.
  if (res->status_code != http::kStatusOK) {
    (void)res->body->Close();
    release();
    return base::Failf("the authority answered {}", res->Status());
  }
  auto body = http::ReadAll(*res->body, kLinkMaterialLimit);
  (void)res->body->Close();
  release();
  if (!body)
    return base::Fail(base::Wrapf(body.error(), "the authority's answer: {}", body.error()));
  auto m = httpsname::DecodeMaterial(*body);
  if (!m) return base::Fail(base::Wrapf(m.error(), "the authority's answer: {}", m.error()));
  return m;
}

}  // namespace dovand
