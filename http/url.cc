// URL parsing and escaping, following the rules HTTP clients use widely:
// the path is kept decoded with its original escaping beside it, so a proxy
// forwards the path exactly as it received it.
#include "http/url.h"

#include <cctype>

namespace http {
namespace {

// Returns -1 for a byte that is not a hex digit, so Unescape can tell a bad digit from the value
// 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Selects which reserved bytes ShouldEscape leaves as they are; only kQueryComponent turns a space
// into '+'.
enum class Mode { kPath, kQueryComponent, kFragment };

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes of
// 0x80 and up would give as a signed char.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// The reserved bytes in the first switch depend on the mode: a path escapes only '?', which would
// start the query, a query component escapes them all, and a fragment none. Bytes named in neither
// switch, such as '%', '#' and a space, are escaped in every mode.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (Unreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == Mode::kPath) return c == '?';
      if (mode == Mode::kQueryComponent) return true;
      return false;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Tested before ShouldEscape, which would turn the space into "%20". A literal '+' becomes
    // "%2B", so QueryUnescape can tell the two apart.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Decodes in one pass, so "%252F" gives "%2F" and not "/". A '%' without two hex digits after it
// fails the whole call.
base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return base::Failf("invalid URL escape \"{}\"", s.substr(i, 3));
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own ++i steps past the '%'.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// True when s is a valid escaping of some path: only escapes, unreserved
// bytes and the sub-delimiters a path may carry.
bool ValidEncodedPath(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '/':
        continue;
      case '%':
        // The digits after '%' are not checked here; EscapedPath also runs Unescape, which rejects
        // a broken escape.
        continue;
      default:
        if (ShouldEscape(c, Mode::kPath)) return false;
    }
  }
  return true;
}

// Keeps the given spelling only when escaping the decoded path would not reproduce it. "/a%20b"
// round-trips, so raw_path stays empty; "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so
// raw_path holds "/a%2Fb". On a bad escape u is left unchanged.
base::Status SetPathFrom(URL& u, std::string_view escaped) {
  auto p = Unescape(escaped, false);
  if (!p) return std::unexpected(p.error());
  u.path = std::move(*p);
  std::string def = Escape(u.path, Mode::kPath);
  if (def == escaped) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(escaped);
  }
  return {};
}

// Cuts the text from the outside in: fragment, scheme, query, authority, then the path from what
// remains. With via_request a '#' is not split off, and text without a scheme must be "*" or start
// with '/'.
base::Result<URL> Parse(std::string_view text, bool via_request) {
  URL u;
  std::string_view rest = text;
  if (rest.empty() && via_request) return base::Failf("parse {}: empty url", "\"\"");
  if (!via_request) {
    // The fragment goes first because it may itself hold '?', ':' or '/': in "/a#b?c" the fragment
    // is "b?c" and there is no query.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
      auto f = Unescape(rest.substr(hash + 1), false);
      if (!f) return base::Fail(base::Wrapf(f.error(), "parse \"{}\": {}", text, f.error().text()));
      u.fragment = std::move(*f);
      rest = rest.substr(0, hash);
    }
  }
  // Must come before the leading-slash check below, which would refuse "*".
  if (via_request && rest == "*") {
    u.path = "*";
    return u;
  }
  // Scheme: letters, digits, "+-." after a letter, then ":".
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
        ok = false;
        break;
      }
      if (c == '/') ok = false;
    }
    size_t slash = rest.find('/');
    if (ok && (slash == std::string_view::npos || colon < slash)) {
      // Lower-cased so that callers can compare schemes directly, as WebSocket::Dial does with
      // "wss".
      for (char c : rest.substr(0, colon))
        u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      rest.remove_prefix(colon + 1);
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (via_request && u.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    return base::Failf("parse \"{}\": invalid URI for request", text);
  }
  // In a request target without a scheme, a leading "//" belongs to the path and names no host.
  if ((!u.scheme.empty() || !via_request) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' ends the userinfo, so an earlier one stays part of it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    for (unsigned char c : authority) {
      if (c <= ' ' || c == 0x7f)
        return base::Failf("parse \"{}\": invalid character in host name", text);
    }
    u.host = std::string(authority);
  }
  if (auto st = SetPathFrom(u, rest); !st) {
    return base::Fail(base::Wrapf(st.error(), "parse \"{}\": {}", text, st.error().text()));
  }
  return u;
}

}  // namespace

std::string URL::EscapedPath() const {
  // The fields are public, so path may have been assigned without clearing raw_path. The raw form
  // is used only while it still decodes to path; otherwise path is escaped afresh.
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto p = Unescape(raw_path, false);
    if (p && *p == path) return raw_path;
  }
  // Escape would write "%2A" here.
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string r = EscapedPath();
  if (r.empty()) r = "/";
  if (!raw_query.empty()) {
    r += '?';
    r += raw_query;
  }
  return r;
}

// For "[::1]:80" the ']' is at index 4, so three characters from index 1 give "::1". Without a
// bracket the text is cut at its last colon.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    return std::string(
        h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  // A colon before the ']' belongs to the IPv6 address: "[::1]" has no port, while "[::1]:80"
  // gives "80".
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close))
    return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
    out += "//";
    if (!userinfo.empty()) {
      out += userinfo;
      out += '@';
    }
    out += host;
  }
  std::string p = EscapedPath();
  // Keeps a relative path from running into the host: host "h" and path "a" give "h/a".
  if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
  out += p;
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += Escape(fragment, Mode::kFragment);
  }
  return out;
}

base::Result<URL> ParseURL(std::string_view text) { return Parse(text, false); }
base::Result<URL> ParseRequestURI(std::string_view text) { return Parse(text, true); }

base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string PathEscape(std::string_view s) {
  std::string out = Escape(s, Mode::kPath);
  // A single segment: a slash inside it is data.
  std::string r;
  // Escape leaves '/' alone in a path, so it is replaced afterwards: "a/b c" becomes "a/b%20c",
  // then "a%2Fb%20c".
  for (char c : out) {
    if (c == '/') {
      r += "%2F";
    } else {
      r += c;
    }
  }
  return r;
}
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos)
      return base::Failf("address {}: missing ']' in address", hp);
    if (close + 1 >= hp.size() || hp[close + 1] != ':')
      return base::Failf("address {}: missing port in address", hp);
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos)
    return base::Failf("address {}: missing port in address", hp);
  // First and last colon differ, as in "::1:80", where host and port cannot be told apart without
  // brackets.
  if (hp.find(':') != colon) return base::Failf("address {}: too many colons in address", hp);
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// Expects an IPv6 host without brackets, as Hostname and SplitHostPort return it; one that has
// them would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace http
