// Copying a stream from one connection into another, as the relays of the
// daemon's byte streams do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netio/conn.h"

namespace netio {

// Writes prefix to dst, then copies src into dst until src's end of
// stream. Returns the bytes written in all, or the first read or write
// error.
base::Result<int64_t> Copy(Conn& dst, Conn& src, std::string_view prefix = {});

}  // namespace netio

namespace netio {

// How the relay passes on the end of what b sends: as a half-close of a
// (a may go on sending), or by closing a.
enum class EndOfB { kHalfCloseA, kCloseA };

// Relays a and b both ways, a's first bytes being a_prefix (what was read
// of a ahead of the relay): a to b on a thread of its own, b to a on the
// caller's. The end of a is passed on as a half-close of b; the end of b
// as end_of_b says. Returns once both directions ended, with a and b
// closed. When no thread can be started, both are closed at once.
void Relay(const std::shared_ptr<Conn>& a, std::string a_prefix, const std::shared_ptr<Conn>& b,
           EndOfB end_of_b);

}  // namespace netio
