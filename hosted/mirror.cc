// The network calls beside the store: invites, the status mirror and the
// group leave.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "hosted/client.h"
#include "hosted/internal.h"
#include "http/message.h"

namespace hosted {

using namespace internal;

// Each call in this group takes the same path: NetworkRoute builds the route, DoRaw sends it, and
// the status is checked before the body is used, with the first failure returned. Minting demands
// 201, so even a 200 is an error here.
base::Result<Invite> HostedClient::MintInvite(const base::Context& ctx) {
  auto route = NetworkRoute("POST", "invites");
  if (!route) return base::Fail(route.error());
  auto a = DoRaw(ctx, "POST", *route, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (a->status != 201) return base::Fail(StatusError("POST", *route, a->status, a->body));
  auto parse_fail = [&](const base::Error& e) -> base::Result<Invite> {
    return base::Fail(base::Wrapf(e, "hosted: POST {}: parse the invite response: {}", *route, e));
  };
  auto j = ParseObject(a->body);
  if (!j) return parse_fail(j.error());
  auto invite = StringField(*j, "invite");
  if (!invite) return parse_fail(invite.error());
  // An absent or null "expires_at" leaves 0, so the caller gets the clock's zero point, not an
  // error. A fraction or a quoted number is refused. The value stays in milliseconds.
  int64_t expires_ms = 0;
  if (auto it = j->find("expires_at"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return parse_fail(base::Error("\"expires_at\" is not a number"));
    expires_ms = it->get<int64_t>();
  }
  // A 201 with an empty string still fails, so a returned Invite holds a non-empty token.
  if (invite->empty()) {
    return base::Failf("hosted: POST {}: the invite response carries no invite", *route);
  }
  return Invite{std::move(*invite), base::WallTime(std::chrono::milliseconds(expires_ms))};
}

base::Status HostedClient::PutStatus(const base::Context& ctx, std::string_view device_id,
                                     std::string_view doc) {
  if (device_id.empty())
    return base::Failf("hosted: PUT status: a status doc is addressed to a device");
  // The raw id is checked before escaping: ".." has no character that needs escaping and would
  // still act as a step up in the path.
  if (!UsableSegment(device_id)) {
    return base::Failf("hosted: PUT status: {} is not a usable device id", base::Quote(device_id));
  }
  // The cap is inclusive and counts bytes: at 32768, a doc of 32768 bytes goes out and one of
  // 32769 is refused before a route is built.
  if (doc.size() > kMaxStatusBytes) {
    return base::Failf("hosted: PUT status/{}: the doc is {} bytes, over the {}-byte cap",
                       device_id, doc.size(), kMaxStatusBytes);
  }
  auto route = NetworkRoute("PUT", "status/" + http::PathEscape(device_id));
  if (!route) return base::Fail(route.error());
  auto a = DoRaw(ctx, "PUT", *route, std::string(doc));
  if (!a) return base::Fail(a.error());
  if (a->status != http::kStatusOK && a->status != http::kStatusNoContent) {
    return base::Fail(StatusError("PUT", *route, a->status, a->body));
  }
  return base::Ok();
}

base::Result<std::string> HostedClient::FleetStatus(const base::Context& ctx) {
  auto route = NetworkRoute("GET", "status");
  if (!route) return base::Fail(route.error());
  auto a = DoRaw(ctx, "GET", *route, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (a->status != http::kStatusOK)
    return base::Fail(StatusError("GET", *route, a->status, a->body));
  // This checks syntax alone: a bare number or string passes as well as an object, and an empty
  // body fails. The caller gets the text unparsed.
  if (!nlohmann::json::accept(a->body)) {
    return base::Failf("hosted: GET {}: the answer is not JSON", *route);
  }
  return std::move(a->body);
}

base::Status HostedClient::LeaveGroupNetwork(const base::Context& ctx, std::string_view device_id,
                                             bool retire) {
  if (device_id.empty())
    return base::Failf("hosted: POST group-leave: a leave is said by a device");
  auto route = NetworkRoute("POST", "group-leave");
  if (!route) return base::Fail(route.error());
  nlohmann::ordered_json j;
  j["device_id"] = std::string(device_id);
  j["retire"] = retire;
  auto payload = Encode("POST", *route, j);
  if (!payload) return base::Fail(payload.error());
  auto a = DoRaw(ctx, "POST", *route, *payload);
  if (!a) return base::Fail(a.error());
  // Unlike PutStatus, a leave does not take 204 for success.
  if (a->status != http::kStatusOK)
    return base::Fail(StatusError("POST", *route, a->status, a->body));
  return base::Ok();
}

}  // namespace hosted
