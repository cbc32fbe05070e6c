// Helpers over any Conn: half-closing and unwrapping through wrapper chains,
// ending a connection with a context, reading a whole buffer.
#include "netio/conn.h"

namespace netio {

base::Status HalfClose(const std::shared_ptr<Conn>& c) {
  std::shared_ptr<Conn> cur = c;
  while (cur) {
    if (auto* h = dynamic_cast<HalfCloser*>(cur.get())) return h->CloseWrite();
    auto* u = dynamic_cast<Unwrapper*>(cur.get());
    if (!u) break;
    cur = u->Unwrap();
  }
  // Nothing in the chain can end one direction alone: end both.
  return c->Close();
}

std::shared_ptr<Conn> Underlying(const std::shared_ptr<Conn>& c) {
  std::shared_ptr<Conn> cur = c;
  for (;;) {
    auto* u = dynamic_cast<Unwrapper*>(cur.get());
    if (!u) return cur;
    std::shared_ptr<Conn> next = u->Unwrap();
    if (!next) return cur;
    cur = std::move(next);
  }
}

base::Context::Registration CloseWhenDone(const base::Context& ctx, std::shared_ptr<Conn> c) {
  // The callback holds the context's state weakly: the state owns the
  // callback, so a strong reference would keep both alive.
  std::weak_ptr<base::Context::State> state = ctx.state();
  return ctx.OnDone([state, c = std::move(c)] {
    base::Error why = ErrClosed;
    if (auto s = state.lock()) why = base::Context(s).Err();
    std::shared_ptr<Conn> inner = Underlying(c);
    if (auto* a = dynamic_cast<Abortable*>(inner.get())) {
      a->Abort(why);
    } else {
      (void)c->Close();
    }
  });
}

base::Status ReadFull(Conn& c, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    auto n = c.Read(p + got, len - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(ErrUnexpectedEOF);
    got += *n;
  }
  return {};
}

base::Status WrappedConn::CloseWrite() { return HalfClose(inner_); }

}  // namespace netio
