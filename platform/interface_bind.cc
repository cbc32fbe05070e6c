// Interface binding on Linux.
#include "platform/interface_bind.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "netio/kernel.h"

namespace platform {
namespace {

base::Error SetsockoptError(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::WithPayload(fmt::format("setsockopt: {}", text), netio::Errno{err});
}

}  // namespace

base::Status BindToInterface(int fd, int family, int index) {
  char name[IF_NAMESIZE] = {};
  if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return base::Fail(SetsockoptError(ENODEV));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) == 0) {
    return base::Ok();
  }
  int err = errno;
  if (err != EPERM && err != EACCES) return base::Fail(SetsockoptError(err));

  // Without the right to bind to the device: choose the interface for
  // outgoing unicast instead. The IPv4 option takes the index in network
  // byte order, the IPv6 one in host order.
  int rc;
  if (family == AF_INET6) {
    int v = index;
    rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &v, sizeof v);
  } else {
    uint32_t v = htonl(static_cast<uint32_t>(index));
    rc = ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &v, sizeof v);
  }
  if (rc != 0) return base::Fail(SetsockoptError(errno));
  return base::Ok();
}

}  // namespace platform
