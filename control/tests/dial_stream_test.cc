// POST /dial through a real control socket: the refusals before the
// takeover, then the raw stream to a device that is a real TCP server on
// loopback, and the drain that cuts streams.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "control/server.h"
#include "http/answer_reader.h"
#include "netio/kernel.h"

namespace control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads conn to its end (or an error, or 10 s).
std::string ReadToEnd(netio::Conn& c) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Reads exactly n bytes (fewer at an early end).
std::string ReadN(netio::Conn& c, size_t n) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::string out(n, '\0');
  auto got = netio::ReadFull(c, out.data(), n);
  if (!got) out.clear();
  return out;
}

class DialStream : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cds-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.SocketPath = (dir_ / "c.sock").string();
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    device_ = *l;
    cfg_.Dial = [this](const base::Context& ctx, const std::string& host,
                       int port) -> base::Result<std::shared_ptr<netio::Conn>> {
      ++dials_;
      {
        std::unique_lock lock(mu_);
        asked_ = fmt::format("{}:{}", host, port);
        in_hook_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !hold_; });
      }
      if (host == "100.64.0.9") return base::Failf("no route to the device");
      return netio::Dial(ctx, "tcp", device_->LocalAddr().text);
    };
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Close());
    }
    (void)device_->Close();
    fs::remove_all(dir_);
  }

  void Serve() {
    auto s = ServeConfig(cfg_);
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
  }

  // Opens the control socket and sends POST /dial with body, then extra.
  std::shared_ptr<netio::Conn> Request(const std::string& body, const std::string& extra = "") {
    auto c = netio::Dial(base::Context::Background(), "unix", cfg_.SocketPath);
    EXPECT_TRUE(c) << c.error().text();
    EXPECT_TRUE((*c)->Write(http::RawRequest("POST", "/dial", "unix", {}, body) + extra));
    return *c;
  }

  struct Refusal {
    int status = 0;
    std::string body;
  };
  Refusal Refused(const std::string& body) {
    auto c = Request(body);
    http::AnswerReader r(c.get());
    auto head = r.ReadHead();
    if (!head) return {-1, head.error().text()};
    auto b = r.ReadBody(1 << 16);
    return {head->status, b ? *b : b.error().text()};
  }

  // A stream opened to the device: the client's end, past the 200 line.
  struct Stream {
    std::shared_ptr<netio::Conn> client;
    std::shared_ptr<netio::Conn> device;
    std::string early;  // stream bytes read with the answer head
  };
  Stream Open(const std::string& extra = "") {
    Stream s;
    s.client = Request(R"({"host":"100.64.0.2","port":22})", extra);
    auto d = device_->Accept();
    EXPECT_TRUE(d);
    s.device = *d;
    // The line exactly, then raw bytes.
    EXPECT_EQ(ReadN(*s.client, 19), "HTTP/1.1 200 OK\r\n\r\n");
    return s;
  }

  fs::path dir_;
  Config cfg_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<netio::Listener> device_;
  std::atomic<int> dials_{0};
  std::mutex mu_;  // guards the hook's hand-over below
  std::condition_variable cv_;
  bool hold_ = false;
  bool in_hook_ = false;
  std::string asked_;
};

TEST_F(DialStream, RefusesBeforeAnyStreamWithTheRouteTexts) {
  Serve();
  struct Case {
    std::string body;
    int status;
    std::string answer;
    int dials;  // the hook calls the case adds
  } cases[] = {
      {R"({"host":"100.64.0.2","port":2222})", 400,
       R"({"error":"dial is scoped to the ssh lane: port 22, not 2222"})", 0},
      {R"({"port":22})", 400, R"({"error":"dial needs a host and a port"})", 0},
      {R"({"host":"","port":22})", 400, R"({"error":"dial needs a host and a port"})", 0},
      {"host=b&port=22", 400, R"({"error":"dial needs a host and a port"})", 0},
      {R"({"host":"100.64.0.9","port":22})", 502,
       R"({"error":"dial 100.64.0.9:22: no route to the device"})", 1},
  };
  for (const auto& c : cases) {
    const int before = dials_;
    Refusal r = Refused(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    EXPECT_EQ(dials_ - before, c.dials) << c.body;
  }
  EXPECT_EQ(asked_, "100.64.0.9:22");
}

TEST_F(DialStream, WithoutADialerTheRouteAnswers503) {
  cfg_.Dial = nullptr;
  Serve();
  Refusal r = Refused(R"({"host":"100.64.0.2","port":22})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"this daemon cannot dial peers\"}");
}

TEST_F(DialStream, BytesBehindTheBodyComeFirstAndAHalfCloseLetsTheAnswerFlow) {
  Serve();
  Stream s = Open("SSH-2.0-client\r\n");
  // Sent in the same write as the request: first at the device, in order.
  EXPECT_TRUE(s.client->Write(std::string_view("more")));
  EXPECT_EQ(ReadN(*s.device, 20), "SSH-2.0-client\r\nmore");

  // The client ends its input: the device reads the end, and its answer,
  // written after that, still reaches the client until the device closes.
  ASSERT_TRUE(dynamic_cast<netio::HalfCloser&>(*s.client).CloseWrite());
  EXPECT_EQ(ReadToEnd(*s.device), "");
  EXPECT_TRUE(s.device->Write(std::string_view("answer after the end of input")));
  EXPECT_EQ(ReadN(*s.client, 29), "answer after the end of input");
  (void)s.device->Close();
  EXPECT_EQ(ReadToEnd(*s.client), "");
}

TEST_F(DialStream, TheDeviceClosingEndsTheStreamWhileTheClientStillSends) {
  Serve();
  Stream s = Open();
  EXPECT_TRUE(s.device->Write(std::string_view("bye")));
  (void)s.device->Close();
  EXPECT_EQ(ReadToEnd(*s.client), "bye");
}

TEST_F(DialStream, ADrainCutsLiveStreamsAndReturnsOnceTheirHandlersEnd) {
  Serve();
  Stream a = Open();
  Stream b = Open();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Drain(ctx));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (Stream* s : {&a, &b}) {
    EXPECT_EQ(ReadToEnd(*s->client), "");
    EXPECT_EQ(ReadToEnd(*s->device), "");
  }
}

TEST_F(DialStream, AStreamThatWouldStartDuringADrainIsRefused) {
  hold_ = true;
  Serve();
  auto client = Request(R"({"host":"100.64.0.2","port":22})");
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return in_hook_; });
  }
  // The drain starts while the handler is still dialing.
  std::thread drain([this] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    EXPECT_TRUE(server_->Drain(ctx));
    cancel();
  });
  // Once new connections are refused the registry is closing as well.
  for (int i = 0; i < 500; ++i) {
    if (!netio::Dial(base::Context::Background(), "unix", cfg_.SocketPath)) break;
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  auto device = device_->Accept();
  ASSERT_TRUE(device);
  // No 200 line, and the device's connection is closed.
  EXPECT_EQ(ReadToEnd(*client), "");
  EXPECT_EQ(ReadToEnd(**device), "");
  drain.join();
}

}  // namespace
}  // namespace control
