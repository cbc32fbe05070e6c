// The accounts module's errors: the sentinels of the link and ACME calls,
// the typed refusals, and the excerpt of a refusing answer that an error
// text may carry.
//
// Callers test the sentinels through any wrapping (base::Is) and read the
// typed refusals with base::As.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace accounts {

inline const base::Error ErrNotAuthority =
    base::NewSentinel("hosted: only the network's authority publishes its link");
inline const base::Error ErrDNSUnconfigured =
    base::NewSentinel("hosted: the accounts worker publishes no links (dns-unconfigured)");
inline const base::Error ErrUnknownIssuer = base::NewSentinel(
    "hosted: the accounts worker does not know this network's book keeper; register it on the "
    "account first");

// The worker refused the account-of question. Text: "hosted: account-of
// refused: <status> <reason>".
struct AccountOfRefusal {
  int status = 0;
  std::string reason;
};

// The wanted label belongs to another network. Text: "hosted: the label %q
// belongs to another network (suggestion: %q)".
struct LabelTakenError {
  std::string label;
  std::string suggestion;
};

// The most of an answer's body an error text carries.
inline constexpr size_t kBodyExcerptBytes = 200;

// A refusing answer's body as an error may show it: surrounding white space
// trimmed, every run of white space, control bytes and invalid UTF-8 one
// space, and cut at a character boundary within kBodyExcerptBytes with "..."
// after it. A service may answer megabytes; an error text (and the log line
// it becomes) gets a line.
std::string BodyExcerpt(std::string_view body);

}  // namespace accounts
