// `dovand dial -socket PATH HOST PORT`: standard input and output joined
// to port PORT of the network device HOST through a running daemon's
// control socket, as an ssh proxy command uses it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace dovand::cmd {

// The connect limit for the control socket.
inline constexpr base::Duration kDialConnectTimeout = base::seconds(10);

// Runs the client over the arguments after "dial", reading in_fd and
// writing out_fd; flag errors and the usage go to err. Ends when the stream
// from the daemon ends, even while in_fd is still open.
base::Status runDial(const std::vector<std::string>& args, int in_fd, int out_fd,
                     const std::function<void(std::string_view)>& err);

}  // namespace dovand::cmd
