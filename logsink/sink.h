// The process's one log sink and the loggers that write through it.
//
// Every log line of the process (the daemon's own log and the WireGuard
// device's error log) goes through Sink(), which holds one lock for exactly
// one write of one whole line, so lines from different threads never
// interleave. The target is standard error from the start of the process;
// tests may point it elsewhere. Loggers escape what they are given, so each
// Print is exactly one line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"

namespace logsink {

// Where the sink's bytes go: one call per line.
using Target = std::function<base::Result<size_t>(std::string_view)>;

class LogSink {
 public:
  // Writes the whole buffer to the target in one call under the sink's lock
  // and returns the target's result.
  base::Result<size_t> Write(std::string_view bytes);
  // Replaces the target (standard error by default); returns the old one.
  Target SetTarget(Target t);

 private:
  friend LogSink& Sink();
  LogSink();
  std::mutex mu_;  // guards target_; held for one write only
  Target target_;
};

// The process-wide sink.
LogSink& Sink();

// A target writing to a descriptor (standard error is StderrTarget()).
Target FDTarget(int fd);
inline Target StderrTarget() { return FDTarget(2); }

// A print function: formats nothing, writes one line, never fails.
using LogFunc = std::function<void(std::string_view)>;

// A logger in the standard form "<prefix><date> <time> <message>\n", the date
// as 2006/01/02 and the time as 15:04:05 in local time; a newline is added
// when the message lacks one. Prefix and message are written through
// EscapeLogText (logsink/escape.h), so text from the far side can neither
// start a line of its own nor carry terminal controls: the message's one
// final newline ends the line, any other line break is written as "\n".
class Logger {
 public:
  explicit Logger(std::string prefix, base::Clock& clock = base::SystemClock());

  void Print(std::string_view msg) const;
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  // This logger's Print as a function value (the logger is copied in).
  LogFunc Func() const;

  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  base::Clock* clock_;
};

// The daemon's process logger: prefix "dovand: ", date and time.
const Logger& ProcessLogger();
// Print of the process logger.
void Logf(std::string_view msg);

// The WireGuard device's loggers: errors through the sink with the prefix
// "ERROR: (<device id>) ", verbose output dropped.
struct DeviceLogger {
  LogFunc error;
  LogFunc verbose;
};
DeviceLogger LogSinkDeviceLogger(std::string_view device_id);

}  // namespace logsink
