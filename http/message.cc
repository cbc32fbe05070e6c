// Requests, responses, status texts and client traces.
#include "http/message.h"

namespace http {

// Maps a status code to its reason phrase. The views point at string literals, so they stay valid
// for the whole program and callers need not copy them. A code without a case, such as 306 or 299,
// gives an empty view rather than an error, and Response::Status tests for that to pick its
// fallback.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Builds the status line text from the code alone: 404 gives "404 Not Found". A code StatusText
// does not know still yields something readable, so 299 gives "299 status code 299".
std::string Response::Status() const {
  std::string_view t = StatusText(status_code);
  if (t.empty()) return fmt::format("{} status code {}", status_code, status_code);
  return fmt::format("{} {}", status_code, t);
}

// With an empty body the length, body and get_body fields keep the defaults of Request; no
// zero-length body is attached.
Request NewRequest(std::string method, const URL& url, std::string body) {
  Request r;
  r.method = std::move(method);
  r.url = url;
  if (!body.empty()) {
    // The size has to be read before the next statement moves the string away.
    r.content_length = static_cast<int64_t>(body.size());
    auto shared = std::make_shared<const std::string>(std::move(body));
    r.body = StringBody(*shared);
    // The lambda owns a share of the text, which therefore lives as long as get_body or a copy of
    // it. Each call builds a new body over the full text, however much of an earlier one was read.
    r.get_body = [shared]() -> base::Result<std::shared_ptr<Body>> { return StringBody(*shared); };
  }
  return r;
}

// A URL that does not parse returns the parser's error and no request is built. On success the
// parsed URL selects the overload above, so this does not call itself.
base::Result<Request> NewRequest(std::string method, std::string_view url, std::string body) {
  auto u = ParseURL(url);
  if (!u) return std::unexpected(u.error());
  return NewRequest(std::move(method), *u, std::move(body));
}

namespace {
// The type doubles as the key of the context value. Being local to this file, it leaves
// WithClientTrace and ContextClientTrace as the way in and out.
struct TraceValue {
  std::shared_ptr<const ClientTrace> trace;
};
}  // namespace

// Adds a trace without replacing one already in ctx: a fresh ClientTrace calls the older hooks
// first, then the new ones. Nesting repeats this, so three traces added in turn run in the order
// they were added.
base::Context WithClientTrace(const base::Context& ctx, ClientTrace trace) {
  auto old = ContextClientTrace(ctx);
  auto composed = std::make_shared<ClientTrace>();
  if (old) {
    auto a = old;
    auto b = std::make_shared<ClientTrace>(std::move(trace));
    // The composed hook is set even if neither trace has one, hence the test before each call.
    // Hooks are combined one by one, so one added to ClientTrace needs its own lambda here or it
    // is lost when traces nest.
    composed->got_conn = [a, b](bool reused) {
      if (a->got_conn) a->got_conn(reused);
      if (b->got_conn) b->got_conn(reused);
    };
    composed->writing_head = [a, b] {
      if (a->writing_head) a->writing_head();
      if (b->writing_head) b->writing_head();
    };
  } else {
    *composed = std::move(trace);
  }
  return base::WithValue<TraceValue>(
      ctx, std::make_shared<const TraceValue>(TraceValue{std::move(composed)}));
}

// Null when ctx carries no trace, which WithClientTrace takes as nothing to compose with.
std::shared_ptr<const ClientTrace> ContextClientTrace(const base::Context& ctx) {
  auto v = ctx.Value<TraceValue>();
  return v ? v->trace : nullptr;
}

}  // namespace http
