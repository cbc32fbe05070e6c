// One-line escaping of log text.
#include "logsink/escape.h"

#include <cstdint>

#include "base/text.h"

namespace logsink {

namespace {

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
    // Unsigned matters here: with a signed char, 0xC3 would compare below 0x20 and be taken for a
    // control.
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
    const base::Rune ru = base::DecodeRune(s.substr(i));
    // Only the one bad byte is consumed, so decoding resumes right behind it: \xC3 followed by (
    // gives \xc3 and then a plain (.
    if (!ru.valid) {
      AppendHexByte(out, b);
      ++i;
      continue;
    }
    if (ru.r >= 0x80 && ru.r <= 0x9F) {
      // U+0080-U+009F: NEL and the 8-bit terminal controls (CSI, OSC).
      out += "\\u00";
      out += kHex[ru.r >> 4];
      out += kHex[ru.r & 0xF];
    } else {
      out.append(s.substr(i, ru.width));
    }
    i += ru.width;
  }
  return out;
}

}  // namespace logsink
