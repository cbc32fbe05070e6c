// The app's executable as a user or the fleet runs it, for end-to-end
// tests: a copy of wendle-probe and of the helper in an app folder of the
// test's own, both signed by a test team key, the real helper running as
// root in a temporary root with PAM under pam_wrapper, and runs of the app
// with its output, its exit status and, when asked, a terminal whose
// prompts are answered.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probe/helper/store.h"
#include "probe/helper/tests/temp_root.h"
#include "probe/shared/json.h"
#include "probe/shared/model.h"

namespace probe {

using helper::readFile;
using helper::TempRoot;
using helper::writeFile;

// One run of the app.
struct AppRun {
  std::string out, err, tty;  // standard output and error, what the terminal showed
  int exit = -1;              // exit status, or -1 when ended by a signal
  Json answer() const {
    auto j = JSON::parse(out);
    return j ? *j : Json("not JSON: " + out);
  }
};

// What the terminal types: each answer once its prompt has been shown.
struct Typing {
  std::vector<std::pair<std::string, std::string>> answers;  // prompt text, line typed
};

inline int shell(const std::string& command) { return std::system(command.c_str()); }

class AppProcess {
 public:
  explicit AppProcess(const std::filesystem::path& dir) : dir_(dir) {
    namespace fs = std::filesystem;
    const std::string sign = PROBE_SIGN, team(Probe::kTeam);
    teamKey = dir / "team.key";
    otherKey = dir / "other.key";
    EXPECT_EQ(shell(sign + " keygen " + team + " " + (dir / "team.secret").string() + " " +
                    teamKey.string()),
              0);
    EXPECT_EQ(shell(sign + " keygen " + team + " " + (dir / "other.secret").string() + " " +
                    otherKey.string()),
              0);
    bundle = dir / "Wendle Probe";
    fs::create_directories(bundle);
    app = bundle / "wendle-probe";
    daemon = bundle / "wendle-probe-daemon";
    fs::copy_file(PROBE_APP, app);
    fs::copy_file(PROBE_DAEMON, daemon);
    for (auto [program, id] : {std::pair{app, Probe::kAppID}, {daemon, Probe::kDaemonID}}) {
      EXPECT_EQ(shell(sign + " sign " + (dir / "team.secret").string() + " " + std::string(id) +
                      " " + team + " '" + program.string() + "'"),
                0);
    }
    plist = bundle / "Library" / "LaunchDaemons" / std::string(Probe::kDaemonPlist);
    writeFile(plist, "<plist version=\"1.0\"><dict/></plist>\n");
    registrations = dir / "launch-daemons";
    settingsOpened = dir / "settings-opened";
    root = dir / "root";
    socket = dir / "run" / "helper.sock";
    env = {{"WENDLE_PROBE_SOCKET", socket.string()},
           {"WENDLE_PROBE_TEAM_KEY", teamKey.string()},
           {"WENDLE_PROBE_REGISTRATION_DIR", registrations.string()},
           {"WENDLE_PROBE_SETTINGS_COMMAND", "/usr/bin/touch " + settingsOpened.string()},
           {"QT_QPA_PLATFORM", "offscreen"},
           {"QT_QUICK_BACKEND", "software"}};
  }

  ~AppProcess() { stopHelper(); }

  // The helper as root in the temporary root; admins are the group root,
  // and root's password is "matrix-secret".
  void startHelper() {
    const auto passdb = dir_ / "passdb";
    writeFile(passdb, "root:matrix-secret:wendle-probe\n");
    const std::string module = std::string(PAM_WRAPPER_MODULES) + "/pam_matrix.so";
    writeFile(dir_ / "pam" / "wendle-probe",
              "auth required " + module + " passdb=" + passdb.string() + "\naccount required " +
                  module + " passdb=" + passdb.string() + "\n");
    helper_ = ::fork();
    if (helper_ == 0) {
      ::setenv("PAM_WRAPPER", "1", 1);
      ::setenv("PAM_WRAPPER_SERVICE_DIR", (dir_ / "pam").c_str(), 1);
      ::setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
      ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
      ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
      ::setenv("LD_PRELOAD", PAM_WRAPPER_LIBRARY, 1);
      const std::string r = "--root=" + root.string(), s = "--socket=" + socket.string(),
                        k = "--team-key=" + teamKey.string();
      ::execl(daemon.c_str(), daemon.c_str(), r.c_str(), s.c_str(), k.c_str(), "--admin-group=root",
              nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 2000 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(socket));
  }

  void stopHelper() {
    if (helper_ <= 0) return;
    ::kill(helper_, SIGCONT);
    ::kill(helper_, SIGTERM);
    int st = 0;
    ::waitpid(helper_, &st, 0);
    helper_ = -1;
  }
  pid_t helperPid() const { return helper_; }

  // The helper's record, oldest first.
  std::vector<Json> record() const {
    return helper::Store(root, [](std::string_view) {}).lastRecords(500);
  }

  // The launcher's registration and the person's approval.
  std::filesystem::path registered() const {
    return registrations / std::string(Probe::kDaemonPlist);
  }
  std::filesystem::path approval() const {
    return registrations / "approved" / std::string(Probe::kDaemonPlist);
  }
  void registerAndApprove() {
    writeFile(registered(), readFile(plist));
    writeFile(approval(), "");
  }

  // Runs the app with the arguments. Without typing, the app has no
  // controlling terminal; with it, a terminal whose prompts are answered.
  // The app is ended by KILL once the patience is over.
  AppRun run(const std::vector<std::string>& args, const Typing* typing = nullptr,
             std::map<std::string, std::string> extraEnv = {},
             std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    int master = -1, slave = -1;
    if (typing) {
      EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    }
    auto vars = env;
    for (auto& [k, v] : extraEnv) vars[k] = v;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      if (typing) {
        ::ioctl(slave, TIOCSCTTY, 0);
        ::close(master);
      }
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
      if (runAsUid >= 0) {
        // A person's account: no groups, no root.
        if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(runAsUid)) != 0 ||
            ::setuid(static_cast<uid_t>(runAsUid)) != 0)
          ::_exit(126);
      }
      std::vector<char*> argv{const_cast<char*>(app.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(app.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (slave >= 0) ::close(slave);
    AppRun r;
    size_t typed = 0;
    const auto until = std::chrono::steady_clock::now() + patience;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
      pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {master, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        break;
      }
      if (::poll(fds, master >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0) continue;
      char buf[4096];
      auto drain = [&](int fd, std::string& into, bool& open) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          return;
        }
        into.append(buf, static_cast<size_t>(n));
      };
      if (fds[0].revents) drain(out[0], r.out, outOpen);
      if (fds[1].revents) drain(err[0], r.err, errOpen);
      if (master >= 0 && fds[2].revents) {
        bool ttyOpen = true;
        drain(master, r.tty, ttyOpen);
        if (!ttyOpen) {
          ::close(master);
          master = -1;
        }
      }
      // Each answer is typed once its prompt has shown, after the prompts
      // already answered.
      while (typing && master >= 0 && typed < typing->answers.size()) {
        size_t at = 0;
        for (size_t i = 0; i <= typed; ++i) {
          at = r.tty.find(typing->answers[i].first, at);
          if (at == std::string::npos) break;
          at += typing->answers[i].first.size();
        }
        if (at == std::string::npos) break;
        const std::string line = typing->answers[typed].second + "\n";
        EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ++typed;
      }
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    ::close(out[0]);
    ::close(err[0]);
    if (master >= 0) ::close(master);
    return r;
  }

  std::filesystem::path teamKey, otherKey, bundle, app, daemon, plist, registrations,
      settingsOpened, root, socket;
  int runAsUid = -1;  // the account the app runs under; -1: this process's
  std::map<std::string, std::string> env;

 private:
  std::filesystem::path dir_;
  pid_t helper_ = -1;
};

}  // namespace probe
