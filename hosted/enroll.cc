// The calls that found a network and enrol a device, made before the
// device holds a credential of the network.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hosted/client.h"
#include "hosted/internal.h"

namespace hosted {

using namespace internal;

namespace {

// The two string keys of a 201 answer, or the parse error in the caller's
// words.
struct TwoKeys {
  // Values of the first and second key asked for; b stays empty when only one key was wanted.
  std::string a, b;
};

// Reads ka and, unless kb is empty, kb from a JSON object. A key that is absent or null is no
// failure here: StringField yields "" for it, so each caller must test for empty values itself. A
// body that is not an object, or a key holding another type such as a number, fails under
// parse_prefix.
base::Result<TwoKeys> ReadTwo(std::string_view body, std::string_view ka, std::string_view kb,
                              const std::string& parse_prefix) {
  // Puts the caller's prefix before the cause and wraps the cause, so a test through the wrapping
  // still finds it.
  auto fail = [&](const base::Error& e) -> base::Result<TwoKeys> {
    return base::Fail(base::Wrapf(e, "{}: {}", parse_prefix, e));
  };
  auto j = ParseObject(body);
  if (!j) return fail(j.error());
  auto a = StringField(*j, ka);
  if (!a) return fail(a.error());
  TwoKeys out{std::move(*a), {}};
  // An empty kb marks an answer with a single key, as EnrollWithInvite expects; looking it up
  // would be pointless.
  if (!kb.empty()) {
    auto b = StringField(*j, kb);
    if (!b) return fail(b.error());
    out.b = std::move(*b);
  }
  return out;
}

}  // namespace

base::Result<FoundedNetwork> FoundHostedNetwork(const base::Context& ctx, std::string base_url,
                                                std::optional<http::Client> http) {
  // A throwaway client with no network id and no credential, since both come out of this very
  // call. The empty id does no harm because the path is fixed and NetworkRoute, which would refuse
  // it, is not used.
  HostedClient c(std::move(base_url), "", "", std::move(http));
  const std::string path = "/v1/networks";
  auto a = c.DoRaw(ctx, "POST", path, std::nullopt);
  if (!a) return base::Fail(a.error());
  // DoRaw hands back whatever status came, so the check is made here. The empty sentinel keeps a
  // 404 from passing a test for ErrNotFound, which StatusError would have attached.
  if (a->status != 201) return base::Fail(MakeHostedError("POST", path, a->status, a->body, {}));
  auto keys = ReadTwo(a->body, "network_id", "authority_credential",
                      "hosted: POST /v1/networks: parse the founding response");
  if (!keys) return base::Fail(keys.error());
  // An empty id or credential would leave the caller with a network it cannot reach, so a 201
  // alone does not count as success.
  if (keys->a.empty() || keys->b.empty()) {
    return base::Failf("hosted: POST /v1/networks: the founding response is missing a field");
  }
  return FoundedNetwork{std::move(keys->a), std::move(keys->b)};
}

base::Result<std::string> EnrollWithInvite(const base::Context& ctx, std::string base_url,
                                           std::string network_id, std::string_view invite,
                                           std::string_view device_id,
                                           std::optional<http::Client> http) {
  HostedClient c(std::move(base_url), std::move(network_id), "", std::move(http));
  // Escapes the network id and refuses an empty, "." or ".." one, so an unusable id ends the call
  // before the invite is sent.
  auto path = c.NetworkRoute("POST", "enroll");
  if (!path) return base::Fail(path.error());
  nlohmann::ordered_json j;
  j["invite"] = std::string(invite);
  j["device_id"] = std::string(device_id);
  // Encoding comes before the request, so a failure here means nothing went out.
  auto payload = Encode("POST", *path, j);
  if (!payload) return base::Fail(payload.error());
  auto a = c.DoRaw(ctx, "POST", *path, *payload);
  if (!a) return base::Fail(a.error());
  if (a->status != 201) return base::Fail(MakeHostedError("POST", *path, a->status, a->body, {}));
  // Only one key is wanted; the empty second name makes ReadTwo skip it and leave b empty.
  auto keys = ReadTwo(a->body, "device_credential", "",
                      fmt::format("hosted: POST {}: parse the enroll response", *path));
  if (!keys) return base::Fail(keys.error());
  if (keys->a.empty()) {
    return base::Failf("hosted: POST {}: the enroll response carries no credential", *path);
  }
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // the credential would be copied.
  return std::move(keys->a);
}

namespace {

// The shared body of the two account-token enrolments. The token takes the credential's place, and
// the network id is empty because the answer names the network. receipt_case says whether a 403
// may be read as a demand for a new sign-in.
base::Result<AccountEnrollment> EnrollAt(const base::Context& ctx, std::string base_url,
                                         std::string account_token, const std::string& path,
                                         const nlohmann::ordered_json& body, bool receipt_case,
                                         std::optional<http::Client> http) {
  HostedClient c(std::move(base_url), "", std::move(account_token), std::move(http));
  auto payload = Encode("POST", path, body);
  if (!payload) return base::Fail(payload.error());
  auto a = c.DoRaw(ctx, "POST", path, *payload);
  if (!a) return base::Fail(a.error());
  if (a->status != 201) {
    base::Error sentinel;
    const std::string reason = ReasonOf(a->body);
    // Both the status and the reason must match: a 403 with "signin-receipt-required" carries the
    // sentinel when receipt_case is set, while a 403 with another reason, or the same one from
    // EnrollForGroup, carries none.
    if (receipt_case && a->status == 403 &&
        (reason == "bad-signin-receipt" || reason == "signin-receipt-required")) {
      sentinel = ErrSignInReceiptRequired;
    }
    return base::Fail(MakeHostedError("POST", path, a->status, a->body, sentinel));
  }
  auto keys = ReadTwo(a->body, "network_id", "credential",
                      fmt::format("hosted: POST {}: parse the response", path));
  if (!keys) return base::Fail(keys.error());
  if (keys->a.empty() || keys->b.empty()) {
    return base::Failf("hosted: POST {}: the response is missing a field", path);
  }
  return AccountEnrollment{std::move(keys->a), std::move(keys->b)};
}

}  // namespace

base::Result<AccountEnrollment> EnrollForAccount(const base::Context& ctx, std::string base_url,
                                                 std::string account_token,
                                                 std::string_view device_id,
                                                 std::string_view wg_public_key,
                                                 std::string_view signin_receipt,
                                                 std::optional<http::Client> http) {
  nlohmann::ordered_json j;
  j["device_id"] = std::string(device_id);
  // The optional values are left out when empty, so the service sees a missing key and not an
  // empty string.
  if (!wg_public_key.empty()) j["wg_public_key"] = std::string(wg_public_key);
  if (!signin_receipt.empty()) j["signin_receipt"] = std::string(signin_receipt);
  return EnrollAt(ctx, std::move(base_url), std::move(account_token), "/v1/networks/for-account", j,
                  true, std::move(http));
}

base::Result<AccountEnrollment> EnrollForGroup(const base::Context& ctx, std::string base_url,
                                               std::string account_token,
                                               std::string_view device_id,
                                               std::string_view conversation_id,
                                               std::optional<http::Client> http) {
  nlohmann::ordered_json j;
  j["device_id"] = std::string(device_id);
  j["conversation_id"] = std::string(conversation_id);
  // The false turns the receipt case off: this call sends no receipt, so its 403s stay plain
  // HostedErrors.
  return EnrollAt(ctx, std::move(base_url), std::move(account_token), "/v1/networks/for-group", j,
                  false, std::move(http));
}

}  // namespace hosted
