// The process entry of dovand: the command line, the stop conditions, the
// daemon's life and the exit code.
//
//   dovand dial ...     the dial client: one stream through the control socket
//   dovand -flags ...   the daemon: parse, New, Start, wait for SIGINT,
//                       SIGTERM or (with -exit-on-stdin-eof) the end of
//                       standard input, then close within the shutdown
//                       budget (the drain window plus 500 ms).
//
// Exit codes: 0 after a clean stop (also after a shutdown abandoned past
// its budget), after -h/-help and after -version; 1 on every error before
// serving and on every failure of the dial client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "daemon/daemon.h"

namespace dovand::cmd {

// Tells Run that the version was asked for; never printed.
inline const base::Error ErrVersion = base::NewSentinel("dovand: -version");

// The network-path watch period the command line gives every daemon.
inline constexpr base::Duration kPathWatchInterval = std::chrono::seconds(3);

// What the command line decides for the process rather than the daemon.
struct ProcessOptions {
  bool exitOnStdinEOF = false;
  base::Duration stopDrain{};
};

// Where usage and version text go (standard output or standard error).
using Writer = std::function<void(std::string_view)>;

// The stamped build label, or "(unstamped)".
std::string BuildLabel();

struct CommandLine {
  Options opts;
  ProcessOptions proc;
};

// Parses the daemon's flags and the environment and completes the options.
// Help comes back as base::ErrFlagHelp, the version as ErrVersion.
base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args, const Writer& out);

// Sets the process-wide drain window from -stop-drain when it is above 0.
void ApplyStopDrain(const ProcessOptions& proc);

// Test seams of the entry.
struct Hooks {
  // Runs on the closing task before the daemon's Close.
  std::function<void()> before_close;
};

enum class Ending { kClean, kAbandoned };

// Closes the daemon within drain::Budget(). kAbandoned when the budget ran
// out: the closing task is left running and the process must end without
// waiting for it.
Ending Shutdown(std::shared_ptr<Daemon> d, const logsink::LogFunc& log, const Hooks& hooks);

// The daemon form: args after the program name.
base::Result<Ending> Run(const std::vector<std::string>& args, const Writer& out,
                         const Hooks& hooks);

// The program: dispatches between the two forms, prints the error, and
// gives the exit code. After an abandoned shutdown it flushes and ends the
// process itself (no static destructors run under live threads).
int Main(int argc, char** argv, const Hooks& hooks = {});

}  // namespace dovand::cmd
