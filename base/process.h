// Running a program to its end, for the few places that drive a system tool
// (the keychain's command-line tool, for one).
//
// The program is started directly (no shell, no search: argv[0] is its
// path) with the caller's environment; `input` is written to its standard
// input, which is then closed, and its standard output and standard error
// are collected whole. Nothing passes through a command line that the
// caller did not put in argv, so a secret given as `input` shows in no
// process listing.
//
// The calling thread blocks until the program has ended. SIGPIPE from a
// program that stops reading early is kept from the calling process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct ProgramResult {
  int exit_status = 0;  // the exit status, when the program exited
  int signal = 0;       // the signal that ended it, 0 when it exited
  std::string output;   // standard output
  std::string errors;   // standard error

  bool Success() const { return signal == 0 && exit_status == 0; }
  // Go's text for how the program ended: "exit status 44", "signal: killed".
  std::string StatusText() const;
};

// Runs argv to its end. Fails only when the program cannot be started
// ("fork/exec <path>: no such file or directory") or its pipes fail; a
// program that ran and failed is a result with its status.
Result<ProgramResult> RunProgram(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace base
