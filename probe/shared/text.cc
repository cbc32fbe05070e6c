// Unicode text helpers on ICU's character properties and break iterator.
#include "probe/shared/text.h"

#include <memory>

#include <fmt/format.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace probe {

// Cleans, converts, cuts, trims and quotes text, keeping no state between calls. UTF-8 is walked
// with U8_NEXT, which moves the index past one sequence and gives a negative value for an
// ill-formed one; that becomes U+FFFD. The cut to n characters first passes through validUtf8, and
// the trim goes through decodeUtf8 and encodeUtf8, so both return valid UTF-8. Quoting works on
// single bytes and checks no encoding.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // The index is already past the bad bytes here, so the loop always advances. The output can
    // outgrow the reserve: "a", FF, "b" is 3 bytes in and 5 out.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out += c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
  }
  return out;
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    // The buffer holds the longest encoding, so an error means a value UTF-8 cannot carry, such as
    // the surrogate U+D800.
    U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
  }
  return out;
}

std::string firstCharacters(std::string_view text, std::size_t n) {
  std::string valid = validUtf8(text);
  if (valid.size() <= n) return valid;  // n characters hold at least n bytes
  if (n == 0) return {};

  UErrorCode status = U_ZERO_ERROR;
  // The iterator reads the bytes of valid through this UText, so valid must stay unchanged until
  // the last boundary is found.
  std::unique_ptr<UText, decltype(&utext_close)> ut(
      utext_openUTF8(nullptr, valid.data(), static_cast<int64_t>(valid.size()), &status),
      &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
      ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status), &ubrk_close);
  // ICU calls do nothing once status holds a failure, so one test covers both opens. A failure
  // returns the whole cleaned text, uncut.
  if (U_FAILURE(status)) return valid;
  ubrk_setUText(it.get(), ut.get(), &status);
  if (U_FAILURE(status)) return valid;

  // With UTF-8 text the iterator's boundaries are byte offsets.
  int32_t end = ubrk_first(it.get());
  // For "e", U+0301, "x" (4 bytes) and n = 1, the first step gives 3, so the accent stays with its
  // letter.
  for (std::size_t k = 0; k < n; ++k) {
    const int32_t next = ubrk_next(it.get());
    if (next == UBRK_DONE) return valid;
    end = next;
  }
  valid.resize(static_cast<size_t>(end));
  return valid;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a byte such as C3 would be negative and pass the test for control
    // characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:02X}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool isControlOrFormat(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isLetterOrDigit(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }

// Works on code points because a space can take several bytes, as U+3000 does. When all is white
// space, begin meets end and the result is empty.
std::string trimWhiteSpace(std::string_view text) {
  std::u32string cps = decodeUtf8(text);
  size_t begin = 0;
  size_t end = cps.size();
  while (begin < end && isWhiteSpace(cps[begin])) ++begin;
  while (end > begin && isWhiteSpace(cps[end - 1])) --end;
  return encodeUtf8(std::u32string_view(cps).substr(begin, end - begin));
}

}  // namespace probe
