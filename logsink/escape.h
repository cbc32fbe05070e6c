// The escaping every log line gets before it reaches the sink.
//
// Log messages carry text from the far side (an error a server answered, a
// header, a device name from a document). Written raw, a line break in such
// text would start a second line that looks like the daemon's own, and a
// terminal escape would rewrite what an operator sees. EscapeLogText makes
// such text safe for one line: valid UTF-8 stays as it is, so names and
// messages in any script read normally, and only what can break or disguise
// a line is spelled out.
#pragma once

#include <string>
#include <string_view>

namespace logsink {

// s with \n, \r and \t written as those two characters, every other C0
// control and DEL as \xNN (lower-case hex, "\x1b", "\x7f"), the C1 controls
// U+0080-U+009F as \u00NN, and each byte outside a valid UTF-8 sequence as
// \xNN. Everything else, backslashes included, is copied byte for byte.
std::string EscapeLogText(std::string_view s);

}  // namespace logsink
