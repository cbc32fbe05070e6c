// Runs an overlay node program for a test: writes its configuration to a
// private file, starts the program (optionally through a wrapper such as
// "ip netns exec NAME"), waits for its ready line, and sends commands,
// each answered by one JSON line. The process is told to quit and reaped
// by its pid when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace overlaynode {

class NodeProcess {
 public:
  // Starts the node with cfg (the engine configuration as JSON). wrapper is
  // put before the program's path on the command line.
  static base::Result<std::unique_ptr<NodeProcess>> Start(
      const nlohmann::json& cfg, std::vector<std::string> wrapper = {},
      std::vector<std::string> flags = {},
      std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::unique_ptr<NodeProcess> n(new NodeProcess());
    char path[] = "/tmp/overlay-node-XXXXXX";
    int fd = ::mkstemp(path);  // mode 0600: the file holds a private key
    if (fd < 0) return base::Failf("make the config file: {}", std::strerror(errno));
    std::string text = cfg.dump();
    bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    n->config_ = path;
    if (!wrote) return base::Failf("write the config file");

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      return base::Failf("pipe: {}", std::strerror(errno));
    std::vector<std::string> argv = std::move(wrapper);
    argv.push_back(OVERLAY_NODE_PATH);
    argv.push_back("-config");
    argv.push_back(n->config_);
    for (auto& f : flags) argv.push_back(f);
    n->pid_ = ::fork();
    if (n->pid_ < 0) return base::Failf("fork: {}", std::strerror(errno));
    if (n->pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    n->to_ = in[1];
    n->from_ = out[0];
    auto ready = n->ReadLine(patience);
    ::unlink(n->config_.c_str());
    n->config_.clear();
    if (!ready) return base::Fail(ready.error());
    if (!(*ready).value("ok", false))
      return base::Failf("the node did not start: {}", ready->dump());
    n->ready_ = *ready;
    return n;
  }

  ~NodeProcess() {
    if (!config_.empty()) ::unlink(config_.c_str());
    if (pid_ > 0) {
      (void)Send("quit");
      (void)ReadLine(std::chrono::seconds(10));
      Reap(std::chrono::seconds(5));
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }

  const nlohmann::json& Ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  // Sends a command line and returns its answer.
  base::Result<nlohmann::json> Call(const std::string& line,
                                    std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    if (auto st = Send(line); !st) return base::Fail(st.error());
    return ReadLine(patience);
  }

  // Sends quit and waits for the answer and the exit; the exit status.
  base::Result<int> Quit(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    if (auto st = Send("quit"); !st) return base::Fail(st.error());
    auto answer = ReadLine(patience);
    if (!answer) return base::Fail(answer.error());
    int status = Reap(patience);
    if (!answer->value("ok", false)) return base::Failf("quit: {}", answer->dump());
    return status;
  }

 private:
  NodeProcess() = default;

  base::Status Send(const std::string& line) {
    std::string l = line + "\n";
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
      return base::Failf("write to the node");
    return base::Ok();
  }

  base::Result<nlohmann::json> ReadLine(std::chrono::milliseconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) return base::Failf("the node wrote {}", line);
        return j;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Failf("the node did not answer in time");
      pollfd p{from_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return base::Failf("the node closed its output");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  int Reap(std::chrono::milliseconds patience) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  std::string config_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  nlohmann::json ready_;
};

}  // namespace overlaynode
