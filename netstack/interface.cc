// Interface: the netif, its packet queue and the application-side entry
// points.
#include "netstack/interface.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "netio/conn.h"
#include "netstack/conn.h"
#include "netstack/internal/conn_state.h"
#include "netstack/internal/core.h"
#include "netstack/listener.h"
#include "netstack/stack.h"
#include "netstack/udp.h"

namespace netstack {
namespace internal {
namespace {

// The netif's output: copy the packet for the device's reader, nothing else.
err_t Enqueue(struct netif* n, struct pbuf* p) {
  // Create passes the InterfaceState to netif_add as the netif's state, which is how this callback
  // finds its queue.
  auto* st = static_cast<InterfaceState*>(n->state);
  size_t size = p->tot_len;
  // Runs with the core lock held, so the order is core lock first, then out_mu. ReadPacket takes
  // out_mu alone and so never waits for lwIP.
  std::lock_guard<std::mutex> g(st->out_mu);
  if (st->out_closed) return ERR_IF;
  if (st->out.size() >= st->out_limit) {
    // Push back: TCP keeps the segment and sends it on its next output (an
    // acknowledgement, a write, or the 50 ms poll); UDP reports the error.
    st->out_pushed_back++;
    LINK_STATS_INC(link.drop);
    return ERR_MEM;
  }
  std::vector<uint8_t> buf;
  if (!st->spare.empty()) {
    buf = std::move(st->spare.back());
    st->spare.pop_back();
  }
  // A recycled buffer keeps its capacity, so refilling it seldom allocates. The copy flattens a
  // chained pbuf into one run of bytes, and p itself stays with lwIP.
  buf.resize(size);
  pbuf_copy_partial(p, buf.data(), u16_t(size), 0);
  bool was_empty = st->out.empty();
  st->out.push_back(std::move(buf));
  st->out_sent++;
  LINK_STATS_INC(link.xmit);
  // A single reader sleeps only on an empty queue, so the step from empty to one packet is the one
  // that must wake it.
  if (was_empty) st->out_ready.notify_one();
  return ERR_OK;
}

err_t Output4(struct netif* n, struct pbuf* p, const ip4_addr_t* /*next_hop*/) {
  return Enqueue(n, p);
}
err_t Output6(struct netif* n, struct pbuf* p, const ip6_addr_t* /*next_hop*/) {
  return Enqueue(n, p);
}

err_t InitNetif(struct netif* n) {
  auto* st = static_cast<InterfaceState*>(n->state);
  n->name[0] = 'o';
  n->name[1] = 'v';
  // The cast loses nothing, because Create refuses an MTU above 65535 before netif_add calls this.
  n->mtu = u16_t(st->mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
  n->mtu6 = u16_t(st->mtu);
#endif
  n->output = Output4;
  n->output_ip6 = Output6;
  n->flags = 0;
  return ERR_OK;
}

bool AddressTaken(const base::IPAddr& a) {
  struct netif* n;
  NETIF_FOREACH(n) {
    auto* st = static_cast<InterfaceState*>(n->state);
    // Netifs without a state are not ours and are skipped. The core lock must be held while the
    // list is walked.
    if (st != nullptr && st->address == a) return true;
  }
  return false;
}

}  // namespace
}  // namespace internal

using internal::CoreLock;
using internal::InterfaceState;

base::Result<std::shared_ptr<Interface>> Interface::Create(std::shared_ptr<Stack> stack,
                                                           const InterfaceConfig& cfg) {
  if (stack == nullptr) return base::Failf("netstack: no stack given for the interface");
  base::IPAddr addr = cfg.Address.Unmap();
  if (!addr.IsValid() || addr.IsUnspecified() || addr.IsMulticast()) {
    return base::Failf("netstack: {} is not an address for an interface", cfg.Address.String());
  }
  int min_mtu = addr.Is4() ? 576 : 1280;
  if (cfg.MTU < min_mtu || cfg.MTU > 65535) {
    return base::Failf("netstack: MTU {} is outside {}..65535", cfg.MTU, min_mtu);
  }
  auto st = std::make_shared<InterfaceState>();
  st->stack = stack;
  st->address = addr;
  st->mtu = cfg.MTU;
  // A configured queue of 0 becomes 1; with a limit of 0, Enqueue would refuse every packet.
  st->out_limit = std::max<size_t>(cfg.OutboundQueue, 1);

  // Held from the address check through netif_add, so two concurrent calls cannot both claim one
  // address.
  CoreLock lk;
  if (internal::AddressTaken(addr)) {
    return base::Failf("netstack: another interface already holds {}", addr.String());
  }
  struct netif* added = nullptr;
  if (addr.Is4()) {
    ip_addr_t a = internal::ToLwip(addr);
    ip4_addr_t mask, gw;
    // The all-ones mask puts no other address on the interface's own network.
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    added =
        netif_add(&st->netif, ip_2_ip4(&a), &mask, &gw, st.get(), internal::InitNetif, ip_input);
  } else {
    added =
        netif_add(&st->netif, nullptr, nullptr, nullptr, st.get(), internal::InitNetif, ip_input);
    if (added != nullptr) {
      ip_addr_t a = internal::ToLwip(addr);
      netif_ip6_addr_set(&st->netif, 0, ip_2_ip6(&a));
      // Marks the address usable at once, with no tentative phase of duplicate address detection;
      // until its state is valid, lwIP does not use it.
      netif_ip6_addr_set_state(&st->netif, 0, IP6_ADDR_PREFERRED);
    }
  }
  if (added == nullptr)
    return base::Failf("netstack: the stack refused the interface for {}", addr.String());
  st->added = true;
  netif_set_up(&st->netif);
  netif_set_link_up(&st->netif);
  // The first interface becomes the default route; later ones leave that choice alone.
  if (netif_default == nullptr) netif_set_default(&st->netif);
  return std::shared_ptr<Interface>(new Interface(std::move(stack), std::move(st)));
}

// The last two initializers read st_, not the moved-from st, so st_ must stay declared before
// address_ and mtu_.
Interface::Interface(std::shared_ptr<Stack> stack, std::shared_ptr<InterfaceState> st)
    : stack_(std::move(stack)), st_(std::move(st)), address_(st_->address), mtu_(st_->mtu) {}

Interface::~Interface() { (void)Close(); }

base::Status Interface::Close() {
  {
    // The core part ends before out_mu is taken below: the aborts can send resets through Enqueue,
    // which locks out_mu on this same thread.
    CoreLock lk;
    if (st_->closed) return base::Fail(netio::ErrClosed);
    st_->closed = true;
    for (internal::ConnState* c : st_->conns) {
      // A connection already closed or aborted keeps the error it has.
      if (c->closed || c->aborted) continue;
      c->aborted = true;
      c->err = netio::ErrClosed;
      // Detaching first clears the callbacks and the record's owner, so tcp_abort cannot call back
      // into c while it frees the pcb.
      if (struct tcp_pcb* p = c->Detach()) tcp_abort(p);
      c->WakeAll();
    }
    st_->conns.clear();
    // Iterates over a copy, so the loop stays valid even if Shut changes the set.
    auto listeners = st_->listeners;
    for (internal::ListenerState* l : listeners) l->Shut(netio::ErrClosed);
    if (st_->added) {
      netif_poll(&st_->netif);  // frees what waits in its loop queue
      netif_remove(&st_->netif);
      st_->added = false;
    }
  }
  std::lock_guard<std::mutex> g(st_->out_mu);
  st_->out_closed = true;
  // Waiting packets are discarded, so a woken ReadPacket finds the queue empty and fails at once
  // instead of draining it.
  st_->out.clear();
  st_->spare.clear();
  st_->out_ready.notify_all();
  return base::Ok();
}

base::Status Interface::DeliverPacket(const void* packet, size_t len) {
  if (len == 0 || len > 0xFFFF) return base::Failf("netstack: a packet of {} bytes", len);
  CoreLock lk;
  if (st_->closed) return base::Fail(netio::ErrClosed);
  // PBUF_RAM gives one contiguous buffer, which the single memcpy below relies on. The length
  // check above keeps the cast to 16 bits exact.
  struct pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(len), PBUF_RAM);
  if (p == nullptr) return base::Failf("netstack: out of memory for a packet");
  std::memcpy(p->payload, packet, len);
  st_->delivered++;
  LINK_STATS_INC(link.recv);
  // On ERR_OK the stack owns p; otherwise it is still ours to free. The caller gets Ok either way.
  if (st_->netif.input(p, &st_->netif) != ERR_OK) pbuf_free(p);
  return base::Ok();
}

base::Result<size_t> Interface::ReadPacket(void* buf, size_t len) {
  std::unique_lock<std::mutex> lk(st_->out_mu);
  for (;;) {
    st_->out_ready.wait(lk, [&] { return st_->out_closed || !st_->out.empty(); });
    // The wait ends on a packet or on closing, so an empty queue here means closed.
    if (st_->out.empty()) return base::Fail(netio::ErrClosed);
    std::vector<uint8_t> pkt = std::move(st_->out.front());
    st_->out.pop_front();
    size_t n = pkt.size();
    bool fits = n <= len;
    if (fits) std::memcpy(buf, pkt.data(), n);
    // The buffer goes back for Enqueue whether or not the packet fitted; the limit of 64 bounds
    // the memory kept idle. With len 500, a 1280-byte packet is counted as oversized and the loop
    // waits for the next one.
    if (st_->spare.size() < 64) st_->spare.push_back(std::move(pkt));
    if (fits) return n;
    st_->out_oversized++;
  }
}

PacketCounters Interface::Counters() const {
  PacketCounters c;
  {
    // The two locks are taken one after the other, so Delivered may be from a slightly earlier
    // moment than the rest.
    CoreLock lk;
    c.Delivered = st_->delivered;
  }
  std::lock_guard<std::mutex> g(st_->out_mu);
  c.Sent = st_->out_sent;
  c.PushedBack = st_->out_pushed_back;
  c.Oversized = st_->out_oversized;
  c.Queued = st_->out.size();
  return c;
}

base::Result<std::shared_ptr<OverlayConn>> Interface::Dial(const base::Context& ctx,
                                                           const base::AddrPort& to) {
  // DialTCP must be called without the core lock, so none is taken here.
  auto st = internal::DialTCP(st_, ctx, to);
  if (!st) return base::Fail(st.error());
  return std::make_shared<OverlayConn>(std::move(*st));
}

base::Result<std::shared_ptr<OverlayListener>> Interface::Listen(const base::AddrPort& local,
                                                                 int backlog) {
  auto st = internal::ListenTCP(st_, local, backlog);
  if (!st) return base::Fail(st.error());
  return std::make_shared<OverlayListener>(std::move(*st));
}

base::Result<std::unique_ptr<UDPConn>> Interface::DialUDP(const base::AddrPort& to_in) {
  base::AddrPort to(to_in.ip().Unmap(), to_in.port());
  if (!to.IsValid() || to.port() == 0)
    return base::Failf("{} is not an address and port", to.String());
  CoreLock lk;
  if (st_->closed) return base::Fail(netio::ErrClosed);
  if (to.ip().Is4() != st_->address.Is4()) {
    return base::Failf("network is unreachable from {}", st_->address.String());
  }
  struct udp_pcb* pcb = udp_new_ip_type(to.ip().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) return base::Failf("out of memory");
  // Ties the socket to this interface, so its packets do not leave through another one that
  // routing would prefer.
  udp_bind_netif(pcb, &st_->netif);
  ip_addr_t local = internal::ToLwip(st_->address);
  // Port 0 lets lwIP pick a free port, read back from the pcb below for the connection's local
  // address.
  if (err_t e = udp_bind(pcb, &local, 0); e != ERR_OK) {
    udp_remove(pcb);
    return base::Failf("bind: {}", internal::ErrText(e));
  }
  ip_addr_t remote = internal::ToLwip(to.ip());
  // Fixes the destination, and lwIP then passes this pcb only datagrams from that address and
  // port. On failure the pcb is still ours and must be removed.
  if (err_t e = udp_connect(pcb, &remote, to.port()); e != ERR_OK) {
    udp_remove(pcb);
    return base::Failf("connect: {}", internal::ErrText(e));
  }
  base::AddrPort from(st_->address, pcb->local_port);
  return std::make_unique<UDPConn>(st_, pcb, from, to);
}

}  // namespace netstack
