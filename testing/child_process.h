// A program run by a test as a real child process: its standard input is a
// pipe the test holds (closing it gives the child an end of file), its
// standard output and error are collected by the object, and the test
// sends it signals and waits for its end with a time limit. The child is
// killed and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace childtest {

// How a child ended.
struct Exit {
  bool signaled = false;
  int code = -1;   // the exit status when it exited
  int signal = 0;  // the signal that ended it
};

class ChildProcess {
 public:
  // Starts argv[0] (searched on PATH) with argv and, added to this
  // process's environment, env ("NAME=value").
  static base::Result<std::unique_ptr<ChildProcess>> Start(
      const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::unique_ptr<ChildProcess> c(new ChildProcess());
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      return base::Failf("pipe: {}", std::strerror(errno));
    c->pid_ = ::fork();
    if (c->pid_ < 0) return base::Failf("fork: {}", std::strerror(errno));
    if (c->pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    c->in_ = in[1];
    c->out_ = out[0];
    c->err_ = err[0];
    return c;
  }

  ~ChildProcess() {
    if (!exit_) {
      ::kill(pid_, SIGKILL);
      (void)Wait(std::chrono::seconds(10));
    }
    CloseStdin();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Writes all of data to the child's standard input; false once it is
  // closed or the child stopped reading.
  bool WriteStdin(std::string_view data) {
    while (!data.empty() && in_ >= 0) {
      ssize_t n = ::write(in_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return in_ >= 0;
  }
  void CloseStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Waits until standard error holds text (collecting meanwhile); false
  // when the time runs out or the child closed its output first.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (stderr_.find(text) == std::string::npos) {
      if (!Pump(deadline)) return stderr_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the end (collecting output); nullopt when the time runs out.
  std::optional<Exit> Wait(std::chrono::milliseconds patience) {
    if (exit_) return exit_;
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        Exit e;
        e.signaled = WIFSIGNALED(status);
        e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        e.signal = e.signaled ? WTERMSIG(status) : 0;
        exit_ = e;
        // Whatever is still in the pipes.
        while (Pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) {
        }
        return exit_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      if (!Pump(
              std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))))
        ::usleep(5000);
    }
  }

  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  ChildProcess() = default;

  // Reads what is there before the deadline; false once both pipes are
  // closed or the deadline passed without data.
  bool Pump(std::chrono::steady_clock::time_point deadline) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = 0;
    for (auto& f : p) n += f.fd >= 0;
    if (n == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) left = 0;
    int r = ::poll(p, 2, static_cast<int>(left));
    if (r <= 0) return false;
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      int& fd = i == 0 ? out_ : err_;
      if (got <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(got));
      any = true;
    }
    return any || out_ >= 0 || err_ >= 0;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string stdout_, stderr_;
  std::optional<Exit> exit_;
};

}  // namespace childtest
