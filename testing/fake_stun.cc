// The test STUN server: one socket, one serving thread that wakes every
// 50 ms to look whether it should stop (the socket is closed only after
// the thread has left).
#include "testing/fake_stun.h"

#include <fmt/format.h>

#include <cstdlib>
#include <span>

#include "stun/message.h"

namespace stuntest {

namespace {
constexpr base::Duration kWake = base::milliseconds(50);
}  // namespace

FakeStun::FakeStun(const std::string& listen) {
  auto c = netio::ListenUDP("udp4", listen);
  if (!c) {
    fmt::print(stderr, "fake stun: listen on {}: {}\n", listen, c.error());
    std::abort();
  }
  conn_ = *c;
  port_ = conn_->LocalAddr().port();
  serving_ = std::thread([this] { Serve(); });
}

FakeStun::~FakeStun() {
  stop_.store(true);
  serving_.join();
  (void)conn_->Close();
}

void FakeStun::Serve() {
  uint8_t buf[1500];
  while (!stop_.load()) {
    (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + kWake);
    auto got = conn_->ReadFrom(buf, sizeof buf);
    if (!got) continue;
    auto msg = stun::Parse(std::span<const uint8_t>(buf, got->first));
    if (!msg || msg->Type != stun::kBindingRequest) continue;
    const std::vector<uint8_t> answer =
        stun::MarshalBindingSuccess(msg->TransactionID, got->second);
    if (conn_->WriteTo(answer.data(), answer.size(), got->second)) answered_.fetch_add(1);
  }
}

}  // namespace stuntest
