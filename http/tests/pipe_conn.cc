// In-memory connections for the HTTP layer's unit tests, with pieces as
// small and buffers as full as a test asks for.
#include "http/tests/pipe_conn.h"

#include <chrono>
#include <cstring>

namespace http::testing {

class PipeBuffer {
 public:
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::string data;
  bool write_closed = false;   // the writer half-closed or closed: EOF after data
  bool reader_closed = false;  // the reading side closed: writes fail
  base::Error abort;           // set by Abort: reads fail with it
  base::SteadyTime read_deadline{};
  base::SteadyTime write_deadline{};
  size_t read_limit = 0;                 // most bytes one Read takes (0: no limit)
  size_t capacity = 0;                   // most unread bytes before writes wait (0: no limit)
  int writers_waiting = 0;               // Write calls blocked for want of room
  std::condition_variable writer_waits;  // a Write starts waiting for room
  int readers_waiting = 0;               // Read calls blocked for want of data
  std::condition_variable reader_waits;  // a Read starts waiting for data
};

namespace {
bool Past(base::SteadyTime d) {
  return d != netio::kNoDeadline && std::chrono::steady_clock::now() >= d;
}
}  // namespace

PipeConn::PipeConn(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out,
                   std::string local, std::string remote)
    : in_(std::move(in)),
      out_(std::move(out)),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

PipeConn::~PipeConn() { (void)Close(); }

base::Result<size_t> PipeConn::Read(void* buf, size_t len) {
  std::unique_lock lk(in_->mu);
  for (;;) {
    if (in_->abort) return std::unexpected(in_->abort);
    if (in_->reader_closed) return std::unexpected(netio::ErrClosed);
    if (!in_->data.empty()) {
      size_t n = std::min(len, in_->data.size());
      if (in_->read_limit > 0) n = std::min(n, in_->read_limit);
      std::memcpy(buf, in_->data.data(), n);
      in_->data.erase(0, n);
      in_->cv.notify_all();
      return n;
    }
    if (in_->write_closed) return 0;
    if (Past(in_->read_deadline)) return std::unexpected(netio::ErrTimeout);
    ++in_->readers_waiting;
    in_->reader_waits.notify_all();
    if (in_->read_deadline != netio::kNoDeadline) {
      in_->cv.wait_until(lk, in_->read_deadline);
    } else {
      in_->cv.wait(lk);
    }
    --in_->readers_waiting;
  }
}

base::Result<size_t> PipeConn::Write(const void* buf, size_t len) {
  {
    std::lock_guard lk(in_->mu);
    if (in_->abort) return std::unexpected(in_->abort);
    if (in_->reader_closed) return std::unexpected(netio::ErrClosed);
  }
  std::unique_lock lk(out_->mu);
  const char* p = static_cast<const char*>(buf);
  size_t left = len;
  while (left > 0) {
    if (out_->write_closed || out_->reader_closed) {
      return std::unexpected(base::Error("write: broken pipe"));
    }
    if (Past(out_->write_deadline)) return std::unexpected(netio::ErrTimeout);
    size_t room = left;
    if (out_->capacity > 0)
      room = out_->data.size() < out_->capacity ? out_->capacity - out_->data.size() : 0;
    if (room == 0) {
      ++out_->writers_waiting;
      out_->writer_waits.notify_all();
      if (out_->write_deadline != netio::kNoDeadline) {
        out_->cv.wait_until(lk, out_->write_deadline);
      } else {
        out_->cv.wait(lk);
      }
      --out_->writers_waiting;
      continue;
    }
    size_t n = std::min(room, left);
    out_->data.append(p, n);
    out_->cv.notify_all();
    p += n;
    left -= n;
  }
  return len;
}

base::Status PipeConn::Close() {
  bool was;
  {
    std::lock_guard lk(in_->mu);
    was = in_->reader_closed;
    in_->reader_closed = true;
    in_->cv.notify_all();
  }
  {
    std::lock_guard lk(out_->mu);
    out_->write_closed = true;
    out_->cv.notify_all();
  }
  if (was) return std::unexpected(netio::ErrClosed);
  return {};
}

base::Status PipeConn::CloseWrite() {
  std::lock_guard lk(out_->mu);
  out_->write_closed = true;
  out_->cv.notify_all();
  return {};
}

void PipeConn::Abort(const base::Error& why) {
  {
    std::lock_guard lk(in_->mu);
    if (!in_->abort) in_->abort = why;
    in_->cv.notify_all();
  }
  std::lock_guard lk(out_->mu);
  out_->write_closed = true;
  out_->cv.notify_all();
}

base::Status PipeConn::SetDeadline(base::SteadyTime t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

base::Status PipeConn::SetReadDeadline(base::SteadyTime t) {
  std::lock_guard lk(in_->mu);
  in_->read_deadline = t;
  in_->cv.notify_all();
  return {};
}

base::Status PipeConn::SetWriteDeadline(base::SteadyTime t) {
  std::lock_guard lk(out_->mu);
  out_->write_deadline = t;
  out_->cv.notify_all();
  return {};
}

bool PipeConn::AwaitPeerReading(base::Duration real_limit) {
  std::unique_lock lk(out_->mu);
  // A reader waits only with nothing to read, so it is when one starts
  // waiting that this comes true.
  return out_->reader_waits.wait_for(
      lk, real_limit, [&] { return out_->data.empty() && out_->readers_waiting > 0; });
}

void PipeConn::LimitReads(size_t n) {
  std::lock_guard lk(in_->mu);
  in_->read_limit = n;
}

void PipeConn::LimitUnread(size_t n) {
  std::lock_guard lk(in_->mu);
  in_->capacity = n;
  in_->cv.notify_all();
}

bool PipeConn::AwaitPeerWriting(base::Duration real_limit) {
  std::unique_lock lk(in_->mu);
  // A writer waits only with no room left, so it is when one starts waiting
  // that this comes true.
  return in_->writer_waits.wait_for(lk, real_limit, [&] {
    return in_->writers_waiting > 0 && in_->capacity > 0 && in_->data.size() >= in_->capacity;
  });
}

bool PipeConn::closed() const {
  std::lock_guard lk(in_->mu);
  return in_->reader_closed;
}

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe(std::string a, std::string b) {
  auto ab = std::make_shared<PipeBuffer>();
  auto ba = std::make_shared<PipeBuffer>();
  auto ca = std::make_shared<PipeConn>(ba, ab, a, b);
  auto cb = std::make_shared<PipeConn>(ab, ba, b, a);
  return {ca, cb};
}

base::Result<std::shared_ptr<netio::Conn>> PipeListener::Accept() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !pending_.empty(); });
  if (closed_) return std::unexpected(netio::ErrClosed);
  auto c = pending_.front();
  pending_.pop_front();
  return c;
}

void PipeListener::LimitServerReads(size_t n) {
  std::lock_guard lk(mu_);
  server_reads_ = n;
}

base::Status PipeListener::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return std::unexpected(netio::ErrClosed);
  closed_ = true;
  cv_.notify_all();
  return {};
}

base::Result<std::shared_ptr<netio::Conn>> PipeListener::Dial(std::string client_addr) {
  auto [client, server] = Pipe(client_addr, "pipe:80");
  std::lock_guard lk(mu_);
  if (closed_) return std::unexpected(base::Error("dial pipe: connection refused"));
  server->LimitReads(server_reads_);
  pending_.push_back(server);
  cv_.notify_all();
  return client;
}

}  // namespace http::testing
