// Network namespaces and the reference peer for interop tests and
// benchmarks: commands run with their output captured, a named namespace
// removed with its processes when the object goes, sockets made inside a
// namespace, and a wireguard-go process on a TUN device configured by wg.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.h"
#include "testing/shell.h"

namespace wireguard::testing {

// Runs a shell command; its output (both streams) in out. True on exit 0.
using shelltest::Run;

inline bool OnPath(const std::string& tool) { return Run("command -v " + tool + " >/dev/null"); }

// Why interop cannot run here, or "" when it can.
inline std::string InteropUnavailable() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  for (const char* tool : {"ip", "wireguard-go", "wg"}) {
    if (!OnPath(tool)) return fmt::format("{} is not installed (scripts/setup installs it)", tool);
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return "";
}

// A named namespace ("ip netns add"), deleted on destruction.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    Run("ip netns del " + name_ + " 2>/dev/null");
    ok_ = Run("ip netns add " + name_, &err_) && Run("ip -n " + name_ + " link set lo up", &err_);
  }
  ~Netns() { Run("ip netns del " + name_); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return err_; }
  const std::string& name() const { return name_; }
  std::string Exec(const std::string& cmd) const { return "ip netns exec " + name_ + " " + cmd; }

  // Runs fn on a thread that has entered this namespace (sockets made there
  // stay in it).
  template <class F>
  bool Inside(F&& fn) const {
    bool entered = false;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_;
  bool ok_ = false;
  std::string err_;
};

// Moves the calling process into a fresh network namespace of its own with
// loopback up, so nothing a test does touches the machine's interfaces.
inline base::Status EnterOwnNetns() {
  if (::unshare(CLONE_NEWNET) != 0)
    return base::Failf("unshare the network namespace: {}", std::strerror(errno));
  if (std::string out; !Run("ip link set lo up", &out)) return base::Failf("lo up: {}", out);
  return base::Ok();
}

// A wireguard-go process on a TUN device named iface inside ns, with its
// own key, configured through wg. Killed (by its pid) on destruction.
class ReferencePeer {
 public:
  ReferencePeer(const Netns& ns, std::string iface) : ns_(ns), iface_(std::move(iface)) {}
  ~ReferencePeer() { Stop(); }

  // Starts the process and waits for its configuration socket.
  base::Status Start() {
    std::string sock = "/var/run/wireguard/" + iface_ + ".sock";
    ::unlink(sock.c_str());
    pid_ = ::fork();
    if (pid_ < 0) return base::Failf("fork: {}", std::strerror(errno));
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
      ::execlp("ip", "ip", "netns", "exec", ns_.name().c_str(), "wireguard-go", "-f",
               iface_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      struct stat st;
      if (::stat(sock.c_str(), &st) == 0) return base::Ok();
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return base::Failf("wireguard-go {} exited before it was ready", iface_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return base::Failf("wireguard-go {}: no configuration socket after 5 s", iface_);
  }

  // "wg set <iface> <args>" inside the namespace.
  base::Status Set(const std::string& args) {
    std::string out;
    if (!Run(ns_.Exec("wg set " + iface_ + " " + args), &out))
      return base::Failf("wg set: {}", out);
    return base::Ok();
  }
  // The private key, through a file only root can read.
  base::Status SetPrivateKey(const std::string& base64) {
    std::string path = fmt::format("/tmp/{}-{}.key", iface_, ::getpid());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Failf("write the key file: {}", std::strerror(errno));
    (void)!::write(fd, base64.data(), base64.size());
    ::close(fd);
    auto st = Set("private-key " + path);
    ::unlink(path.c_str());
    return st;
  }
  std::string Show(const std::string& what) {
    std::string out;
    Run(ns_.Exec("wg show " + iface_ + " " + what), &out);
    return out;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  const Netns& ns_;
  std::string iface_;
  pid_t pid_ = -1;
};

}  // namespace wireguard::testing
