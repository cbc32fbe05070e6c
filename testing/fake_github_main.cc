// fake-github: the fake GitHub contents API as a program, for tests that run
// the daemon as a process (point its CORAVEL_GITHUB_URL at the printed URL).
//
//   fake-github [-listen 127.0.0.1:0] [-token T] [-login L] [-repo NAME]...
//
// Prints "fake github: serving <url>" on standard output once it listens,
// then serves until standard input ends, SIGINT or SIGTERM. Each -repo makes
// a repository of that name under the login beforehand.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/fake_github.h"
#include "testing/serve_until_stopped.h"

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

  sigset_t stop = testing_programs::BlockStopSignals();  // threads started below inherit it
  githubtest::FakeGitHub gh(opts);
  for (const auto& r : repos) gh.CreateRepo(gh.login(), r);
  fmt::print("fake github: serving {}\n", gh.URL());
  std::fflush(stdout);

  int status = testing_programs::ServeUntilStopped("fake-github", stop, [](const std::string&) {});
  gh.Close();
  return status;
}
