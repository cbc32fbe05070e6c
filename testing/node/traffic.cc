// Echo, sink, exchange, bulk and request/response rounds over netio::Conn.
#include "testing/node/traffic.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace overlaynode {
namespace {

// Size of the read buffers in readAll and both services, and the largest piece Bulk hands to a
// single Write.
constexpr size_t kChunk = 64 * 1024;

// Collects input until Read reports zero bytes, the end of the stream. The peer therefore has to
// finish its sending side before this returns; an error discards what was gathered so far.
base::Result<std::string> readAll(netio::Conn& c) {
  std::string out;
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = c.Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace

void ServeEcho(const std::shared_ptr<netio::Conn>& c) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = c->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!c->Write(buf.data(), *n)) break;
  }
  (void)netio::HalfClose(c);
  (void)c->Close();
}

void ServeSink(const std::shared_ptr<netio::Conn>& c) {
  std::vector<char> buf(kChunk);
  uint64_t total = 0;
  for (;;) {
    auto n = c->Read(buf.data(), buf.size());
    // A failed read sends no count, so the client cannot mistake a partial total for the answer.
    if (!n) {
      (void)c->Close();
      return;
    }
    if (*n == 0) break;
    total += *n;
  }
  (void)c->Write(fmt::format("{}\n", total));
  (void)c->Close();
}

base::Result<std::string> Exchange(const std::shared_ptr<netio::Conn>& c, const std::string& text) {
  if (auto w = c->Write(text); !w) return base::Fail(w.error());
  // The peer sees the end of its input only through this half-close, while our reading side stays
  // open for the answer.
  if (auto st = netio::HalfClose(c); !st) return base::Fail(st.error());
  return readAll(*c);
}

base::Result<BulkResult> Bulk(const std::shared_ptr<netio::Conn>& c, uint64_t bytes) {
  std::vector<char> chunk(kChunk, 'b');
  auto start = std::chrono::steady_clock::now();
  uint64_t left = bytes;
  while (left > 0) {
    // The last piece may be short: 150000 bytes go out as 65536, 65536 and 18928.
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (auto w = c->Write(chunk.data(), n); !w) return base::Fail(w.error());
    left -= n;
  }
  if (auto st = netio::HalfClose(c); !st) return base::Fail(st.error());
  auto answer = readAll(*c);
  if (!answer) return base::Fail(answer.error());
  // Taken after the sink's answer has arrived, so the time covers delivery to the sink and not
  // just the writes.
  auto end = std::chrono::steady_clock::now();
  uint64_t counted = 0;
  // Parsing stops at the newline. Text without a leading number leaves counted at 0, which fails
  // the comparison for any nonzero bytes.
  std::from_chars(answer->data(), answer->data() + answer->size(), counted);
  if (counted != bytes) return base::Failf("the sink counted {} bytes of {}", counted, bytes);
  BulkResult r;
  r.bytes = bytes;
  r.seconds = std::chrono::duration<double>(end - start).count();
  return r;
}

base::Result<RoundsResult> Rounds(const std::shared_ptr<netio::Conn>& c, int count, size_t size) {
  std::vector<char> out(size, 'r'), in(size);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (auto w = c->Write(out.data(), out.size()); !w) return base::Fail(w.error());
    // A stream may return the echo in pieces. Waiting for all of it keeps one request in flight
    // and stops leftovers from counting towards the next round.
    if (auto st = netio::ReadFull(*c, in.data(), in.size()); !st) return base::Fail(st.error());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  (void)c->Close();
  std::sort(us.begin(), us.end());
  RoundsResult r;
  r.rounds = count;
  if (!us.empty()) {
    r.p50us = us[us.size() / 2];
    // With 200 sorted samples p50us is index 100 and p99us index 198; a single sample serves as
    // both.
    r.p99us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  return r;
}

}  // namespace overlaynode
