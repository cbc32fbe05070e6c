// The door's own answers: refusals, the no-road answer, the waiting and
// landing pages.
#include "frontdoor/answers.h"

#include <chrono>

#include <fmt/format.h>

#include "frontdoor/labels.h"
#include "frontdoor/server.h"
#include "http/header.h"

namespace frontdoor {
namespace {

// Tells from the request headers what kind of client is asking, builds a plain text or HTML answer
// and writes it out. The predicates only read the request, and the write functions do the sending.
// HTML is assembled by page and plain text is sent by writeText; on both paths the headers,
// Content-Length among them, are set before WriteHeader and the body follows. The header and the
// waiting page take their retry interval from the same string, so they agree.
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHTML = "text/html; charset=utf-8";

// Strips spaces and tabs only. The result is a view into the argument and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool getOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

constexpr std::string_view kPageStyle =
    "body{font-family:-apple-system,BlinkMacSystemFont,system-ui,sans-serif;max-width:32rem;"
    "margin:3rem auto;padding:0 1rem;line-height:1.4}h1{font-size:1.3rem}.note{color:#777}";

// Inserts its arguments as they are, so callers escape outside text first. The braces in
// kPageStyle are harmless because it is passed as an argument and not parsed as part of the format
// string.
std::string page(std::string_view title, std::string_view head_extra, std::string_view body) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n{}"
      "<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n{}</body>\n</html>\n",
      head_extra, title, kPageStyle, body);
}

void writeText(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", kTextPlain);
  // The newline is added before the length is taken, so "abc" is sent with Content-Length 4.
  std::string body = fmt::format("{}\n", text);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

// Built once, on first use, and valid for the rest of the program. The cast drops any fraction of
// a second.
const std::string& retryAfterText() {
  static const std::string s =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kWaitRetry).count());
  return s;
}

bool isWaitingPageRequest(const Config& cfg, const http::Request& r) {
  if (!cfg.WaitPage || !getOrHead(r)) return false;
  // When Sec-Fetch-Mode is present it decides alone: a script's request with mode cors gets no
  // page even if its Accept begins with text/html.
  if (r.header.Has("Sec-Fetch-Mode")) {
    return http::EqualFold(r.header.Get("Sec-Fetch-Mode"), "navigate");
  }
  return trimSpace(r.header.Get("Accept")).starts_with("text/html");
}

bool isCrossSiteResource(const http::Request& r) {
  if (!http::EqualFold(r.header.Get("Sec-Fetch-Site"), "cross-site")) return false;
  // Only a GET or HEAD navigation is let off, as when a link on another site is followed. A form
  // on another site that posts here also navigates, but still counts as a resource.
  bool navigation = http::EqualFold(r.header.Get("Sec-Fetch-Mode"), "navigate") && getOrHead(r);
  return !navigation;
}

// Makes text fit for element content and quoted attributes. One pass over the input means its own
// output is not escaped again: a<b&c becomes a&lt;b&amp;c. Text that was already escaped is
// escaped once more, so pass raw text. Bytes of multibyte UTF-8 characters match no case and are
// copied through.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The sentence comes raw and without its final period: it is escaped here and the period is added.
// The refresh tag makes the browser load the same address again after the interval.
std::string waitingPage(std::string_view sentence) {
  return page("Waiting for the road",
              fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">\n", retryAfterText()),
              fmt::format("<h1>Waiting for the road to the Wendle</h1>\n<p>{}.</p>\n"
                          "<p class=\"note\">This page tries again every {} seconds.</p>\n",
                          escapeHTML(sentence), retryAfterText()));
}

std::string landingPage(const std::map<std::string, Peer>& names, int port) {
  std::string body = "<h1>Wendles on this network</h1>\n";
  if (names.empty()) {
    body += "<p>No station in this network publishes a Wendle.</p>\n";
  } else {
    body += "<ul>\n";
    // The map yields the labels in its key order, so the list keeps the same order between loads.
    for (const auto& [label, p] : names) {
      // Escaped once, then used both in the link's host name and as its text.
      std::string l = escapeHTML(label);
      body += fmt::format("<li><a href=\"http://{}.{}:{}/\">{}</a>{}</li>\n", l, kLabelDomain, port,
                          l, p.Self ? " \u2014 this machine" : "");
    }
    body += "</ul>\n";
  }
  return page("Wendles", "", body);
}

void writeSameSiteRefusal(http::ResponseWriter& w) {
  writeText(w, http::kStatusForbidden, kSameSiteText);
}

void writeFencedRefusal(http::ResponseWriter& w) {
  // Set before writeText, which sends the headers; it marks this 403 apart from the same-site one.
  w.Header().Set(kFencedHeader, "1");
  writeText(w, http::kStatusForbidden, kFencedText);
}

void writeNoRoad(http::ResponseWriter& w, std::string_view sentence, bool page_load) {
  // Keeps caches from storing the answer, which would otherwise be shown after the road is back.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Retry-After", retryAfterText());
  // Both forms answer 503 with the same Retry-After; page_load only chooses between the bare
  // sentence and the page that reloads itself.
  if (!page_load) {
    writeText(w, http::kStatusServiceUnavailable, sentence);
    return;
  }
  std::string body = waitingPage(sentence);
  w.Header().Set("Content-Type", kTextHTML);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(http::kStatusServiceUnavailable);
  (void)w.Write(body);
}

// The caller picks the status, so the same list can serve as a normal page or as the body of an
// error.
void writeLandingPage(http::ResponseWriter& w, const std::map<std::string, Peer>& names, int port,
                      int status) {
  std::string body = landingPage(names, port);
  w.Header().Set("Content-Type", kTextHTML);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace frontdoor
