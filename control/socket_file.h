// The control socket's file as the other side sees it: whether a daemon
// answers on it, removing it only when none does, and dialling it.
//
// A second daemon on the same data directory must never take the socket of
// a live one, and a daemon that stopped without cleaning up leaves a socket
// file that nothing answers on. The probe tells the two apart.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "netio/conn.h"

namespace control {

// How long the probe waits for a connection.
inline constexpr base::Duration kLiveProbeTimeout = std::chrono::milliseconds(500);

// The probe's answer when a daemon answers on the socket.
inline const base::Error ErrLive = base::NewSentinel("a live daemon answers on it");

// Connects to the socket at path within kLiveProbeTimeout. Connected:
// ErrLive. Refused, or no such file: no error (nobody answers). Any other
// failure is itself the answer.
base::Status ProbeSocket(const std::filesystem::path& path);

// Removes the socket file only when it is a socket and nobody answers on
// it (a plain file at the path is left alone); a removal failure
// other than "does not exist" is returned. When a daemon answers, or the
// probe fails otherwise, the file stays and there is no error.
base::Status RemoveUnansweredSocket(const std::filesystem::path& path);

// A connection to the control socket at path, within the connect timeout
// (the dial client allows 10 s).
base::Result<std::shared_ptr<netio::Conn>> Dial(const std::filesystem::path& path,
                                                base::Duration timeout);

// The daemon's default socket path: the data directory joined with
// "coravel.sock".
std::string SocketPathFor(const std::filesystem::path& data_dir);

}  // namespace control
