// Private to base: the time package's own quoting, shared by the duration
// and RFC 3339 parsers (duration.cc, rfc3339.cc) for their error texts.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Every byte that is not printable ASCII becomes \xNN (unlike Quote, which
// keeps printable runes).
std::string TimeQuote(std::string_view s);

}  // namespace base
