// probe-test-client: a client of the helper's socket for tests, speaking as
// the app does through wire::ask.
//
//   probe-test-client SOCKET [--hold] NAME=TEXT ...
//
// Each request is sent on its own connection; its reply, or "no reply: "
// and why, is printed on a line of its own. The form of an "authorize"
// reply becomes the authorization of the requests after it. With --hold the
// client first opens one more connection, sends "status" on it and keeps it
// open until its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "netio/kernel.h"
#include "probe/shared/json.h"
#include "probe/shared/wire.h"

int main(int argc, char** argv) {
  using namespace probe;
  if (argc < 2) return 2;
  const std::string socket = argv[1];
  std::string form;
  std::shared_ptr<netio::Conn> held;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hold") {
      auto c = netio::Dial(base::Context::Background(), "unix", socket);
      if (!c) return 3;
      held = *c;
      (void)wire::writeFrame(*held, wire::encodeRequest({"status", "", ""}));
      auto reply = wire::readFrame(*held, wire::kMaxReplyBytes, netio::kNoDeadline,
                                   std::chrono::seconds(10));
      std::printf("%s\n", reply ? reply->c_str() : ("no reply: " + reply.error().text()).c_str());
      std::fflush(stdout);
      continue;
    }
    auto eq = a.find('=');
    wire::Request r{a.substr(0, eq), eq == std::string::npos ? "" : a.substr(eq + 1), form};
    auto reply = wire::ask(socket, r, std::chrono::seconds(30));
    if (!reply) {
      std::printf("no reply: %s\n", reply.error().text().c_str());
    } else {
      std::printf("%s\n", reply->c_str());
      Json j = JSON::object(*reply);
      if (r.name == "authorize" && j.contains("form")) {
        form = *base::Base64Decode(j["form"].get<std::string>());
      }
    }
    std::fflush(stdout);
  }
  if (held) {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
  }
  return 0;
}
