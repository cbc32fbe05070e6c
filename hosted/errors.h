// The hosted store's errors: its sentinels and HostedError, the error of an
// answer with an unexpected status.
//
// Callers test for the sentinels through any wrapping (base::Is) and read a
// HostedError with base::As. ErrNotFound, ErrConflict and ErrOverloaded are
// the store contract's (store/store.h); the hosted store is the one that
// raises ErrOverloaded.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace hosted {

using store::ErrConflict;
using store::ErrNotFound;
using store::ErrOverloaded;

// The service refused the request (403).
inline const base::Error ErrDenied = base::NewSentinel("denied");
// A request that may not be repeated went out and its answer was lost.
inline const base::Error ErrOutcomeUnknown =
    base::NewSentinel("sent, and the answer never came: it may have been done");
// The account's network admits a new device only with a fresh sign-in
// receipt.
inline const base::Error ErrSignInReceiptRequired = base::NewSentinel(
    "this network admits a new device only right after you sign in on it \xe2\x80\x94 sign in "
    "again on this device");

// An answer with an unexpected status. Text: "hosted: <method> <path>:
// <status> <reason>", the reason being the answer's JSON "error" or, when it
// has none, the status's standard reason phrase; with a sentinel, ": " and
// the sentinel's text follow. The error wraps err.
struct HostedError {
  std::string method;
  std::string path;  // the request path as sent ("/v1/networks/n/files/network.json")
  int status = 0;
  std::string reason;  // the answer's "error", "" when not JSON or absent
  base::Error err;     // a sentinel or no error
};

// The HostedError of an answer, carrying sentinel (may be no error).
base::Error MakeHostedError(std::string_view method, std::string_view path, int status,
                            std::string_view body, const base::Error& sentinel);
// MakeHostedError with the sentinel of the status: 403 ErrDenied, 404
// ErrNotFound, 409 ErrConflict, 429 and 503 ErrOverloaded, any other none.
base::Error StatusError(std::string_view method, std::string_view path, int status,
                        std::string_view body);

// The "error" key of a JSON answer, "" when it has none.
std::string ReasonOf(std::string_view body);

}  // namespace hosted
