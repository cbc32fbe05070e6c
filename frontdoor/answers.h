// The answers and pages the front door writes itself, and the two request
// tests they depend on (a page load that gets the waiting page, a
// cross-site resource that the same-site guard refuses).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "frontdoor/config.h"
#include "http/server.h"

namespace frontdoor {

inline constexpr std::string_view kSameSiteText =
    "this door answers the person's own pages, not another site's requests";
inline constexpr std::string_view kFencedText =
    "this device's calls come through the CDN; this door answers it the network's control routes "
    "only";
// The fenced refusal's body as it goes out: the text and its newline.
inline constexpr size_t kFencedBodyBytes = kFencedText.size() + 1;

// kWaitRetry in whole seconds ("3"): every Retry-After the door sets.
const std::string& retryAfterText();

// A page load on a door with the waiting page: GET or HEAD, and
// Sec-Fetch-Mode "navigate" (any case), or, without that header, an Accept
// that begins with "text/html".
bool isWaitingPageRequest(const Config& cfg, const http::Request& r);
// Sec-Fetch-Site "cross-site" (any case) on anything but a GET or HEAD
// navigation. A request without Sec-Fetch-Site is none.
bool isCrossSiteResource(const http::Request& r);

// Go's html.EscapeString: & < > ' " as entities.
std::string escapeHTML(std::string_view s);

// The waiting page with its sentence (reloads itself every kWaitRetry).
std::string waitingPage(std::string_view sentence);
// The landing page: the labels in byte order, each linking to its station
// on this door's port; the self row marked.
std::string landingPage(const std::map<std::string, Peer>& names, int port);

void writeSameSiteRefusal(http::ResponseWriter& w);
void writeFencedRefusal(http::ResponseWriter& w);
// 503 with Cache-Control "no-store" and Retry-After: the waiting page when
// page is set, else the sentence as plain text.
void writeNoRoad(http::ResponseWriter& w, std::string_view sentence, bool page);
void writeLandingPage(http::ResponseWriter& w, const std::map<std::string, Peer>& names, int port,
                      int status);

}  // namespace frontdoor
