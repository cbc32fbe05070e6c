// Path recovery between two overlay nodes on loopback, each an engine in a
// process of its own: a poke wakes a peer that holds no session, a port move
// to a taken port leaves the engine on a port that works and says which,
// and a redial leaves a session of up to 180 s alone but starts an older one
// afresh.
//
// Node a runs on a manual clock where timing matters, so none of its
// WireGuard timers (handshake retries, keepalives) fires unless the test
// moves the clock; node b runs on the system clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/node/sides.h"

namespace e2e {
namespace {

using namespace overlaynode;

// A kernel UDP socket on loopback that the test holds: it takes a port away
// from the nodes, or catches what a node sends to it.
class UDPHole {
 public:
  UDPHole() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UDPHole() { Close(); }
  UDPHole(const UDPHole&) = delete;
  UDPHole& operator=(const UDPHole&) = delete;

  int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next datagram within patience, or "" when none came.
  std::string Next(std::chrono::milliseconds patience = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) return "";
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A free UDP port (nobody holds it once this returns).
int FreePort() {
  UDPHole h;
  return h.port();
}

class PathRecovery : public ::testing::Test {
 protected:
  void Nodes(bool manual_a) {
    a_ = Start(ConfigOf("dev-00000000000a", "100.83.1.1"),
               manual_a ? std::vector<std::string>{"-manual-clock"} : std::vector<std::string>{});
    b_ = Start(ConfigOf("dev-00000000000b", "100.83.1.2"));
    ASSERT_TRUE(a_.node && b_.node);
  }

  static void SetPeer(Side& on, const Side& peer, const std::string& endpoint = "") {
    Must(on, "peers " + json::array({PeerOf(peer, endpoint)}).dump());
  }

  Side a_, b_;
};

// The manual clock's start, as the nodes write times.
constexpr const char* kManualStart = "2026-01-01T00:00:00Z";

TEST_F(PathRecovery, APokeMakesAColdPeerHandshake) {
  Nodes(true);
  if (HasFatalFailure()) return;
  // a's first handshake goes to a port the test holds and is lost there.
  UDPHole hole;
  SetPeer(a_, b_, LoopbackOf(hole.port()));
  std::string initiation = hole.Next();
  ASSERT_EQ(initiation.size(), 148u) << "a handshake initiation";
  EXPECT_EQ(initiation[0], 1);

  // b learns of a without an endpoint, so b sends nothing; a is pointed at
  // b's real port. Nobody holds a session, and on a's stopped clock nothing
  // will retry the handshake.
  SetPeer(b_, a_);
  SetPeer(a_, b_, LoopbackOf(b_.port));
  EXPECT_EQ(StateOf(a_, b_).value("endpoint", ""), LoopbackOf(b_.port));
  EXPECT_EQ(LastHandshake(a_, b_), "");
  EXPECT_EQ(LastHandshake(b_, a_), "");

  Must(a_, "poke " + b_.id);
  ASSERT_TRUE(Eventually([&] { return LastHandshake(a_, b_) == kManualStart; }))
      << StateOf(a_, b_).dump();
  ASSERT_TRUE(Eventually([&] { return !LastHandshake(b_, a_).empty(); }));
  EXPECT_EQ(StateOf(b_, a_).value("endpoint", ""), LoopbackOf(a_.port)) << "b learnt where a is";
  ExpectEcho(a_, b_, 7000, "after the poke");
  ExpectEcho(b_, a_, 7001, "and back");
}

TEST_F(PathRecovery, AMoveToATakenPortFallsBackAndThePortReportedIsTheOneInUse) {
  Nodes(false);
  if (HasFatalFailure()) return;
  // a alone dials, so no two first handshakes cross; b learns where a is
  // from a's.
  SetPeer(b_, a_);
  SetPeer(a_, b_, LoopbackOf(b_.port));
  ASSERT_TRUE(Eventually([&] {
    return !LastHandshake(a_, b_).empty() && !LastHandshake(b_, a_).empty();
  })) << StateOf(a_, b_).dump()
      << " " << StateOf(b_, a_).dump();

  UDPHole taken;
  json r = Call(a_, "move-port " + std::to_string(taken.port()));
  EXPECT_FALSE(r.value("ok", true)) << r.dump();
  EXPECT_TRUE(
      r.value("error", "")
          .starts_with("engine: move listen port to " + std::to_string(taken.port()) + ": "))
      << r.dump();
  EXPECT_EQ(r.value("listen_port", 0), a_.port) << "back on the old port";
  EXPECT_EQ(Call(a_, "states").value("listen_port", 0), a_.port);
  // The old port works: b reaches a where it always did.
  ExpectEcho(b_, a_, 7000, "still on the old port");
  EXPECT_EQ(StateOf(b_, a_).value("endpoint", ""), LoopbackOf(a_.port));

  const int moved = FreePort();
  r = Call(a_, "move-port " + std::to_string(moved));
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r.value("listen_port", 0), moved);
  // a speaks first from its new port; b follows it there.
  ExpectEcho(a_, b_, 7001, "from the new port");
  EXPECT_EQ(StateOf(b_, a_).value("endpoint", ""), LoopbackOf(moved));
  json dial = Call(b_, "dial " + a_.ip + ":7000 to the new port");
  ASSERT_TRUE(dial.value("ok", false)) << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), "to the new port");
}

TEST_F(PathRecovery, RedialLeavesASessionOf180SecondsAloneAndStartsAnOlderOneAfresh) {
  Nodes(true);
  if (HasFatalFailure()) return;
  // b starts the session, so a holds it as the responder and does not
  // rekey on its own while its clock moves; then a dials b directly too.
  SetPeer(a_, b_);
  SetPeer(b_, a_, LoopbackOf(a_.port));
  ASSERT_TRUE(Eventually([&] { return LastHandshake(a_, b_) == kManualStart; }))
      << StateOf(a_, b_).dump();
  SetPeer(a_, b_, LoopbackOf(b_.port));
  const std::string b_first = LastHandshake(b_, a_);
  ASSERT_FALSE(b_first.empty());

  // 180 s on, with a's keepalives going out every 25 s: still one session.
  EXPECT_EQ(Must(a_, "advance 180s").value("now", ""), "2026-01-01T00:03:00Z");
  Must(a_, "redial " + b_.id);
  EXPECT_EQ(LastHandshake(a_, b_), kManualStart) << "the session was left alone";
  EXPECT_EQ(LastHandshake(b_, a_), b_first);

  // Just past it: the peer is started afresh and handshakes at once.
  Must(a_, "advance 1ms");
  Must(a_, "redial " + b_.id);
  ASSERT_TRUE(Eventually([&] { return LastHandshake(a_, b_) == "2026-01-01T00:03:00.001Z"; }))
      << StateOf(a_, b_).dump();
  ASSERT_TRUE(Eventually([&] { return LastHandshake(b_, a_) != b_first; }));
  ExpectEcho(a_, b_, 7000, "on the fresh session");
}

}  // namespace
}  // namespace e2e
