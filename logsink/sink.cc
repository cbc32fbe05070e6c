// The log sink's lock and target, and the line format of its loggers.
#include "logsink/sink.h"

#include "base/text.h"
#include "logsink/escape.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace logsink {

LogSink::LogSink() : target_(StderrTarget()) {}

LogSink& Sink() {
  static LogSink* sink = new LogSink();  // lives through static destruction
  return *sink;
}

base::Result<size_t> LogSink::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  // The target runs with mu_ held, so it must not log or call SetTarget itself: std::mutex is not
  // recursive.
  return target_(bytes);
}

Target LogSink::SetTarget(Target t) {
  std::lock_guard lk(mu_);
  // Taking the lock waits out a write in progress, so the old target is idle once this returns.
  std::swap(t, target_);
  return t;
}

Target FDTarget(int fd) {
  return [fd](std::string_view b) -> base::Result<size_t> {
    size_t done = 0;
    while (done < b.size()) {
      // A write may take only part of the line, so the next call starts at done; EINTR retries
      // from the same place.
      ssize_t n = ::write(fd, b.data() + done, b.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Failf("write log: {}", std::strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  };
}

// Escaped once here, so Print appends prefix_ as it stands. The clock must outlive the logger and
// its copies, also those Func makes.
Logger::Logger(std::string prefix, base::Clock& clock)
    : prefix_(EscapeLogText(prefix)), clock_(&clock) {}

void Logger::Print(std::string_view msg) const {
  // One final newline ends the line; any other is the message's own text.
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  std::string line;
  // 20 is the 19 characters of date and time plus a space.
  line.reserve(prefix_.size() + 20 + msg.size() + 1);
  line += prefix_;
  line += base::FormatLocalLogTime(clock_->WallNow());
  line += ' ';
  line += EscapeLogText(msg);
  line += '\n';
  (void)Sink().Write(line);
}

LogFunc Logger::Func() const {
  return [self = *this](std::string_view m) { self.Print(m); };
}

const Logger& ProcessLogger() {
  static const Logger* logger = new Logger("dovand: ");
  return *logger;
}

void Logf(std::string_view msg) { ProcessLogger().Print(msg); }

DeviceLogger LogSinkDeviceLogger(std::string_view device_id) {
  Logger errors(fmt::format("ERROR: ({}) ", device_id));
  return DeviceLogger{errors.Func(), [](std::string_view) {}};
}

}  // namespace logsink
