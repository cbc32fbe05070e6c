// Lists as text: strings.Join and Go's %v of a list of strings.
#include "base/text.h"

namespace base {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& parts) {
  return "[" + Join(parts, " ") + "]";
}

}  // namespace base
