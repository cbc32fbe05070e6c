// UDPConn on lwIP's raw UDP API.
#include "netstack/udp.h"

#include <cstring>

#include <fmt/format.h>

#include "netio/conn.h"
#include "netstack/internal/conn_state.h"
#include "netstack/internal/core.h"

namespace netstack {

using internal::CoreLock;

// Sends datagrams through one lwIP control block, which this object holds until Close removes it.
// Write and Close take the core lock before they look at pcb_; a null pcb_ means closed, so the
// destructor may run Close again.
UDPConn::UDPConn(std::shared_ptr<internal::InterfaceState> iface, struct udp_pcb* pcb,
                 base::AddrPort local, base::AddrPort remote)
    : iface_(std::move(iface)), pcb_(pcb), local_(local), remote_(remote) {}

UDPConn::~UDPConn() { (void)Close(); }

base::Result<size_t> UDPConn::Write(const void* buf, size_t len) {
  // UDP's 16-bit length field counts the 8-byte header too, which leaves 65527 bytes.
  if (len > 0xFFFF - 8) return base::Failf("a datagram of {} bytes is too large", len);
  CoreLock lk;
  if (pcb_ == nullptr || iface_->closed) return base::Fail(netio::ErrClosed);
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(len), PBUF_RAM);
  if (p == nullptr) return base::Failf("out of memory");
  if (len > 0) std::memcpy(p->payload, buf, len);
  err_t e = udp_send(pcb_, p);
  // udp_send leaves the buffer with its caller, so it is freed on failure too.
  pbuf_free(p);
  if (e != ERR_OK) return base::Failf("{}", internal::ErrText(e));
  return len;
}

base::Status UDPConn::Close() {
  CoreLock lk;
  if (pcb_ == nullptr) return base::Fail(netio::ErrClosed);
  udp_remove(pcb_);
  pcb_ = nullptr;
  return base::Ok();
}

}  // namespace netstack
