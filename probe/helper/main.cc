// wendle-probe-daemon: the privileged helper's process.
//
// Start order: the folders, the retirement of the old tool, the listener with
// its requirement, the idle check, then the wait. The socket comes from the
// launcher by socket activation (LISTEN_FDS, one stream socket) or, run
// directly, is made at --socket (mode 0666 in a root-owned folder: who may
// talk to the helper is decided by the code-signing check, not the mode).
// The process ends by the idle exit (status 0), or on TERM or INT.
//
// Settings (flags, "--name=value"): --root (the Mac's folders under it,
// "/"), --socket, --team-key (the file "TEAM base64-public-key" of the
// signing team; without one no peer is admitted), --admin-group ("sudo"),
// --pam-service ("wendle-probe"), --ps, --lsof, --log-tool, --powermetrics,
// --purge (tool paths), --idle-limit (seconds, 120).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "netio/kernel.h"
#include "probe/helper/authorization.h"
#include "probe/helper/listener.h"
#include "probe/helper/pam.h"
#include "probe/helper/processes.h"
#include "probe/helper/retirement.h"
#include "probe/helper/service.h"
#include "probe/helper/store.h"
#include "probe/shared/model.h"

namespace {

using namespace probe;
using namespace probe::helper;

constexpr std::string_view kDefaultSocket = "/run/wendle-probe/com.zelt.probe.daemon.sock";
constexpr std::string_view kDefaultTeamKey = "/etc/wendle-probe/team.key";
constexpr int kListenFdsStart = 3;  // the socket-activation protocol's first descriptor

// The socket a launcher handed over: accept blocks in the kernel, and Close
// shuts the socket down, which wakes it.
class ActivatedListener final : public netio::Listener {
 public:
  explicit ActivatedListener(int fd) : fd_(fd) {}
  ~ActivatedListener() override { ::close(fd_); }
  base::Result<std::shared_ptr<netio::Conn>> Accept() override {
    for (;;) {
      if (closed_) return std::unexpected(netio::ErrClosed);
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (c < 0)
        return std::unexpected(closed_ ? netio::ErrClosed : base::Error(std::strerror(errno)));
      auto conn = netio::KernelConn::Adopt(c, "unix");
      if (!conn) return std::unexpected(conn.error());
      return std::shared_ptr<netio::Conn>(*conn);
    }
  }
  base::Status Close() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    return base::Ok();
  }
  netio::Addr LocalAddr() const override { return {"unix", "activated"}; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

int usage(const std::string& why) {
  std::fprintf(stderr, "wendle-probe-daemon: %s\n", why.c_str());
  return 2;
}

// The socket the launcher handed over, when it did.
int activatedSocket() {
  const char* pid = ::getenv("LISTEN_PID");
  const char* fds = ::getenv("LISTEN_FDS");
  if (!pid || !fds || std::to_string(::getpid()) != pid || std::string(fds) != "1") return -1;
  return kListenFdsStart;
}

}  // namespace

int main(int argc, char** argv) {
  // TERM and INT are taken by the main thread's wait alone: blocked before
  // any thread starts, so every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::map<std::string, std::string> flags = {
      {"root", "/"},
      {"socket", std::string(kDefaultSocket)},
      {"team-key", std::string(kDefaultTeamKey)},
      {"admin-group", "sudo"},
      {"pam-service", "wendle-probe"},
      {"idle-limit", "120"},
  };
  Tools tools;
  std::map<std::string, std::string*> toolFlags = {{"ps", &tools.ps},
                                                   {"lsof", &tools.lsof},
                                                   {"log-tool", &tools.log},
                                                   {"powermetrics", &tools.powermetrics},
                                                   {"purge", &tools.purge}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string::npos) return usage("bad argument " + a);
    std::string name = a.substr(2, eq - 2), value = a.substr(eq + 1);
    if (auto t = toolFlags.find(name); t != toolFlags.end()) {
      *t->second = value;
    } else if (flags.contains(name)) {
      flags[name] = value;
    } else {
      return usage("unknown flag --" + name);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  // 1. The folders.
  Store store(flags["root"]);
  store.ensureDirs();
  // 2. The old tool, before anything is served.
  if (Probe::kPrivileged) retireLegacy(store, [] { return now(); });

  // 3. The listener and its requirement: only the app, signed by the team.
  signing::Requirement requirement{std::string(Probe::kAppID), {}};
  if (auto key = signing::readTeamKey(flags["team-key"])) {
    requirement.key = *key;
  } else {
    store.log("no team key (" + key.error().text() + "): no peer is admitted");
  }
  std::shared_ptr<netio::Listener> socket;
  if (int fd = activatedSocket(); fd >= 0) {
    socket = std::make_shared<ActivatedListener>(fd);
  } else {
    const std::filesystem::path path = flags["socket"];
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    ::unlink(path.c_str());
    auto made = netio::Listen("unix", path.string());
    if (!made) return usage(made.error().text());
    ::chmod(path.c_str(), 0666);
    socket = *made;
  }

  Broker broker(pamAuthenticator(flags["pam-service"]), BrokerSettings{flags["admin-group"]});
  ServiceSettings settings{
      &store, ActionSettings{flags["root"], tools, static_cast<std::int32_t>(::getpid())},
      [] { return ::geteuid() == 0; },
      [&broker](std::string_view a) { return broker.personAuthorized(a); }, [] { return now(); }};
  auto listener = std::make_shared<Listener>(settings, &broker, requirement);
  std::thread accept([&] { listener->serve(socket); });

  // 4. The idle exit.
  listener->idleExitAfter(std::chrono::seconds(std::stoll(flags["idle-limit"])),
                          [] { ::_exit(0); });

  // 5. Wait: the idle exit or a stop signal ends the process.
  int sig = 0;
  ::sigwait(&stop, &sig);
  (void)socket->Close();
  accept.join();
  listener->close();
  return 0;
}
