// Go's %q quoting (strconv.Quote), and the time package's own quoting that
// the duration and RFC 3339 parsers use in their error texts.
#include "base/text.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "base/internal/quote.h"

namespace base {

Rune DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{0xFFFD, 1, false};
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return bad;
  }
  char32_t r = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < n; ++i) r = (r << 6) | (b(i) & 0x3F);
  return {r, n, true};
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space. ICU's u_isprint also admits other spaces, so ask for the
// general category instead.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendHexByte(std::string& out, uint8_t b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

}  // namespace

// The time package's own quoting, used in its error texts: every byte that
// is not printable ASCII becomes \xNN (unlike strconv.Quote).
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x80 || b < 0x20) {
      AppendHexByte(out, b);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune ru = DecodeRune(s);
    if (!ru.valid) {
      AppendHexByte(out, static_cast<uint8_t>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = ru.r;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, ru.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexByte(out, static_cast<uint8_t>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
          }
      }
    }
    s.remove_prefix(ru.width);
  }
  out += '"';
  return out;
}

}  // namespace base
