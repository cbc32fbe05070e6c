// Private to base: errno as Go prints it, shared by the file and process
// helpers (files.cc, process.cc) for their error texts.
#pragma once

#include <string>

namespace base {

// The C library's text with a lower-case first letter ("no such file or
// directory").
std::string ErrnoText(int err);

}  // namespace base
