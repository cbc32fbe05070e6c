// The messages between the app and its helper on the helper's Unix-domain
// stream socket.
//
// A request is one frame: a four-byte big-endian length, then the request's
// name (one byte of length, the name), its JSON text (four bytes of length,
// the text) and the authorization bytes (two bytes of length, the bytes).
// The reply is one frame whose body is the reply's JSON text. A connection
// carries any number of requests, each answered before the next is read. The
// helper gives a peer that fails its code-signing requirement no reply at
// all: it closes the connection.
//
// The request names: "status", "perform" (text: the request), "record"
// (text: the line count as a JSON number), "setGrants" (text: the request,
// with the authorization), "forget" (the authorization alone) and
// "authorize" (text: {"user", "password"}; the reply's "form" is the base64
// of a one-shot authorization for one later request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "netio/conn.h"
#include "probe/shared/signing.h"

namespace probe::wire {

inline constexpr std::size_t kMaxRequestBytes = 1 << 20;
inline constexpr std::size_t kMaxReplyBytes = 64 << 20;
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxAuthorizationBytes = 65535;

struct Request {
  std::string name;
  std::string text;
  std::string authorization;
};

// The frame's body of a request, and back.
std::string encodeRequest(const Request& r);
base::Result<Request> decodeRequest(std::string_view body);

// Writes one frame.
base::Status writeFrame(netio::Conn& c, std::string_view body);

// Reads one frame of at most max bytes. The wait for its first byte ends at
// idleDeadline (kNoDeadline waits on); once it has begun, the rest must come
// within headLimit, so a peer that sends half a frame cannot hold the reader.
// A clean end of stream before any byte fails with netio::ErrUnexpectedEOF
// wrapped as "connection closed".
inline const base::Error ErrClosedBeforeRequest = base::NewSentinel("connection closed");
base::Result<std::string> readFrame(netio::Conn& c, std::size_t max, base::SteadyTime idleDeadline,
                                    base::Duration headLimit);

// The client's one call: connects to the socket, checks the helper's own
// signature when a requirement is given, sends the request and reads its one
// reply, all within timeout. Fails with why no reply came.
base::Result<std::string> ask(const std::string& socketPath, const Request& request,
                              base::Duration timeout,
                              const signing::Requirement* helperRequirement = nullptr);

}  // namespace probe::wire
