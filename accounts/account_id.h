// What an account token and an account's subject say without asking
// anyone: the subject a token names, and the id of the hosted network that
// belongs to an account.
#pragma once

#include <string>
#include <string_view>

namespace accounts {

// "net_" and the first 12 lower-case hex digits of the SHA-256 of
// "account:" + subject. A sign-in receipt holds only for the account whose
// subject yields the network's id.
std::string AccountNetworkID(std::string_view subject);

// The "sub" of an account token's payload (the middle of three "."-separated
// parts, base64url, trailing "=" tolerated), "" on any failure. The
// signature is not checked: the subject only names the account's network,
// and the services check the token whenever it is presented.
std::string TokenSub(std::string_view account_token);

}  // namespace accounts
