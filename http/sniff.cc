// Content sniffing: the media type the server names for an answer whose
// handler named none, guessed from the body's first bytes.
#include "http/internal/sniff.h"

#include "http/header.h"

namespace http {

// The media type a body's first bytes suggest, for answers that name none.
std::string SniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) ++i;
  std::string_view s = d.substr(i);
  auto starts_ci = [&](std::string_view p) {
    return s.size() >= p.size() && EqualFold(s.substr(0, p.size()), p);
  };
  if (starts_ci("<!DOCTYPE HTML") || starts_ci("<html") || starts_ci("<head") ||
      starts_ci("<body") || starts_ci("<p") || starts_ci("<div") || starts_ci("<h1")) {
    return "text/html; charset=utf-8";
  }
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";
  if (d.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (d.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "image/gif";
  if (d.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  for (unsigned char c : d) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
