// Text helpers of the probe: counting and cutting by user-perceived
// characters (grapheme clusters, as a person sees them), the Unicode
// character classes the policy tests, and the quoted form of a text that the
// refusal sentences use. Unicode rules come from ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace probe {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// The code points of a UTF-8 text (an invalid sequence gives U+FFFD), and
// back.
std::u32string decodeUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view text);

// The first n user-perceived characters of a text (all of it when it has
// fewer); invalid UTF-8 is replaced first, so the result is always valid.
std::string firstCharacters(std::string_view text, std::size_t n);

// The quoted form of a text in refusal sentences: between double quotes, a
// backslash before each backslash, double quote and single quote; NUL, tab,
// line feed and carriage return as \0, \t, \n and \r; every other ASCII
// control character (DEL included) as \u{XX} with two upper-case hex digits.
// Every other byte is written unchanged.
std::string quoted(std::string_view text);

// The text without Unicode white space and line breaks at either end
// (invalid UTF-8 replaced first).
std::string trimWhiteSpace(std::string_view text);

// Unicode white space or a line break (the White_Space property).
bool isWhiteSpace(char32_t c);
// A control or format character (general category Cc or Cf).
bool isControlOrFormat(char32_t c);
// A letter or decimal digit of any script.
bool isLetterOrDigit(char32_t c);

}  // namespace probe
