// Private to http: the media type of an answer that names none, guessed from
// its first bytes (sniff.cc).
#pragma once

#include <string>
#include <string_view>

namespace http {

// The media type a body's first bytes suggest, for answers that name none.
std::string SniffContentType(std::string_view data);

}  // namespace http
