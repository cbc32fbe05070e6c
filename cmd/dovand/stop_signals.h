// The process's stop conditions: SIGINT and SIGTERM, and the end of
// standard input.
//
// StopSignals catches the two signals and ends its context on the first;
// Release gives both back their default action, so that a further signal
// ends the process at once. The handler only writes a byte to a pipe; a
// watcher thread turns it into the cancellation.
//
// StdinTie ends a child context when standard input reaches its end: the
// parent that holds the other end is gone or asked the daemon to stop.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "logsink/sink.h"

namespace dovand::cmd {

class StopSignals {
 public:
  // At most one StopSignals catches the signals at a time.
  static base::Result<std::unique_ptr<StopSignals>> Catch(const base::Context& parent);
  ~StopSignals() { Release(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Ends when SIGINT or SIGTERM arrives (or the parent ends).
  const base::Context& context() const { return ctx_; }
  // Restores the default actions and joins the watcher; safe to repeat.
  void Release();

 private:
  StopSignals() = default;
  void Watch();

  base::Context ctx_;
  base::CancelFunc cancel_;
  int pipe_[2] = {-1, -1};  // the handler writes to [1]; Release writes 'q'
  std::thread watcher_;
  bool released_ = false;
};

class StdinTie {
 public:
  // A child of parent that ends when fd reaches its end; the end is logged
  // (once) unless the child had already ended.
  static base::Result<std::unique_ptr<StdinTie>> Start(const base::Context& parent, int fd,
                                                       logsink::LogFunc log);
  ~StdinTie();
  StdinTie(const StdinTie&) = delete;
  StdinTie& operator=(const StdinTie&) = delete;

  const base::Context& context() const { return ctx_; }

 private:
  StdinTie() = default;
  void Read(int fd, const logsink::LogFunc& log);

  base::Context ctx_;
  base::CancelFunc cancel_;
  int wake_ = -1;  // an eventfd that stops the reader
  std::thread reader_;
};

}  // namespace dovand::cmd
