// The accounts service's address and its book-keeper lookup: where an
// account's networks are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace accounts {

// The standard accounts service. A setting: callers take it when handed
// no address.
inline constexpr std::string_view kDefaultAccountsURL = "https://accounts.dovan.invalid";
// The most of an accounts answer that is read (book keeper, key set,
// sign-in receipt).
inline constexpr int64_t kMaxAccountsAnswer = 65536;

// url without trailing "/", or kDefaultAccountsURL when url is empty.
std::string AccountsBase(std::string_view url);

// GET "/social/book-keeper" with the account token: the account's book
// keeper address without trailing "/", "" when the account has none. Errors
// begin "accounts: GET /social/book-keeper: ". The token goes, and the
// answer is taken, only over https or to a loopback host; an address
// handed back that is plain http to another host is refused, since the
// caller sends the account token there next. Without a client,
// egress::DefaultHTTPClient().
base::Result<std::string> AccountBookKeeper(const base::Context& ctx, std::string_view accounts_url,
                                            std::string_view account_token,
                                            std::optional<http::Client> http = std::nullopt);

}  // namespace accounts
