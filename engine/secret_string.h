// SecretString: the engine's buffer for key material (the private key, the
// device text whose first line is the private key). Every block it lets go
// of is zeroed first: on destruction, on Clear, and on each reallocation as
// it grows (the old block is zeroed as it is freed), and a moved-from string
// is wiped too. The bytes never pass through a std::string on the way, so a
// writer that reserves up front leaves no copy of a key behind.
//
// The wiping sits in an allocator (WipingAllocator) over an upstream
// allocator; tests put a checking upstream beneath it to see every freed
// block. The small-string buffer inside the object is wiped by the
// destructor through the string itself (resized to its capacity first).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <sodium.h>

namespace engine {

template <class T, class Upstream = std::allocator<T>>
struct WipingAllocator : Upstream {
  using value_type = T;
  template <class U>
  struct rebind {
    using other =
        WipingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
  };

  WipingAllocator() = default;
  template <class U, class V>
  WipingAllocator(const WipingAllocator<U, V>& other) : Upstream(static_cast<const V&>(other)) {}

  T* allocate(size_t n) { return std::allocator_traits<Upstream>::allocate(*this, n); }
  void deallocate(T* p, size_t n) {
    sodium_memzero(p, n * sizeof(T));
    std::allocator_traits<Upstream>::deallocate(*this, p, n);
  }

  template <class U, class V>
  bool operator==(const WipingAllocator<U, V>& other) const {
    return static_cast<const Upstream&>(*this) == static_cast<const V&>(other);
  }
};

template <class Alloc>
class BasicSecretString {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, Alloc>;

  BasicSecretString() = default;
  explicit BasicSecretString(std::string_view s) { Append(s); }
  BasicSecretString(const BasicSecretString&) = delete;
  BasicSecretString& operator=(const BasicSecretString&) = delete;
  // A move hands the block over; what stays behind in the source (its
  // small-string buffer) is wiped.
  BasicSecretString(BasicSecretString&& other) noexcept : s_(std::move(other.s_)) { other.Clear(); }
  BasicSecretString& operator=(BasicSecretString&& other) noexcept {
    if (this != &other) {
      Clear();
      s_ = std::move(other.s_);
      other.Clear();
    }
    return *this;
  }
  ~BasicSecretString() { Clear(); }

  void Reserve(size_t n) { s_.reserve(n); }
  void Append(std::string_view s) { s_.append(s.data(), s.size()); }
  void Append(char c) { s_.push_back(c); }

  // Zeroes every byte of the buffer, the spare capacity included, and
  // empties the string (the block is kept for reuse).
  void Clear() {
    s_.resize(s_.capacity());
    sodium_memzero(s_.data(), s_.size());
    s_.clear();
  }

  std::string_view View() const { return s_; }
  const char* data() const { return s_.data(); }
  size_t size() const { return s_.size(); }
  size_t capacity() const { return s_.capacity(); }
  bool empty() const { return s_.empty(); }

 private:
  Storage s_;
};

using SecretString = BasicSecretString<WipingAllocator<char>>;

}  // namespace engine
