// One-line escaping of log text, with a small UTF-8 reader of its own.
#include "logsink/escape.h"

#include <cstdint>

namespace logsink {

namespace {

// The length of the valid UTF-8 sequence at the start of s (1 to 4), or 0
// when s does not start with one: a stray continuation byte, a cut or
// overlong sequence, a surrogate or a code point past U+10FFFF.
size_t ValidSequence(std::string_view s) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (at(i) & 0xC0) == 0x80; };
  const uint8_t b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (b == 0xED && at(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (b == 0xF4 && at(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, uint8_t b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

std::string EscapeLogText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x20 || b == 0x7F) {
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendHexByte(out, b);
      }
      ++i;
      continue;
    }
    const size_t n = ValidSequence(s.substr(i));
    if (n == 0) {
      AppendHexByte(out, b);
      ++i;
      continue;
    }
    if (n == 2 && b == 0xC2 && static_cast<uint8_t>(s[i + 1]) < 0xA0) {
      // U+0080-U+009F: NEL and the 8-bit terminal controls (CSI, OSC).
      out += "\\u00";
      const auto c = static_cast<uint8_t>(s[i + 1]);
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace logsink
