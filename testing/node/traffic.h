// Test traffic over any stream connection (overlay or kernel TCP alike):
// an echo service, a sink that answers with the byte count it read, a bulk
// transfer into a sink and request/response rounds against an echo. The
// overlay node program and the engine benchmark use the same code on both
// sides of a comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "netio/conn.h"

namespace overlaynode {

// Writes back what it reads until the end of the stream, then half-closes.
void ServeEcho(const std::shared_ptr<netio::Conn>& c);
// Reads to the end of the stream, then writes the count read as decimal
// text and a newline, and closes.
void ServeSink(const std::shared_ptr<netio::Conn>& c);

// Writes the text, half-closes, reads the answer to its end.
base::Result<std::string> Exchange(const std::shared_ptr<netio::Conn>& c, const std::string& text);

struct BulkResult {
  uint64_t bytes = 0;
  double seconds = 0;
  double MBps() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};
// Sends bytes into a sink and waits for its count (which must match).
base::Result<BulkResult> Bulk(const std::shared_ptr<netio::Conn>& c, uint64_t bytes);

struct RoundsResult {
  int rounds = 0;
  double p50us = 0, p99us = 0;
};
// count rounds of size bytes out and the same size back from an echo.
base::Result<RoundsResult> Rounds(const std::shared_ptr<netio::Conn>& c, int count, size_t size);

}  // namespace overlaynode
