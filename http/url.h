// URLs as HTTP clients and servers use them: scheme, host, path (decoded,
// with its original escaping kept in raw_path when that differs), query
// and fragment.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

struct URL {
  std::string scheme;     // "http", "https", "ws", "wss"; empty for a request target
  std::string userinfo;   // the text before "@" in the authority, escaped as given
  std::string host;       // "host" or "host:port"; IPv6 literals keep their brackets
  std::string path;       // decoded
  std::string raw_path;   // the escaped path as given, when it is not the default escaping
  std::string raw_query;  // without "?"
  std::string fragment;   // decoded, without "#"

  // The path as it goes on the wire.
  std::string EscapedPath() const;
  // Path and query as written in a request line ("/" when the path is empty).
  std::string RequestURI() const;
  // The host without its port, brackets removed.
  std::string Hostname() const;
  // The port text, or "" when the host names none.
  std::string Port() const;
  // The whole URL.
  std::string String() const;

  // Replaces the path (decoded) and clears raw_path.
  void SetPath(std::string p) {
    path = std::move(p);
    raw_path.clear();
  }

  bool operator==(const URL&) const = default;
};

// Parses an absolute or relative URL ("http://h:80/a%20b?q#f").
base::Result<URL> ParseURL(std::string_view text);
// Parses a request target: an absolute path ("/a?b"), an absolute URL or "*".
base::Result<URL> ParseRequestURI(std::string_view text);

// Percent-decoding of a path segment or a query component (with '+' as space).
base::Result<std::string> PathUnescape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);
// Escaping for a path and for a query component (space as '+').
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// Splits "host:port" ("[::1]:80" gives "::1" and "80"); fails when there
// is no port.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins a host and a port, bracketing IPv6 literals.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace http
