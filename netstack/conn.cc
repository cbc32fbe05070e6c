// OverlayConn on lwIP's raw TCP API: the callbacks that fill a connection's
// state, the blocking calls that wait on it, and the dial.
#include "netstack/conn.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "netstack/internal/conn_state.h"
#include "netstack/internal/core.h"
#include "netstack/internal/pcb_record.h"

namespace netstack {
namespace internal {
namespace {

// Turns lwIP's event callbacks into blocking reads, writes and dials. The callbacks record
// received buffers, end of stream, errors and send progress in a ConnState and notify its two
// condition variables, while the calls wait on those under the core lock and then act on the pcb.
// That lock guards both the state and the pcb, and a wait gives it up so that callbacks can run.
// The pcb can vanish during any wait, so st->pcb is tested again afterwards. Attach ties state and
// pcb together, and Detach cuts the tie before a pcb is closed or aborted.
base::SteadyTime SteadyNow() { return std::chrono::steady_clock::now(); }

// A default-constructed time means no deadline, so it never counts as passed.
bool Passed(base::SteadyTime deadline) {
  return deadline != base::SteadyTime{} && SteadyNow() >= deadline;
}

// lwIP's tcp_recved and tcp_write take 16-bit lengths.
constexpr size_t kChunk = 0xFFFF;

// Tells lwIP that n bytes were consumed, which reopens the receive window. 150000 bytes go as
// 65535, 65535 and 18930.
void Recved(struct tcp_pcb* pcb, size_t n) {
  while (n > 0) {
    size_t c = std::min(n, kChunk);
    tcp_recved(pcb, u16_t(c));
    n -= c;
  }
}

// Bytes the connection holds in lwIP's send queue (unsent and unacked).
// (tcp_sndbuf clamps to 16 bits; the field itself does not.)
size_t Queued(const struct tcp_pcb* pcb) { return TCP_SND_BUF - pcb->snd_buf; }

// How many bytes a writer may hand lwIP now.
size_t WriteRoom(const ConnState* st) {
  const struct tcp_pcb* pcb = st->pcb;
  if (tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN - 4) return 0;
  size_t queued = Queued(pcb);
  size_t room = st->send_cap > queued ? st->send_cap - queued : 0;
  return std::min<size_t>(room, pcb->snd_buf);
}

// A writer waits until this much room (or all it still has) is free, so it
// is not woken for every acknowledgement.
size_t WriteLowWater(const ConnState* st) { return std::min<size_t>(st->send_cap / 4, 64 * 1024); }

// Returning ERR_OK takes ownership of p, which TakeReceived or DropReceived later frees.
// tcp_recved is not called here: the window reopens only when Read consumes the bytes, so a slow
// reader slows the peer down. A null p is the peer's FIN.
err_t OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
  auto* st = static_cast<ConnState*>(arg);
  if (st == nullptr) return tcp_recv_null(nullptr, pcb, p, err);
  if (p == nullptr) {
    st->eof = true;
  } else {
    st->rx.push_back(p);
    st->rx_bytes += p->tot_len;
  }
  if (st->readers_waiting > 0) st->readable.notify_all();
  return ERR_OK;
}

err_t OnSent(void* arg, struct tcp_pcb* pcb, u16_t /*len*/) {
  auto* st = static_cast<ConnState*>(arg);
  if (st == nullptr) return ERR_OK;
  // Acknowledged progress restarts the user time-out.
  if (st->outstanding_since) st->outstanding_since = SteadyNow();
  if (st->writers_waiting > 0 && WriteRoom(st) >= WriteLowWater(st)) st->writable.notify_all();
  (void)pcb;
  return ERR_OK;
}

void OnErr(void* arg, err_t err) {
  // The pcb is gone or about to be freed; its record's destroy callback
  // clears st->pcb.
  auto* st = static_cast<ConnState*>(arg);
  if (st == nullptr) return;
  // The first error stays; a later one only wakes the waiters again.
  if (!st->err) {
    switch (err) {
      case ERR_RST:
        // A reset before the handshake completed means that nobody accepted the connection, hence
        // refused instead of reset.
        st->err = st->connected ? ErrConnectionReset : ErrConnectionRefused;
        break;
      case ERR_CLSD:
        st->eof = true;  // both directions ended cleanly
        break;
      default:  // lwIP gave up: retransmissions, keepalive, SYN retries
        st->err = ErrConnectionTimedOut;
        break;
    }
  }
  st->WakeAll();
}

err_t OnConnected(void* arg, struct tcp_pcb* /*pcb*/, err_t /*err*/) {
  auto* st = static_cast<ConnState*>(arg);
  if (st == nullptr) return ERR_OK;
  st->connected = true;
  // Attach only recorded the cap; the pcb's windows are lowered here, once the connection is
  // established.
  ApplyReceiveCap(st);
  st->writable.notify_all();
  return ERR_OK;
}

// Ends the connection from inside the poll callback.
err_t AbortFromPoll(ConnState* st) {
  st->err = ErrConnectionTimedOut;
  struct tcp_pcb* pcb = st->Detach();
  tcp_abort(pcb);
  st->WakeAll();
  return ERR_ABRT;
}

// Every slow-timer tick (50 ms): bound the retransmission timeout, keep the
// user time-out, and keep the keepalive going in the states where lwIP's
// own keepalive does not run.
err_t OnPoll(void* arg, struct tcp_pcb* pcb) {
  auto* st = static_cast<ConnState*>(arg);
  if (st == nullptr) return ERR_OK;

  base::Duration max_rto = Settings().max_rto;
  if (max_rto > base::Duration::zero()) {
    // rto counts slow ticks in a signed 16-bit field, so the limit is clamped before the cast. A
    // max_rto of 1 s is 20 ticks of 50 ms.
    auto ticks = max_rto / kSlowTick;
    if (ticks > 0x7FFF) ticks = 0x7FFF;
    if (pcb->rto > ticks) pcb->rto = s16_t(ticks);
  }

  // outstanding_since is set while data is unsent or unacknowledged. OnSent moves it forward on
  // each acknowledgement, so user_timeout measures time without progress, not the age of the
  // oldest byte.
  if (pcb->unacked == nullptr && pcb->unsent == nullptr) {
    st->outstanding_since.reset();
  } else if (!st->outstanding_since) {
    st->outstanding_since = SteadyNow();
  } else if (st->user_timeout > base::Duration::zero() &&
             SteadyNow() - *st->outstanding_since >= st->user_timeout) {
    return AbortFromPoll(st);
  }

  if (st->keepalive && ip_get_option(pcb, SOF_KEEPALIVE) &&
      (pcb->state == FIN_WAIT_1 || pcb->state == FIN_WAIT_2 || pcb->state == CLOSING ||
       pcb->state == LAST_ACK)) {
    // Ticks since the pcb last heard from the peer, while the keepalive settings are in
    // milliseconds. With keep_idle 10000, keep_intvl 1000, keep_cnt 3 and 50 ms ticks, probes go
    // out once idle exceeds 200, 220 and 240 ticks, and the connection is aborted beyond 260.
    u32_t idle = tcp_ticks - pcb->tmr;
    if (idle > (pcb->keep_idle + pcb->keep_cnt * pcb->keep_intvl) / TCP_SLOW_INTERVAL) {
      return AbortFromPoll(st);
    }
    if (idle > (pcb->keep_idle + pcb->keep_cnt_sent * pcb->keep_intvl) / TCP_SLOW_INTERVAL) {
      if (tcp_keepalive(pcb) == ERR_OK) pcb->keep_cnt_sent++;
    }
  }
  return ERR_OK;
}

// Copies up to len received bytes out, freeing what is consumed.
size_t TakeReceived(ConnState* st, uint8_t* buf, size_t len) {
  size_t n = 0;
  while (n < len && !st->rx.empty()) {
    struct pbuf* p = st->rx.front();
    size_t left = p->tot_len - st->rx_off;
    size_t c = std::min(left, len - n);
    // The 16-bit casts lose nothing: both values are bounded by tot_len, itself a 16-bit field.
    pbuf_copy_partial(p, buf + n, u16_t(c), u16_t(st->rx_off));
    n += c;
    st->rx_off += c;
    if (st->rx_off == p->tot_len) {
      st->rx.pop_front();
      st->rx_off = 0;
      pbuf_free(p);
    }
  }
  st->rx_bytes -= n;
  return n;
}

std::string Endpoints(const ConnState* st) {
  return fmt::format("{}->{}", st->local.String(), st->remote.String());
}

}  // namespace

// The last reference may go with the core lock held or not, so it is taken only when needed. Both
// lwIP calls and the pbuf frees below need it.
ConnState::~ConnState() {
  bool need_lock = !CoreHeld();
  std::optional<CoreLock> lk;
  if (need_lock) lk.emplace();
  if (pcb != nullptr) tcp_abort(Detach());
  DropReceived();
}

// Clears every callback and the record's owner, so nothing lwIP does with the pcb later can reach
// this state. The caller then owns the pcb and must close or abort it. Returns null when there is
// none.
struct tcp_pcb* ConnState::Detach() {
  struct tcp_pcb* p = pcb;
  if (p == nullptr) return nullptr;
  tcp_arg(p, nullptr);
  tcp_recv(p, nullptr);
  tcp_sent(p, nullptr);
  tcp_err(p, nullptr);
  tcp_poll(p, nullptr, 0);
  if (PcbRecord* r = FindRecord(p)) r->owner = nullptr;
  pcb = nullptr;
  return p;
}

void ConnState::WakeAll() {
  readable.notify_all();
  writable.notify_all();
}

void ConnState::DropReceived() {
  for (struct pbuf* p : rx) pbuf_free(p);
  rx.clear();
  rx_off = 0;
  rx_bytes = 0;
}

// Unlike Detach, this leaves the pcb alone, as it is already ending. It sets neither err nor eof:
// a waiting Read then returns 0 and a waiting Write a connection reset.
void PcbGone(ConnState* st) {
  st->pcb = nullptr;
  st->WakeAll();
}

// st is stored as a raw pointer in the pcb and its record, so it must stay alive until Detach or
// PcbGone. A poll interval of 1 runs OnPoll on every slow tick.
void Attach(ConnState* st, struct tcp_pcb* pcb) {
  st->pcb = pcb;
  st->rcv_cap = ReceiveWindow();
  st->send_cap = SendBuffer();
  RecordOf(pcb)->owner = st;
  tcp_arg(pcb, st);
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  tcp_poll(pcb, OnPoll, 1);
  tcp_nagle_disable(pcb);
}

// Only ever lowers the windows. With rcv_cap 65536, a window of 262144 becomes 65536 and one of
// 30000 stays.
void ApplyReceiveCap(ConnState* st) {
  struct tcp_pcb* pcb = st->pcb;
  if (pcb == nullptr) return;
  if (pcb->rcv_wnd > st->rcv_cap) pcb->rcv_wnd = tcpwnd_size_t(st->rcv_cap);
  if (pcb->rcv_ann_wnd > st->rcv_cap) pcb->rcv_ann_wnd = tcpwnd_size_t(st->rcv_cap);
}

base::Result<std::shared_ptr<ConnState>> DialTCP(const std::shared_ptr<InterfaceState>& iface,
                                                 const base::Context& ctx,
                                                 const base::AddrPort& to_in) {
  // An IPv4 address in mapped IPv6 form is dialled as plain IPv4, so the family check against the
  // interface works on the real family.
  base::AddrPort to(to_in.ip().Unmap(), to_in.port());
  std::string what = fmt::format("connect tcp {}", to.String());
  if (!to.IsValid() || to.port() == 0) {
    return base::Failf("{}: not an address and port to dial", what);
  }
  if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err(), what));

  auto st = std::make_shared<ConnState>();
  st->iface = iface;
  st->remote = to;
  // Registered before the core lock is taken: the callback takes it.
  base::Context::Registration reg = ctx.OnDone([st] {
    CoreLock lk;
    st->dial_canceled = true;
    st->writable.notify_all();
  });

  // Declared after reg, so it is released before reg is destroyed on every return. The cancel
  // callback needs this lock and could not finish while it is held.
  CoreLock lk;
  if (iface->closed) return base::Fail(base::Wrap(netio::ErrClosed, what));
  if (to.ip().Is4() != iface->address.Is4()) {
    return base::Failf("{}: network is unreachable from {}", what, iface->address.String());
  }
  struct tcp_pcb* pcb = tcp_new_ip_type(to.ip().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) return base::Failf("{}: out of memory", what);
  tcp_bind_netif(pcb, &iface->netif);
  ip_addr_t local = ToLwip(iface->address);
  // Port 0 lets lwIP choose a local port, which is then read from the pcb. Nothing is attached
  // yet, so a failure only has to abort the pcb.
  if (err_t e = tcp_bind(pcb, &local, 0); e != ERR_OK) {
    tcp_abort(pcb);
    return base::Failf("{}: bind: {}", what, ErrText(e));
  }
  st->local = base::AddrPort(iface->address, pcb->local_port);
  Attach(st.get(), pcb);
  iface->conns.insert(st.get());
  // Undoes Attach and the insert into conns, which holds a raw pointer. The pcb may already be
  // gone, in which case only the entry is removed.
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<ConnState>> {
    if (st->pcb != nullptr) tcp_abort(st->Detach());
    iface->conns.erase(st.get());
    return base::Fail(std::move(e));
  };

  ip_addr_t remote = ToLwip(to.ip());
  if (err_t e = tcp_connect(pcb, &remote, to.port(), OnConnected); e != ERR_OK) {
    return fail(base::Errorf("{}: {}", what, ErrText(e)));
  }
  // No deadline is needed: the end of ctx arrives through dial_canceled. The wait gives up the
  // core lock, which lets OnConnected, OnErr and the cancel callback run.
  lk.Wait(st->writable, netio::kNoDeadline, [&] {
    return st->connected || st->err || st->eof || st->dial_canceled || st->closed ||
           st->pcb == nullptr;
  });
  // Tested first, so a connection that completed just as ctx ended is still returned.
  if (st->connected) return st;
  if (st->err) return fail(base::Wrap(st->err, what));
  if (st->closed) return fail(base::Wrap(netio::ErrClosed, what));
  if (st->dial_canceled) return fail(base::Wrap(ctx.Err(), what));
  return fail(base::Errorf("{}: {}", what, ErrText(ERR_CLSD)));
}

}  // namespace internal

using internal::ConnState;
using internal::CoreLock;

OverlayConn::OverlayConn(std::shared_ptr<ConnState> st) : st_(std::move(st)) {}

// Closing twice is harmless here: the second call only returns ErrClosed, which is dropped.
OverlayConn::~OverlayConn() { (void)Close(); }

// Blocks until there is data, an end or an error, and may return fewer than len bytes. For a
// non-zero len, 0 means the end of the stream.
base::Result<size_t> OverlayConn::Read(void* buf, size_t len) {
  if (len == 0) return size_t{0};
  ConnState* st = st_.get();
  CoreLock lk;
  // OnRecv notifies only while this count is above zero, so it must be raised before the wait.
  st->readers_waiting++;
  bool ready = lk.Wait(st->readable, st->read_deadline, [&] {
    return st->closed || st->aborted || st->rx_bytes > 0 || st->eof || st->err ||
           st->pcb == nullptr || internal::Passed(st->read_deadline);
  });
  st->readers_waiting--;
  if (st->closed) return base::Fail(netio::ErrClosed);
  if (st->aborted) return base::Fail(st->err);
  // Buffered data comes before eof, err and the deadline, so bytes that arrived ahead of a FIN or
  // a reset are still delivered.
  if (st->rx_bytes > 0) {
    size_t n = internal::TakeReceived(st, static_cast<uint8_t*>(buf), len);
    if (st->pcb != nullptr) internal::Recved(st->pcb, n);
    return n;
  }
  if (st->eof) return size_t{0};
  if (st->err) return base::Fail(base::Wrap(st->err, "read tcp " + internal::Endpoints(st)));
  if (!ready || internal::Passed(st->read_deadline)) return base::Fail(netio::ErrTimeout);
  return size_t{0};  // the pcb ended without a FIN seen (closed by the stack)
}

// Returns once all of buf is queued in lwIP, which does not mean the peer has acknowledged it.
// Each round checks for failure, finds the room and queues one chunk.
base::Result<size_t> OverlayConn::Write(const void* buf, size_t len) {
  ConnState* st = st_.get();
  // Keeps the bytes of two writers from mixing: the core lock alone would not, as the waits below
  // release it. It is taken first, so a writer queuing here does not hold up the stack.
  std::lock_guard<std::mutex> one_writer(st->write_mu);
  const auto* data = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  CoreLock lk;
  auto failure = [&]() -> base::Error {
    if (st->closed) return netio::ErrClosed;
    if (st->aborted) return st->err;
    if (st->write_shut) return base::Wrap(netio::ErrClosed, "write after CloseWrite");
    if (st->err) return base::Wrap(st->err, "write tcp " + internal::Endpoints(st));
    if (st->pcb == nullptr) {
      return base::Wrap(ErrConnectionReset, "write tcp " + internal::Endpoints(st));
    }
    return base::Error();
  };
  while (done < len) {
    if (base::Error e = failure()) return base::Fail(e);
    if (internal::Passed(st->write_deadline)) return base::Fail(netio::ErrTimeout);
    size_t room = internal::WriteRoom(st);
    if (room == 0) {
      // Sends what is queued before sleeping, since only acknowledgements free room.
      tcp_output(st->pcb);
      size_t want = std::min(len - done, internal::WriteLowWater(st));
      st->writers_waiting++;
      lk.Wait(st->writable, st->write_deadline, [&] {
        return st->closed || st->aborted || st->write_shut || st->err || st->pcb == nullptr ||
               internal::WriteRoom(st) >= std::max<size_t>(want, 1) ||
               internal::Passed(st->write_deadline);
      });
      st->writers_waiting--;
      continue;
    }
    size_t n = std::min({len - done, room, internal::kChunk});
    // lwIP copies the data, so the caller may reuse buf after Write returns. The MORE flag leaves
    // out PSH until the last chunk of this call.
    u8_t flags = TCP_WRITE_FLAG_COPY;
    if (done + n < len) flags |= TCP_WRITE_FLAG_MORE;
    err_t e = tcp_write(st->pcb, data + done, u16_t(n), flags);
    if (e == ERR_MEM) {
      // The segment queue is full: wait for acknowledgements.
      tcp_output(st->pcb);
      st->writers_waiting++;
      lk.Wait(st->writable, st->write_deadline, [&] {
        return st->closed || st->aborted || st->err || st->pcb == nullptr ||
               internal::Passed(st->write_deadline) ||
               tcp_sndqueuelen(st->pcb) < TCP_SND_QUEUELEN / 2;
      });
      st->writers_waiting--;
      continue;
    }
    if (e != ERR_OK) {
      return base::Failf("write tcp {}: {}", internal::Endpoints(st), internal::ErrText(e));
    }
    if (!st->outstanding_since) st->outstanding_since = internal::SteadyNow();
    done += n;
    tcp_output(st->pcb);
  }
  return done;
}

// Local state is torn down at once, while lwIP finishes a clean close by itself on the detached
// pcb. Readers and writers still waiting wake up and return ErrClosed.
base::Status OverlayConn::Close() {
  ConnState* st = st_.get();
  CoreLock lk;
  if (st->closed) return base::Fail(netio::ErrClosed);
  st->closed = true;
  if (struct tcp_pcb* pcb = st->Detach()) {
    if (st->rx_bytes > 0) {
      // Data left unread: tell the peer with a reset, as a kernel does.
      tcp_abort(pcb);
    } else {
      // lwIP resets a connection whose window is not fully open on close;
      // the window is ours to cap, so open it: nothing was left unread.
      pcb->rcv_wnd = TCP_WND_MAX(pcb);
      // The pcb is detached, so nobody could retry a failed close; aborting it makes sure it is
      // freed.
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    }
  }
  st->DropReceived();
  st->iface->conns.erase(st);
  st->WakeAll();
  return base::Ok();
}

// Ends only the sending side, so Read goes on working. Calling it again succeeds without doing
// anything.
base::Status OverlayConn::CloseWrite() {
  ConnState* st = st_.get();
  CoreLock lk;
  if (st->closed) return base::Fail(netio::ErrClosed);
  if (st->aborted) return base::Fail(st->err);
  if (st->write_shut) return base::Ok();
  if (st->pcb == nullptr) {
    if (st->err) return base::Fail(base::Wrap(st->err, "close write " + internal::Endpoints(st)));
    return base::Ok();  // both directions already ended
  }
  if (err_t e = tcp_shutdown(st->pcb, 0, 1); e != ERR_OK) {
    return base::Failf("close write {}: {}", internal::Endpoints(st), internal::ErrText(e));
  }
  st->write_shut = true;
  if (st->pcb != nullptr) tcp_output(st->pcb);
  // Wakes a Write that is waiting for room, which then fails with "write after CloseWrite".
  st->writable.notify_all();
  return base::Ok();
}

// Resets the connection and makes later reads and writes fail with why. closed stays false, so the
// owner's Close still succeeds and removes the conns entry.
void OverlayConn::Abort(const base::Error& why) {
  ConnState* st = st_.get();
  CoreLock lk;
  if (st->closed || st->aborted) return;
  st->aborted = true;
  // err must be set whenever aborted is, because Read, Write and CloseWrite return it as their
  // error.
  st->err = why ? why : netio::ErrClosed;
  if (struct tcp_pcb* pcb = st->Detach()) tcp_abort(pcb);
  st->DropReceived();
  st->WakeAll();
}

netio::Addr OverlayConn::LocalAddr() const { return {"tcp", st_->local.String()}; }
netio::Addr OverlayConn::RemoteAddr() const { return {"tcp", st_->remote.String()}; }
const base::AddrPort& OverlayConn::LocalAddrPort() const { return st_->local; }
const base::AddrPort& OverlayConn::RemoteAddrPort() const { return st_->remote; }

base::Status OverlayConn::SetDeadline(base::SteadyTime t) {
  CoreLock lk;
  if (st_->closed) return base::Fail(netio::ErrClosed);
  st_->read_deadline = t;
  st_->write_deadline = t;
  // A waiting call tests its deadline again when woken, so setting a time in the past ends it with
  // ErrTimeout.
  st_->WakeAll();
  return base::Ok();
}

base::Status OverlayConn::SetReadDeadline(base::SteadyTime t) {
  CoreLock lk;
  if (st_->closed) return base::Fail(netio::ErrClosed);
  st_->read_deadline = t;
  st_->readable.notify_all();
  return base::Ok();
}

base::Status OverlayConn::SetWriteDeadline(base::SteadyTime t) {
  CoreLock lk;
  if (st_->closed) return base::Fail(netio::ErrClosed);
  st_->write_deadline = t;
  st_->writable.notify_all();
  return base::Ok();
}

namespace {

inline const base::Error ErrNoEndpoint = base::NewSentinel("the connection has no stack endpoint");

// Values above 32 bits are clamped to about 49.7 days. Fractions are cut, so 1500 microseconds
// become 1; the callers refuse anything below 1 ms, so a setting never becomes 0.
u32_t Millis(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0xFFFFFFFFLL ? 0xFFFFFFFFu : u32_t(ms);
}

}  // namespace

base::Status OverlayConn::SetKeepaliveIdle(base::Duration d) {
  if (d < base::milliseconds(1)) return base::Failf("invalid keepalive idle time {}ns", d.count());
  CoreLock lk;
  if (st_->pcb == nullptr) return base::Fail(ErrNoEndpoint);
  st_->pcb->keep_idle = Millis(d);
  return base::Ok();
}

base::Status OverlayConn::SetKeepaliveInterval(base::Duration d) {
  if (d < base::milliseconds(1)) return base::Failf("invalid keepalive interval {}ns", d.count());
  CoreLock lk;
  if (st_->pcb == nullptr) return base::Fail(ErrNoEndpoint);
  st_->pcb->keep_intvl = Millis(d);
  return base::Ok();
}

base::Status OverlayConn::SetKeepaliveCount(int n) {
  if (n < 1) return base::Failf("invalid keepalive count {}", n);
  CoreLock lk;
  if (st_->pcb == nullptr) return base::Fail(ErrNoEndpoint);
  st_->pcb->keep_cnt = u32_t(n);
  return base::Ok();
}

// Zero turns the check in OnPoll off. The time counts from the last progress, so a shorter value
// can end an already stalled connection on the next tick.
base::Status OverlayConn::SetUserTimeout(base::Duration d) {
  if (d < base::Duration::zero()) return base::Failf("invalid user timeout {}ns", d.count());
  CoreLock lk;
  if (st_->pcb == nullptr) return base::Fail(ErrNoEndpoint);
  st_->user_timeout = d;
  return base::Ok();
}

// Both the pcb option and st_->keepalive are kept, as OnPoll wants both before it probes in the
// closing states.
base::Status OverlayConn::SetKeepalive(bool on) {
  CoreLock lk;
  if (st_->pcb == nullptr) return base::Fail(ErrNoEndpoint);
  if (on) {
    ip_set_option(st_->pcb, SOF_KEEPALIVE);
  } else {
    ip_reset_option(st_->pcb, SOF_KEEPALIVE);
  }
  st_->keepalive = on;
  return base::Ok();
}

// True only for the moment of the call, since the pcb may end as soon as the lock is released.
bool OverlayConn::HasEndpoint() const {
  CoreLock lk;
  return st_->pcb != nullptr;
}

base::Result<TCPInfo> OverlayConn::Info() const {
  CoreLock lk;
  if (st_->pcb == nullptr) return base::Fail(ErrNoEndpoint);
  return internal::InfoOf(st_->pcb);
}

}  // namespace netstack
