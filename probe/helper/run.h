// Running one system tool under a time-out (`run`).
//
// The tool's standard output and standard error go to two pipes that are
// drained together; its standard input is the helper's own. The time-out
// covers the reading of the whole output and the tool's exit. A tool that is
// still running then is asked to terminate (TERM), given a grace period and
// then killed (KILL); either way it is reaped before `run` returns, so no
// tool outlives its call or stays a zombie. Signals go through a pidfd of the
// child, never its bare pid.
//
// Threads: any; each call blocks its caller, nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace probe::helper {

struct RunResult {
  // The exit status; the signal's number when a signal ended the tool.
  std::int32_t status = 0;
  std::string out;  // whole standard output, invalid UTF-8 replaced
  std::string err;  // whole standard error, the same
};

struct RunOptions {
  // How long a tool asked to terminate has before it is killed.
  base::Duration grace = std::chrono::seconds(2);
  // The most kept of each stream; the rest is read and dropped, so a tool
  // that writes without end cannot fill the helper's memory.
  std::size_t maxOutput = 64 << 20;
};

// Runs path with args (argv[0] is path). Fails with the system's error when
// the tool cannot be started, and with the refusal "<name> did not finish in
// <s> s" when it runs past timeout (name is path's last component, s the
// time-out in whole seconds).
base::Result<RunResult> run(const std::string& path, const std::vector<std::string>& args,
                            base::Duration timeout, const RunOptions& options = {});

}  // namespace probe::helper
