// Resolving a URL reference against a base URL (RFC 3986, section 5.2).
#include <cctype>
#include <optional>
#include <string>

#include "portmap/protocols.h"

namespace portmap {

namespace {

struct URIParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

URIParts splitURI(std::string_view s) {
  URIParts p;
  // The fragment is cut off first, since a "?" behind "#" belongs to it. The query goes next, so
  // that a ":" or "/" inside it is not taken for a scheme or a path.
  if (size_t h = s.find('#'); h != std::string_view::npos) {
    p.fragment = std::string(s.substr(h + 1));
    s = s.substr(0, h);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  // A scheme: a letter, then letters, digits, "+", "-", ".", then ":".
  if (size_t c = s.find(':');
      c != std::string_view::npos && c > 0 && std::isalpha(static_cast<unsigned char>(s[0]))) {
    bool scheme = true;
    for (size_t i = 1; i < c && scheme; ++i) {
      const char ch = s[i];
      scheme = std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
    }
    if (scheme && s.substr(0, c).find('/') == std::string_view::npos) {
      p.scheme = std::string(s.substr(0, c));
      s = s.substr(c + 1);
    }
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    // Query and fragment are already gone, so only a slash can end the authority. Without one, the
    // rest is all authority and the path stays empty.
    size_t end = s.find('/');
    p.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  p.path = std::string(s);
  return p;
}

// Moves segments from the input to the output, and a parent step takes the last one back. For
// "/b/c/../g" the output grows to "/b/c", shrinks to "/b" and ends as "/b/g".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Drops two of the three characters, so the slash that begins the next segment remains.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      if (size_t cut = out.rfind('/'); cut != std::string::npos) {
        out.resize(cut);
      } else {
        out.clear();
      }
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts behind a leading slash, so a segment moves together with its slash. At
      // least one character is taken each time, which lets the loop end.
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> resolveReference(std::string_view base_text, std::string_view ref_text) {
  const URIParts base = splitURI(base_text);
  if (!base.scheme) return base::Failf("{} is not an absolute URL", base_text);
  const URIParts ref = splitURI(ref_text);
  URIParts t;
  if (ref.scheme) {
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = removeDotSegments(ref.path);
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        // With no path in the reference, the base path is taken as it stands. Even an empty query
        // in the reference replaces the base's.
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.front() == '/') {
          t.path = removeDotSegments(ref.path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + ref.path;
          } else {
            size_t cut = base.path.rfind('/');
            // Keeps the base path up to its last slash: "/b/c/d;p" and "../g" merge to
            // "/b/c/../g", which becomes "/b/g".
            merged = (cut == std::string::npos ? std::string() : base.path.substr(0, cut + 1)) +
                     ref.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.query = ref.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The fragment comes from the reference alone; one in the base is not carried over.
  t.fragment = ref.fragment;

  // Both branches above have set the scheme, so it can be read without a check.
  std::string out = *t.scheme + ":";
  if (t.authority) out += "//" + *t.authority;
  out += t.path;
  if (t.query) out += "?" + *t.query;
  if (t.fragment) out += "#" + *t.fragment;
  return out;
}

}  // namespace portmap
