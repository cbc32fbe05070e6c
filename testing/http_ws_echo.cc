// The test websocket server on Beast's server side.
#include "testing/http_ws_echo.h"

#include <utility>  // before Asio: GCC 12 in C++23 mode

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdio>
#include <thread>

#include "http/internal/conn_stream.h"

namespace httptest {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;

// Takes over an HTTP connection, completes the websocket handshake on it and then answers messages
// until either side ends the connection. The request is first rebuilt in Beast's form; after that
// each message is either obeyed as a text command or echoed. The returned handler captures this,
// so the WebSocketEcho must outlive every call of it.
http::Handler WebSocketEcho::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) {
    if (on_request) on_request(r);
    // The HTTP server has already read the request off the connection, so accept is handed a copy
    // of it.
    beast::http::request<beast::http::string_body> req;
    req.method_string({r.method.data(), r.method.size()});
    req.target({r.request_uri.data(), r.request_uri.size()});
    req.version(11);
    req.set(beast::http::field::host, beast::string_view(r.host.data(), r.host.size()));
    for (const auto& f : r.header.Fields()) {
      for (const auto& v : f.values)
        req.insert(beast::string_view(f.name.data(), f.name.size()),
                   beast::string_view(v.data(), v.size()));
    }
    auto h = w.Hijack();
    if (!h) return;
    // The stream holds a raw pointer into h, which is declared first and so outlives it.
    ws::stream<http::internal::ConnStream> s(http::internal::ConnStream(h->conn.get()));
    boost::system::error_code ec;
    s.accept(req, ec);
    if (ec) {
      (void)h->conn->Close();
      return;
    }
    if (stall_until) {
      while (!stall_until()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (;;) {
      beast::flat_buffer buf;
      s.read(buf, ec);
      if (ec) {
        // Only a finished websocket close is recorded; a dropped connection leaves the fields as
        // they were.
        if (ec == ws::error::closed) {
          std::lock_guard lk(mu);
          close_code = s.reason().code;
          close_reason = s.reason().reason.c_str();
        }
        break;
      }
      std::string msg = beast::buffers_to_string(buf.data());
      if (s.got_text() && (msg == "close-me" || msg.starts_with("close-with:"))) {
        std::string reason = msg == "close-me" ? "bye" : msg.substr(11);
        s.close(ws::close_reason(ws::close_code::normal,
                                 beast::string_view(reason.data(), reason.size())),
                ec);
        break;
      }
      if (s.got_text() && msg.starts_with("frame:")) {
        // "frame:<n>:<m>[:close]": the header of a binary frame announcing
        // n bytes and the first m of them, written raw; then, with
        // ":close", the connection is closed.
        size_t n = 0, m = 0;
        char close[8] = {};
        std::sscanf(msg.c_str(), "frame:%zu:%zu:%7s", &n, &m, close);
        std::string raw = {'\x82', '\x7f'};
        // The 127 in the second byte announces a 64-bit big-endian length: n = 300 ends in the
        // bytes 01 2c.
        for (int shift = 56; shift >= 0; shift -= 8)
          raw.push_back(static_cast<char>((uint64_t{n} >> shift) & 0xff));
        raw.append(m, 'x');
        // This goes out beneath Beast's stream, which knows nothing of it.
        if (!h->conn->Write(raw) || std::string_view(close) == "close") break;
        continue;
      }
      if (s.got_text() && msg.starts_with("big:")) {
        s.text(false);
        s.write(boost::asio::buffer(std::string(std::stoul(msg.substr(4)), 'x')), ec);
        if (ec) break;
        continue;
      }
      // The type setting stays on the stream, and "big:" leaves it binary, so each echo sets it
      // anew.
      s.text(s.got_text());
      s.write(buf.data(), ec);
      if (ec) break;
    }
    (void)h->conn->Close();
  };
}

}  // namespace httptest
