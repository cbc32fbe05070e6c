// Shell command lines for tests: what a command printed, and whether it
// succeeded.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace shelltest {

// Runs a shell command line and returns what it printed on standard output.
inline std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Runs a shell command line; what it printed on both streams in out. True
// when it exited 0.
inline bool Run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = std::move(text);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace shelltest
