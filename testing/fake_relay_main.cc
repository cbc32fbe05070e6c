// fake-relay: the fake relay (testing/fake_relay.h) as a program, for
// running overlay nodes by hand against it (their "relay-url" command takes
// the printed URL).
//
//   fake-relay
//
// Prints "fake relay: serving <url>" on standard output once it listens on
// 127.0.0.1, then reads commands on standard input, one a line:
//   carried FROM TO   prints "messages=N bytes=N dropped=N" for that direction
//   cut SELF PEER     cuts SELF's session towards PEER; prints "cut" or "none"
// and serves until standard input ends, SIGINT or SIGTERM.
#include <cstdio>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "testing/fake_relay.h"
#include "testing/serve_until_stopped.h"

namespace {

void Command(relaytest::FakeRelay& relay, const std::string& line) {
  std::istringstream in(line);
  std::string verb, x, y;
  in >> verb >> x >> y;
  if (verb == "carried" && !y.empty()) {
    auto c = relay.CarriedFrom(x, y);
    fmt::print("messages={} bytes={} dropped={}\n", c.messages, c.bytes, c.dropped);
  } else if (verb == "cut" && !y.empty()) {
    fmt::print("{}\n", relay.Cut(x, y) ? "cut" : "none");
  } else if (!verb.empty()) {
    fmt::print("usage: carried FROM TO | cut SELF PEER\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    fmt::print(stderr, "usage: fake-relay\n");
    return 2;
  }
  sigset_t stop = testing_programs::BlockStopSignals();  // threads started below inherit it
  relaytest::FakeRelay relay;
  fmt::print("fake relay: serving {}\n", relay.URL());
  std::fflush(stdout);

  int status = testing_programs::ServeUntilStopped(
      "fake-relay", stop, [&](const std::string& line) { Command(relay, line); });
  relay.Close();
  return status;
}
