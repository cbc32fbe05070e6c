// The websocket client's memory against frame headers that announce more
// than comes. This program replaces the global operator new to see the
// largest single allocation, so it is a test program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "http/websocket.h"
#include "testing/http_test_server.h"
#include "testing/http_ws_echo.h"

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};

void* Allocate(size_t n) {
  if (watching.load(std::memory_order_relaxed)) {
    size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* AllocateOrNull(size_t n) noexcept {
  try {
    return Allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// Every form of the unaligned operators, so that each allocation is freed by
// its own family (the aligned ones stay the runtime's, a family of their own).
// GCC sees the malloc behind operator new and the free behind operator
// delete once both are inlined (as the ThreadSanitizer build does), and
// takes the pair for a mismatch; here they are one family by construction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace http {
namespace {

// A frame header may announce up to the read limit, or past it, and send
// little or nothing more: the read fails, and the room it took follows what
// came, not what was announced.
TEST(WebSocketMemoryTest, AnAnnouncedLengthIsNotAllocatedBeforeItArrives) {
  struct Case {
    const char* name;
    size_t read_limit;  // 0: the default
    size_t announced;
    size_t sent;
    bool read_limit_error;
  } cases[] = {
      {"over the limit", 64 << 10, 4 << 20, 0, true},
      {"within the default limit", 0, kDefaultWebSocketReadLimit / 2, 4096, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httptest::WebSocketEcho echo;
    httptest::Server srv(echo.Handler());
    WebSocketConfig cfg;
    cfg.read_limit = tc.read_limit;
    auto w = WebSocket::Dial(base::Context(), "ws" + srv.URL().substr(4) + "/", cfg);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->SetReadDeadline(std::chrono::steady_clock::now() + base::seconds(10)));
    std::string command =
        fmt::format("frame:{}:{}{}", tc.announced, tc.sent, tc.read_limit_error ? "" : ":close");
    ASSERT_TRUE((*w)->WriteMessage(MessageType::kText, command));
    largest = 0;
    watching = true;
    auto m = (*w)->ReadMessage();
    watching = false;
    ASSERT_FALSE(m);
    EXPECT_EQ(base::Is(m.error(), ErrReadLimit), tc.read_limit_error) << m.error().text();
    EXPECT_LT(largest.load(), size_t{1} << 20) << "room made for " << tc.announced << " bytes";
  }
}

}  // namespace
}  // namespace http
