// Error texts of the kernel sockets, modelled on the usual network-library
// forms: "dial tcp 127.0.0.1:1: connect: connection refused",
// "read tcp 127.0.0.1:5000->127.0.0.1:80: i/o timeout".
//
// Private to netio: callers see the texts and test the causes with base::Is
// (ErrClosed, ErrTimeout, context errors) or ErrnoOf (system errors).
#pragma once

#include <string_view>

#include "base/error.h"
#include "netio/conn.h"

namespace netio::detail {

// "<syscall>: <lower-case system text>", carrying the errno as an Errno payload.
base::Error SysError(std::string_view syscall, int err);

// The lower-case system text of an errno value ("connection refused").
std::string ErrnoText(int err);

// "<op> <network> <source>-><addr>: <cause>", leaving out the source when it is
// empty and the addresses when both are empty.
base::Error OpError(std::string_view op, std::string_view network, std::string_view source,
                    std::string_view addr, const base::Error& cause);

}  // namespace netio::detail
