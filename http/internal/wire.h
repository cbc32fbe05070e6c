// The HTTP/1.1 wire, for the server and the client transport: a buffered
// reader that parses message heads and bodies off a netio::Conn (Beast's
// parser, kept inside wire.cc), the writing of heads, and a write buffer.
// Private to the http module.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/header.h"
#include "netio/conn.h"

namespace http::wire {

// The connection ended cleanly before the first byte of a message.
inline const base::Error ErrEOF = base::NewSentinel("EOF");
// A message head over the reader's header limit (its bytes or its fields).
inline const base::Error ErrHeaderTooLarge = base::NewSentinel("http: header too large");
// Bytes that are not HTTP.
inline const base::Error ErrMalformed = base::NewSentinel("malformed HTTP message");

struct Head {
  // Requests
  std::string method;
  std::string target;
  // Responses
  int status = 0;
  std::string reason;

  int version = 11;  // 10 or 11
  Header header;
  bool keep_alive = true;
  bool chunked = false;
  std::optional<uint64_t> content_length;
  bool upgrade = false;
  // The message has a body to read (length, chunked, or until close).
  bool has_body = false;
};

struct Limits {
  uint32_t header_bytes = 1 << 20;
  // Fields a head may carry (each line counts, repeated names too).
  uint32_t header_fields = kDefaultMaxHeaderFields;
  // Reading more body than this fails with ErrBodyTooLarge (none: unlimited).
  std::optional<uint64_t> body_bytes;
};

// Reads messages off one connection. Not thread-safe: one reader thread.
class Reader {
 public:
  explicit Reader(netio::Conn* conn);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads a request head (the reader then stands at its body).
  base::Result<Head> ReadRequestHead(const Limits& limits);
  // Reads a response head; skip_body for answers to HEAD. 1xx heads other
  // than 101 are read past and dropped, up to kMaxInformational of them
  // (more fail with ErrTooManyInformational, both in http/client.h).
  base::Result<Head> ReadResponseHead(const Limits& limits, bool skip_body);
  // Reads body bytes of the current message; 0 at its end. After a failed
  // read every later one fails alike.
  base::Result<size_t> ReadBody(void* buf, size_t len);
  // True once the current message's body has been read to its end (never
  // after a failed read: the connection then cannot carry another message).
  bool BodyDone() const;

  // Blocks until at least one byte is buffered (EOF: ErrEOF).
  base::Status Fill();
  size_t Buffered() const;
  // Takes every buffered byte out of the reader.
  std::string TakeBuffered();
  // Appends bytes behind what is buffered (read elsewhere off the same conn).
  void Append(std::string_view bytes);

 private:
  base::Result<size_t> ReadBodyRaw(void* buf, size_t len);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bytes of a head, written by Beast's serializer: "HTTP/1.1 200 OK\r\n"
// then the fields in the order given, then "\r\n".
std::string ResponseHead(int version, int status, std::string_view reason,
                         const std::vector<std::pair<std::string, std::string>>& fields);
std::string RequestHead(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& fields);

// True when name is a valid header name and value carries no CR, LF or NUL.
bool ValidFieldName(std::string_view name);
bool ValidFieldValue(std::string_view value);

// A write buffer over a connection: small writes gather until Flush or
// until the buffer is full.
class Writer {
 public:
  explicit Writer(netio::Conn* conn, size_t size = 8192) : conn_(conn), size_(size) {}
  base::Status Write(std::string_view data);
  base::Status Flush();
  // Run before and after every write to the connection (the server arms
  // and disarms its write stall deadline there).
  void SetWriteHooks(std::function<void()> before, std::function<void()> after) {
    before_write_ = std::move(before);
    after_write_ = std::move(after);
  }
  size_t Pending() const { return buf_.size(); }
  // The first write error; later writes fail with it.
  const base::Error& err() const { return err_; }

 private:
  base::Result<size_t> WriteConn(std::string_view data);

  netio::Conn* conn_;
  size_t size_;
  std::string buf_;
  base::Error err_;
  std::function<void()> before_write_;
  std::function<void()> after_write_;
};

// Writes one chunk of a chunked body ("1a\r\n...\r\n"); empty data writes
// nothing.
base::Status WriteChunk(Writer& w, std::string_view data);
// The last chunk and the end of the body.
base::Status WriteLastChunk(Writer& w);

}  // namespace http::wire
