// Kernel TCP and Unix sockets on loopback: cancellation, deadlines, closing
// from other threads, half-close, dial errors and peer credentials.
#include "netio/kernel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "netio/tests/fake_conn.h"

namespace netio {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Pair {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Conn> client;
  std::shared_ptr<Conn> server;
};

Pair Connected(std::string_view network, std::string_view address) {
  Pair p;
  auto l = Listen(network, address);
  EXPECT_TRUE(l) << l.error().text();
  if (!l) return p;
  p.listener = *l;
  std::string target = network == "unix" ? std::string(address) : p.listener->LocalAddr().text;
  auto c = Dial(base::Context(), network, target);
  EXPECT_TRUE(c) << c.error().text();
  auto s = p.listener->Accept();
  EXPECT_TRUE(s) << s.error().text();
  if (c && s) {
    p.client = *c;
    p.server = *s;
  }
  return p;
}

Pair TCPPair() { return Connected("tcp4", "127.0.0.1:0"); }

// Gives a thread that is about to block the moment it needs to get there.
void LetItBlock() { std::this_thread::sleep_for(milliseconds(20)); }

std::string ReadAll(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(KernelConn, ContextCancelWakesABlockedReadAtOnce) {
  Pair p = TCPPair();
  ASSERT_TRUE(p.client);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto guard = CloseWhenDone(ctx, p.client);

  base::Error read_err;
  steady_clock::time_point returned;
  std::thread reader([&] {
    char buf[16];
    auto n = p.client->Read(buf, sizeof buf);
    returned = steady_clock::now();
    if (!n) read_err = n.error();
  });
  LetItBlock();
  auto cancelled = steady_clock::now();
  cancel();
  reader.join();
  EXPECT_LT(returned - cancelled, milliseconds(50));
  ASSERT_TRUE(read_err);
  EXPECT_TRUE(base::Is(read_err, base::ErrCanceled)) << read_err.text();
  EXPECT_FALSE(base::Is(read_err, ErrClosed));
  EXPECT_EQ(read_err.text(), fmt::format("read tcp4 {}->{}: context canceled",
                                         p.client->LocalAddr().text, p.client->RemoteAddr().text));

  // Aborted, the connection fails every later call with the same reason.
  auto w = p.client->Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrCanceled));
  EXPECT_TRUE(p.client->Close()) << "the owner's Close after an abort succeeds";
}

TEST(KernelConn, ReadDeadlines) {
  Pair p = TCPPair();
  ASSERT_TRUE(p.client);
  char buf[16];

  // A deadline ahead ends a read that gets nothing.
  auto start = steady_clock::now();
  ASSERT_TRUE(p.client->SetReadDeadline(start + milliseconds(30)));
  auto n = p.client->Read(buf, sizeof buf);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrTimeout)) << n.error().text();
  EXPECT_GE(took, milliseconds(30));
  EXPECT_LT(took, milliseconds(500));
  EXPECT_EQ(n.error().text(), fmt::format("read tcp4 {}->{}: i/o timeout",
                                          p.client->LocalAddr().text, p.client->RemoteAddr().text));

  // A passed deadline fails at once even with data waiting; clearing it reads.
  ASSERT_TRUE(p.server->Write("hello"));
  n = p.client->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrTimeout));
  ASSERT_TRUE(p.client->SetReadDeadline(kNoDeadline));
  n = p.client->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(buf, *n), "hello");

  // A deadline set from another thread reaches a read already blocked.
  base::Error err;
  std::thread reader([&] {
    auto r = p.client->Read(buf, sizeof buf);
    if (!r) err = r.error();
  });
  LetItBlock();
  ASSERT_TRUE(p.client->SetDeadline(steady_clock::now()));
  reader.join();
  EXPECT_TRUE(base::Is(err, ErrTimeout)) << err.text();
}

// Fills the peer's receive buffer so that the next write blocks.
std::string Big() { return std::string(32 << 20, 'x'); }

TEST(KernelConn, WriteDeadlineEndsABlockedWrite) {
  Pair p = TCPPair();
  ASSERT_TRUE(p.client);
  std::string big = Big();
  ASSERT_TRUE(p.client->SetWriteDeadline(steady_clock::now() + milliseconds(50)));
  auto w = p.client->Write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrTimeout)) << w.error().text();
}

TEST(KernelConn, CloseFromAThirdThreadWakesReaderAndWriter) {
  std::string big = Big();
  for (int round = 0; round < 20; ++round) {
    Pair p = TCPPair();
    ASSERT_TRUE(p.client);
    int fd = -1;
    ASSERT_TRUE(AsKernel(*p.client)->Control([&](int d) -> base::Status {
      fd = d;
      return {};
    }));

    std::atomic<int> woke{0};
    base::Error read_err, write_err;
    std::thread reader([&] {
      char buf[64];
      auto n = p.client->Read(buf, sizeof buf);
      if (!n) read_err = n.error();
      ++woke;
    });
    std::thread writer([&] {
      auto n = p.client->Write(big);
      if (!n) write_err = n.error();
      ++woke;
    });
    LetItBlock();
    ASSERT_EQ(woke.load(), 0);
    auto closed_at = steady_clock::now();
    std::thread closer([&] {
      ASSERT_TRUE(p.client->Close());
      // Descriptors opened now must not take the number while it is in use.
      int spare[4];
      for (int& s : spare) s = ::socket(AF_INET, SOCK_STREAM, 0);
      for (int s : spare) ::close(s);
    });
    closer.join();
    reader.join();
    writer.join();
    EXPECT_LT(steady_clock::now() - closed_at, milliseconds(200));
    EXPECT_TRUE(base::Is(read_err, ErrClosed)) << read_err.text();
    EXPECT_TRUE(base::Is(write_err, ErrClosed)) << write_err.text();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed once the last call left";

    auto again = p.client->Close();
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), ErrClosed));
    char b;
    auto late = p.client->Read(&b, 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(),
              fmt::format("read tcp4 {}->{}: use of closed network connection",
                          p.client->LocalAddr().text, p.client->RemoteAddr().text));
  }
}

TEST(KernelConn, AbortReasonReachesBlockedCalls) {
  Pair p = TCPPair();
  ASSERT_TRUE(p.server);
  const base::Error why("flow cut by the bridge");
  base::Error err;
  std::thread reader([&] {
    char buf[8];
    auto n = p.server->Read(buf, sizeof buf);
    if (!n) err = n.error();
  });
  LetItBlock();
  dynamic_cast<Abortable&>(*p.server).Abort(why);
  reader.join();
  EXPECT_TRUE(base::Is(err, why)) << err.text();
}

TEST(KernelConn, HalfCloseLetsTheAnswerFlowBack) {
  Pair p = TCPPair();
  ASSERT_TRUE(p.client);
  ASSERT_TRUE(p.client->Write("question"));
  ASSERT_TRUE(HalfClose(p.client));
  EXPECT_EQ(ReadAll(*p.server), "question") << "the far side sees the end of the stream";
  ASSERT_TRUE(p.server->Write("answer"));
  ASSERT_TRUE(p.server->Close());
  EXPECT_EQ(ReadAll(*p.client), "answer");

  auto w = p.client->Write("more");
  ASSERT_FALSE(w) << "writing after the half-close fails";
  EXPECT_EQ(ErrnoOf(w.error()), EPIPE) << w.error().text();
}

TEST(KernelConn, HalfCloseThroughWrappers) {
  Pair p = TCPPair();
  ASSERT_TRUE(p.client);
  auto wrapped = std::make_shared<testing::Wrapper>(std::make_shared<testing::Wrapper>(p.client));
  EXPECT_EQ(Underlying(wrapped), p.client);
  EXPECT_EQ(AsKernel(*wrapped), p.client.get());
  ASSERT_TRUE(HalfClose(wrapped));
  EXPECT_FALSE(wrapped->closed());
  EXPECT_EQ(ReadAll(*p.server), "");
  ASSERT_TRUE(p.server->Write("still here"));
  char buf[32];
  auto n = wrapped->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "still here");
}

TEST(KernelListener, CloseWakesABlockedAccept) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().text();
  base::Error err;
  std::thread acceptor([&] {
    auto c = (*l)->Accept();
    if (!c) err = c.error();
  });
  LetItBlock();
  ASSERT_TRUE((*l)->Close());
  acceptor.join();
  EXPECT_TRUE(base::Is(err, ErrClosed));
  EXPECT_EQ(err.text(),
            fmt::format("accept tcp {}: use of closed network connection", (*l)->LocalAddr().text));
  EXPECT_FALSE((*l)->Close());
}

TEST(KernelListener, EveryAddressTakesBothFamilies) {
  auto l = Listen("tcp", ":0");
  ASSERT_TRUE(l) << l.error().text();
  const std::string& addr = (*l)->LocalAddr().text;
  ASSERT_TRUE(addr.starts_with("[::]:")) << addr;
  std::string port = addr.substr(5);
  auto c = Dial(base::Context(), "tcp4", "127.0.0.1:" + port);
  ASSERT_TRUE(c) << c.error().text();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->RemoteAddr(), (*c)->LocalAddr()) << "IPv4 callers print as IPv4";
}

// A listener whose accept queue is full drops new SYNs, so a dial to it
// stays in progress until something ends it.
struct FullListener {
  std::shared_ptr<Listener> listener;
  std::vector<std::shared_ptr<Conn>> queued;
  std::string addr;
};

FullListener Full() {
  FullListener f;
  ListenOptions opts;
  opts.backlog = 0;
  auto l = Listen("tcp4", "127.0.0.1:0", opts);
  EXPECT_TRUE(l);
  f.listener = *l;
  f.addr = f.listener->LocalAddr().text;
  for (int i = 0; i < 8; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(100));
    auto c = Dial(ctx, "tcp4", f.addr);
    cancel();
    if (!c) break;
    f.queued.push_back(*c);
  }
  return f;
}

TEST(Dial, ContextEndsAConnectInProgress) {
  FullListener f = Full();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    LetItBlock();
    cancel();
  });
  auto start = steady_clock::now();
  auto c = Dial(ctx, "tcp4", f.addr);
  auto took = steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().text();
  EXPECT_EQ(c.error().text(), fmt::format("dial tcp4 {}: context canceled", f.addr));
  EXPECT_LT(took, milliseconds(500));

  auto [tctx, tcancel] = base::WithTimeout(base::Context(), milliseconds(30));
  auto t = Dial(tctx, "tcp4", f.addr);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), base::ErrDeadlineExceeded)) << t.error().text();
  tcancel();

  auto d = Dial(ctx, "tcp4", f.addr);
  ASSERT_FALSE(d) << "an ended context fails before dialling";
  EXPECT_TRUE(base::Is(d.error(), base::ErrCanceled));
}

TEST(Dial, ErrorTexts) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string taken = (*l)->LocalAddr().text;
  std::string port = taken.substr(taken.rfind(':') + 1);

  auto busy = Listen("tcp4", taken);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(),
            fmt::format("listen tcp4 {}: bind: address already in use", taken));
  EXPECT_EQ(ErrnoOf(busy.error()), EADDRINUSE);

  ASSERT_TRUE((*l)->Close());
  auto refused = Dial(base::Context(), "tcp", taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), fmt::format("dial tcp {}: connect: connection refused", taken));
  EXPECT_EQ(ErrnoOf(refused.error()), ECONNREFUSED);

  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:99999", "dial tcp: address 127.0.0.1:99999: invalid port"},
      {"sctp", "127.0.0.1:1", "dial sctp: unknown network sctp"},
      {"tcp4", "[::1]:1", "dial tcp4: address ::1: no suitable address found"},
      {"unix", "/nonexistent/dir/sock",
       "dial unix /nonexistent/dir/sock: connect: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = Dial(base::Context(), c.network, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Dial, ResolvesAName) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->LocalAddr().text;
  auto c = Dial(base::Context(), "tcp4", "localhost:" + addr.substr(addr.rfind(':') + 1));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->RemoteAddr().text, addr);
}

class UnixSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/netio-unix-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/control.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(UnixSocket, RoundTripWithPeerCredentials) {
  Pair p = Connected("unix", path_);
  ASSERT_TRUE(p.client);
  EXPECT_EQ(p.listener->LocalAddr(), (Addr{"unix", path_}));
  EXPECT_EQ(p.client->RemoteAddr().text, path_);
  EXPECT_EQ(p.server->LocalAddr().text, path_);

  auto wrapped = std::make_shared<testing::Wrapper>(p.server);
  auto uid = PeerUID(*wrapped);
  ASSERT_TRUE(uid) << uid.error().text();
  EXPECT_EQ(*uid, getuid());

  ASSERT_TRUE(p.client->Write("GET /status"));
  ASSERT_TRUE(HalfClose(p.client));
  EXPECT_EQ(ReadAll(*p.server), "GET /status");
  ASSERT_TRUE(p.server->Write("200"));
  ASSERT_TRUE(p.server->Close());
  EXPECT_EQ(ReadAll(*p.client), "200");
  EXPECT_FALSE(PeerUID(*p.server)) << "closed";

  Pair tcp = TCPPair();
  ASSERT_TRUE(tcp.server);
  EXPECT_FALSE(PeerUID(*tcp.server)) << "TCP carries no peer credentials";
  testing::FakeConn fake;
  EXPECT_FALSE(PeerUID(fake));
}

TEST_F(UnixSocket, ExistingSocketFileIsLeftAlone) {
  auto l = Listen("unix", path_);
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->Close());
  EXPECT_TRUE(std::filesystem::exists(path_)) << "closing leaves the file to the caller";
  auto again = Listen("unix", path_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            fmt::format("listen unix {}: bind: address already in use", path_));
}

}  // namespace
}  // namespace netio
