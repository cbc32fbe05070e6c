// Bodies held in memory, whole-body reads and the size cap.
#include "http/body.h"

#include <atomic>
#include <cstring>

namespace http {
namespace {

// Supplies bodies from memory, caps how much can be read from another body, and gathers a whole
// body into a string. Read hands out the next bytes until a 0 marks the end; the cap counts down
// what it passes on and fails for good once its source gives more.
class MemoryBody : public Body {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(void* buf, size_t len) override {
    if (closed_.load()) return std::unexpected(ErrBodyReadAfterClose);
    size_t n = std::min(len, data_.size() - off_);
    std::memcpy(buf, data_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Status Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string data_;
  size_t off_ = 0;
  std::atomic<bool> closed_{false};
};

class CappedBody : public Body {
 public:
  CappedBody(std::shared_ptr<Body> inner, int64_t n) : inner_(std::move(inner)), left_(n) {}
  base::Result<size_t> Read(void* buf, size_t len) override {
    if (hit_) return std::unexpected(ErrBodyTooLarge);
    if (len == 0) return 0;
    // Ask for one byte more than allowed, to tell "exactly n" from "more".
    size_t want = std::min<int64_t>(static_cast<int64_t>(len), left_ + 1);
    auto n = inner_->Read(buf, want);
    if (!n) return n;
    if (static_cast<int64_t>(*n) <= left_) {
      left_ -= static_cast<int64_t>(*n);
      return n;
    }
    // With 5 bytes left and len 10, six are asked for; if six come, five are returned and hit_
    // makes the next Read fail. With none left, the extra byte brings the error at once.
    size_t keep = static_cast<size_t>(left_);
    left_ = 0;
    hit_ = true;
    if (keep > 0) return keep;
    return std::unexpected(ErrBodyTooLarge);
  }
  base::Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<Body> inner_;
  int64_t left_;
  bool hit_ = false;
};

}  // namespace

std::shared_ptr<Body> StringBody(std::string data) {
  return std::make_shared<MemoryBody>(std::move(data));
}

base::Result<std::string> ReadAll(Body& body, int64_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    // Checked after the append, so out can pass the limit by up to one chunk before the call
    // fails.
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit)
      return std::unexpected(ErrBodyTooLarge);
  }
}

std::shared_ptr<Body> MaxBytesBody(std::shared_ptr<Body> body, int64_t n) {
  return std::make_shared<CappedBody>(std::move(body), n);
}

}  // namespace http
