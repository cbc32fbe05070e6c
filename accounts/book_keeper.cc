// The book-keeper lookup.
#include "accounts/book_keeper.h"

#include <fmt/format.h>

#include "accounts/internal.h"
#include "base/text.h"
#include "egress/http_client.h"
#include "egress/secret_road.h"
#include "http/message.h"
#include "http/url.h"

namespace accounts {

using namespace internal;

// Asks the accounts service where an account's networks are kept. AccountsBase settles which
// service to ask, and AccountBookKeeper makes one GET below that base, then cleans and checks the
// address in the answer before handing it on. Errors from the lookup carry one common prefix that
// names the call. Nothing is kept between calls.
std::string AccountsBase(std::string_view url) {
  std::string base(url.empty() ? kDefaultAccountsURL : url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

base::Result<std::string> AccountBookKeeper(const base::Context& ctx, std::string_view accounts_url,
                                            std::string_view account_token,
                                            std::optional<http::Client> http) {
  constexpr std::string_view kWhat = "accounts: GET /social/book-keeper";
  auto fail = [&](const base::Error& e) -> base::Result<std::string> {
    return base::Fail(base::Wrapf(e, "{}: {}", kWhat, e));
  };
  http::Client client = http ? std::move(*http) : egress::DefaultHTTPClient();
  auto url = http::ParseURL(AccountsBase(accounts_url) + "/social/book-keeper");
  if (!url) return fail(url.error());
  // The check stands before the request is built, so a refused address ends the call before the
  // Authorization header exists.
  if (auto st = egress::CheckSecretRoad(*url, kAccountTokens, "accounts"); !st)
    return fail(st.error());
  http::Request req = http::NewRequest("GET", *url);
  req.body = nullptr;
  req.header.Set("Authorization", fmt::format("Bearer {}", account_token));
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", "coravel");
  auto res = client.Do(ctx, req);
  if (!res) return fail(res.error());
  // The body is closed before the read's result is looked at, so a failed read closes it too.
  auto body = ReadUpTo(*res->body, kMaxAccountsAnswer);
  (void)res->body->Close();
  if (!body) return base::Fail(base::Wrapf(body.error(), "{}: read: {}", kWhat, body.error()));
  const int status = res->status_code;
  if (status == 401 || status == 403)
    return base::Failf("{}: the sign-in was refused ({})", kWhat, status);
  if (status != http::kStatusOK) return base::Failf("{}: status {}", kWhat, status);
  auto parse_fail = [&](const base::Error& e) -> base::Result<std::string> {
    return base::Fail(base::Wrapf(e, "{}: parse the response: {}", kWhat, e));
  };
  auto obj = ParseObject(*body);
  if (!obj) return parse_fail(obj.error());
  auto keeper = StringField(*obj, "book_keeper_url");
  if (!keeper) return parse_fail(keeper.error());
  while (!keeper->empty() && keeper->back() == '/') keeper->pop_back();
  // An absent or null field, an empty string and a value of only slashes all end here as a success
  // with "". The check below would otherwise turn "no book keeper" into an error.
  if (keeper->empty()) return std::string();
  auto parsed = http::ParseURL(*keeper);
  // An address that does not parse, one without a host and one on a refused road share the error
  // below.
  if (!parsed || parsed->host.empty() ||
      !egress::CheckSecretRoad(*parsed, kAccountTokens, "book keeper")) {
    return base::Failf(
        "{}: the book keeper {} is not an https address (nor plain http to a loopback host); "
        "the account token does not go there",
        kWhat, base::Quote(*keeper));
  }
  return std::move(*keeper);
}

}  // namespace accounts
