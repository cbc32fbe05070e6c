// Error texts of the kernel sockets.
#include "netio/errors.h"

#include <cctype>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "netio/kernel.h"

namespace netio {

int ErrnoOf(const base::Error& err) {
  const Errno* e = base::As<Errno>(err);
  return e ? e->value : 0;
}

namespace detail {

std::string ErrnoText(int err) {
  // strerrordesc_np gives an untranslated text, and null for an unknown number, which then reads
  // like "errno 9999".
  const char* desc = strerrordesc_np(err);
  std::string text = desc ? desc : fmt::format("errno {}", err);
  // The system's texts begin with a capital; ours are lower case throughout.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error SysError(std::string_view syscall, int err) {
  // The text is for people, the payload for ErrnoOf, so callers need not parse the message.
  return base::WithPayload(fmt::format("{}: {}", syscall, ErrnoText(err)), Errno{err});
}

base::Error OpError(std::string_view op, std::string_view network, std::string_view source,
                    std::string_view addr, const base::Error& cause) {
  std::string where;
  if (!source.empty()) {
    where = fmt::format(" {}->{}", source, addr);
  } else if (!addr.empty()) {
    where = fmt::format(" {}", addr);
  }
  // Wrapping keeps the cause reachable for base::Is and ErrnoOf. With both addresses empty, where
  // stays empty and the text reads "dial tcp: ...".
  return base::Wrapf(cause, "{} {}{}: {}", op, network, where, cause);
}

}  // namespace detail
}  // namespace netio
