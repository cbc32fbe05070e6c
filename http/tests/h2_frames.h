// A bare HTTP/2 client for tests and benchmarks: TLS offering "h2", frames
// written and read one by one, request heads encoded by hand (HPACK
// literals) and answer heads decoded with nghttp2's inflater, so a test can
// break the rules a real client keeps (ignore the stream cap, stay silent,
// send more than a window) and see each frame the server sends.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "netio/conn.h"
#include "netio/kernel.h"
#include "netio/tls.h"

namespace h2test {

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
};
inline constexpr uint8_t kEndStream = 0x1;
inline constexpr uint8_t kAck = 0x1;
inline constexpr uint8_t kEndHeaders = 0x4;

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
  // The 32-bit number at offset off of the payload (error codes, ids).
  uint32_t U32(size_t off) const {
    auto b = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<uint8_t>(payload[off + i]));
    };
    return (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) & 0x7fffffff;
  }
};

// HPACK integer with an n-bit prefix (RFC 7541 5.1), first byte ORed with hi.
inline void PutInt(std::string& out, uint8_t hi, int n, size_t v) {
  size_t max = (1u << n) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(hi | v));
    return;
  }
  out.push_back(static_cast<char>(hi | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A field as a literal without indexing, with a literal name.
inline void PutField(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(0);
  PutInt(out, 0, 7, name.size());
  out.append(name);
  PutInt(out, 0, 7, value.size());
  out.append(value);
}

// A request head: method, path, authority "h2.test", scheme https, extras.
inline std::string RequestBlock(
    std::string_view method, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string b;
  PutField(b, ":method", method);
  PutField(b, ":scheme", "https");
  PutField(b, ":path", path);
  PutField(b, ":authority", "h2.test");
  for (const auto& [n, v] : extra) PutField(b, n, v);
  return b;
}

class Client {
 public:
  // Dials addr over TLS (any certificate) offering alpn.
  static base::Result<std::unique_ptr<Client>> Dial(const std::string& addr,
                                                    std::vector<std::string> alpn = {"h2"}) {
    auto raw = netio::Dial(base::Context(), "tcp", addr);
    if (!raw) return std::unexpected(raw.error());
    netio::TLSClientConfig cfg;
    cfg.verify = [](const netio::CertChain&) -> base::Status { return {}; };
    cfg.alpn = std::move(alpn);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(10));
    auto tls = netio::TLSClient(ctx, *raw, cfg);
    cancel();
    if (!tls) return std::unexpected(tls.error());
    auto c = std::make_unique<Client>();
    c->conn_ = *tls;
    return c;
  }
  ~Client() {
    if (conn_) (void)conn_->Close();
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
  }

  netio::TLSConn& conn() { return *conn_; }

  // The connection preface and an empty SETTINGS frame.
  base::Status Preface() {
    if (auto st = conn_->Write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"); !st) {
      return std::unexpected(st.error());
    }
    return Send(kSettings, 0, 0, "");
  }

  base::Status Send(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string f;
    size_t n = payload.size();
    f.push_back(static_cast<char>(n >> 16));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int sh = 24; sh >= 0; sh -= 8) f.push_back(static_cast<char>(stream >> sh));
    f.append(payload);
    auto st = conn_->Write(f);
    if (!st) return std::unexpected(st.error());
    return {};
  }

  base::Status Request(uint32_t stream, std::string_view method, std::string_view path,
                       bool end_stream = true,
                       const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    return Send(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream,
                RequestBlock(method, path, extra));
  }

  base::Status WindowUpdate(uint32_t stream, uint32_t n) {
    std::string p;
    for (int sh = 24; sh >= 0; sh -= 8) p.push_back(static_cast<char>(n >> sh));
    return Send(kWindowUpdate, 0, stream, p);
  }

  // The next frame; answers the server's SETTINGS and PINGs on the way
  // (they are still returned).
  base::Result<Frame> Next() {
    uint8_t h[9];
    if (auto st = netio::ReadFull(*conn_, h, sizeof h); !st) return std::unexpected(st.error());
    Frame f;
    size_t len = static_cast<size_t>(h[0]) << 16 | static_cast<size_t>(h[1]) << 8 | h[2];
    f.type = h[3];
    f.flags = h[4];
    f.stream = (static_cast<uint32_t>(h[5]) << 24 | static_cast<uint32_t>(h[6]) << 16 |
                static_cast<uint32_t>(h[7]) << 8 | h[8]) &
               0x7fffffff;
    f.payload.resize(len);
    if (len > 0) {
      if (auto st = netio::ReadFull(*conn_, f.payload.data(), len); !st) {
        return std::unexpected(st.error());
      }
    }
    if (f.type == kSettings && !(f.flags & kAck)) (void)Send(kSettings, kAck, 0, "");
    if (f.type == kPing && !(f.flags & kAck)) (void)Send(kPing, kAck, 0, f.payload);
    if (f.type == kData && len > 0) {
      // Keeps the windows open: the client takes everything at once. The
      // connection's is topped up in steps, a stream's while it runs.
      unacked_ += len;
      if (unacked_ >= kWindowStep) {
        (void)WindowUpdate(0, static_cast<uint32_t>(unacked_));
        unacked_ = 0;
      }
      if (!(f.flags & kEndStream)) (void)WindowUpdate(f.stream, static_cast<uint32_t>(len));
    }
    return f;
  }

  // The fields of a HEADERS frame's block (no padding or priority sent by
  // the server under test).
  std::vector<std::pair<std::string, std::string>> Decode(const Frame& f) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!inflater_) nghttp2_hd_inflate_new(&inflater_);
    const auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
    size_t left = f.payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= static_cast<size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                         std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (used == 0 && left == 0) break;
    }
    return out;
  }

  static std::string Field(const std::vector<std::pair<std::string, std::string>>& fs,
                           std::string_view name) {
    for (const auto& [n, v] : fs) {
      if (n == name) return v;
    }
    return "";
  }

 private:
  static constexpr size_t kWindowStep = 16 << 10;
  std::shared_ptr<netio::TLSConn> conn_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  size_t unacked_ = 0;  // DATA bytes of the connection's window not given back yet
};

}  // namespace h2test
