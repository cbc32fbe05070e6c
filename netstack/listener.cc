// OverlayListener on lwIP's raw TCP API: listen, the accept callback and
// its queue.
#include "netstack/listener.h"

#include <fmt/format.h>

#include "netstack/conn.h"
#include "netstack/internal/conn_state.h"
#include "netstack/internal/core.h"

namespace netstack {
namespace internal {
namespace {

// Turns lwIP's accept callback into a blocking Accept. ListenTCP makes the listening pcb and gives
// lwIP a bare pointer to the ListenerState; OnAccept wraps a new pcb in a ConnState and queues it;
// Accept waits on ready and takes from the front. Shut undoes this for Close and the destructor.
// The queue, the closed flag and the interface's sets are shared under the core lock, which
// OnAccept and Shut expect to be held already.
err_t OnAccept(void* arg, struct tcp_pcb* pcb, err_t err) {
  auto* ls = static_cast<ListenerState*>(arg);
  if (ls == nullptr || err != ERR_OK || pcb == nullptr) return ERR_VAL;
  if (ls->closed || ls->pending.size() >= ls->backlog) {
    tcp_abort(pcb);
    // tcp_abort has freed the pcb, and ERR_ABRT is what tells lwIP not to touch it again.
    return ERR_ABRT;
  }
  auto st = std::make_shared<ConnState>();
  st->iface = ls->iface;
  st->local = base::AddrPort(FromLwip(pcb->local_ip), pcb->local_port);
  st->remote = base::AddrPort(FromLwip(pcb->remote_ip), pcb->remote_port);
  st->connected = true;
  Attach(st.get(), pcb);
  ApplyReceiveCap(st.get());
  // Has to come before the move below, which leaves st null.
  ls->iface->conns.insert(st.get());
  ls->pending.push_back(std::move(st));
  ls->ready.notify_one();
  return ERR_OK;
}

}  // namespace

// Only the first call has an effect, so its reason is the one Accept reports. It erases this
// listener from the interface's set, so a caller walking that set must not reuse its iterator
// afterwards.
void ListenerState::Shut(const base::Error& why) {
  if (closed) return;
  closed = true;
  err = why;
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_accept(pcb, nullptr);
    tcp_close(pcb);  // a listening pcb is freed at once
    pcb = nullptr;
  }
  for (auto& st : pending) {
    st->closed = true;
    if (struct tcp_pcb* p = st->Detach()) tcp_abort(p);
    st->DropReceived();
    iface->conns.erase(st.get());
  }
  pending.clear();
  iface->listeners.erase(this);
  ready.notify_all();
}

base::Result<std::shared_ptr<ListenerState>> ListenTCP(const std::shared_ptr<InterfaceState>& iface,
                                                       const base::AddrPort& local_in,
                                                       int backlog) {
  base::IPAddr ip = local_in.ip().Unmap();
  std::string what = fmt::format("listen tcp {}:{}", iface->address.String(), local_in.port());
  if (ip.IsValid() && !ip.IsUnspecified() && ip != iface->address) {
    return base::Failf("listen tcp {}: the address is not this interface's ({})", local_in.String(),
                       iface->address.String());
  }
  if (backlog < 1) backlog = 1;
  // lwIP takes the backlog as a u8_t, in which 300 would wrap to 44.
  if (backlog > 255) backlog = 255;

  auto ls = std::make_shared<ListenerState>();
  ls->iface = iface;
  ls->backlog = size_t(backlog);

  CoreLock lk;
  if (iface->closed) return base::Fail(base::Wrap(netio::ErrClosed, what));
  struct tcp_pcb* pcb = tcp_new_ip_type(iface->address.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) return base::Failf("{}: out of memory", what);
  tcp_bind_netif(pcb, &iface->netif);
  ip_addr_t addr = ToLwip(iface->address);
  if (err_t e = tcp_bind(pcb, &addr, local_in.port()); e != ERR_OK) {
    tcp_close(pcb);
    return base::Failf("{}: {}", what, ErrText(e));
  }
  err_t e = ERR_OK;
  // On success lwIP has freed pcb and returned a smaller listening one in its place; on failure
  // pcb is still ours to close.
  struct tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, u8_t(backlog), &e);
  if (lpcb == nullptr) {
    tcp_close(pcb);
    return base::Failf("{}: {}", what, ErrText(e));
  }
  ls->pcb = lpcb;
  // The port is read back from lwIP, which picks one itself when port 0 was asked for.
  ls->local = base::AddrPort(iface->address, lpcb->local_port);
  tcp_arg(lpcb, ls.get());
  tcp_accept(lpcb, OnAccept);
  iface->listeners.insert(ls.get());
  return ls;
}

}  // namespace internal

using internal::CoreLock;

OverlayListener::OverlayListener(std::shared_ptr<internal::ListenerState> st)
    : st_(std::move(st)) {}

OverlayListener::~OverlayListener() {
  CoreLock lk;
  st_->Shut(netio::ErrClosed);
}

base::Result<std::shared_ptr<netio::Conn>> OverlayListener::Accept() {
  CoreLock lk;
  lk.Wait(st_->ready, netio::kNoDeadline, [&] { return st_->closed || !st_->pending.empty(); });
  if (st_->closed) return base::Fail(st_->err ? st_->err : netio::ErrClosed);
  auto st = std::move(st_->pending.front());
  st_->pending.pop_front();
  return std::shared_ptr<netio::Conn>(std::make_shared<OverlayConn>(std::move(st)));
}

base::Status OverlayListener::Close() {
  CoreLock lk;
  if (st_->closed) return base::Fail(netio::ErrClosed);
  st_->Shut(netio::ErrClosed);
  return base::Ok();
}

// Takes no lock: ListenTCP sets local before it hands the state out, and nothing here changes it
// later.
netio::Addr OverlayListener::LocalAddr() const { return {"tcp", st_->local.String()}; }
const base::AddrPort& OverlayListener::LocalAddrPort() const { return st_->local; }

}  // namespace netstack
