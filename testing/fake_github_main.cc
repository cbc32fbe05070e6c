// fake-github: the fake GitHub contents API as a program, for tests that run
// the daemon as a process (point its CORAVEL_GITHUB_URL at the printed URL).
//
//   fake-github [-listen 127.0.0.1:0] [-token T] [-login L] [-repo NAME]...
//
// Prints "fake github: serving <url>" on standard output once it listens,
// then serves until standard input ends, SIGINT or SIGTERM. Each -repo makes
// a repository of that name under the login beforehand.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/fake_github.h"

int main(int argc, char** argv) {
  githubtest::FakeGitHub::Options opts;
  std::vector<std::string> repos;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag.starts_with("--")) flag.erase(0, 1);
    if (i + 1 >= argc) {
      fmt::print(stderr, "fake-github: flag needs an argument: {}\n", flag);
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "-listen") {
      opts.listen = value;
    } else if (flag == "-token") {
      opts.token = value;
    } else if (flag == "-login") {
      opts.login = value;
    } else if (flag == "-repo") {
      repos.push_back(value);
    } else {
      fmt::print(stderr, "fake-github: flag provided but not defined: {}\n", flag);
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit it

  githubtest::FakeGitHub gh(opts);
  for (const auto& r : repos) gh.CreateRepo(gh.login(), r);
  fmt::print("fake github: serving {}\n", gh.URL());
  std::fflush(stdout);

  // Serve until standard input ends or a stop signal comes.
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) {
    fmt::print(stderr, "fake-github: signalfd: {}\n", std::strerror(errno));
    return 1;
  }
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  ::close(sfd);
  gh.Close();
  return 0;
}
