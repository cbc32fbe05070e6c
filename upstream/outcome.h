// The upstream outcome: when a proxied request fails, the caller learns
// whether it can have reached the far side.
//
// Each proxy marks its outgoing request with Watch while rewriting it; the
// mark is a flag in the request's context that the client transport sets
// right before the first byte of the request head is written. When the
// exchange fails, Failed answers 502 with X-ZELT-Upstream-Outcome: "not-sent"
// (no byte of the request went out, so the far side cannot have acted on it)
// or "unknown" (it may have).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"
#include "http/server.h"

namespace upstream {

inline constexpr std::string_view kOutcomeHeader = "X-ZELT-Upstream-Outcome";
inline constexpr std::string_view kOutcomeNotSent = "not-sent";
inline constexpr std::string_view kOutcomeUnknown = "unknown";

// Gives out a fresh sent flag and the hook that sets it.
void Watch(http::Request& out);
// True for no request, for a request Watch never marked, and for one whose
// head has started to go out; false only for a watched request of which
// nothing was written.
bool Sent(const http::Request* req);
// "unknown" when Sent, else "not-sent".
std::string_view Outcome(const http::Request* req);

// Answers 502 in plain text with the outcome header: for "not-sent" the
// not-sent text and a newline; for "unknown" the line
// "<station> took the request, but its answer broke off (<err>); it may have been done".
void Failed(http::ResponseWriter& w, const http::Request* req, const base::Error& err,
            std::string_view not_sent_text, std::string_view station_text);

}  // namespace upstream
