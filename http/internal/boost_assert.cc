// Boost's assertion handlers for every translation unit that includes
// Beast (http's and the fakes' in testing/), which are built with
// BOOST_ENABLE_ASSERT_HANDLER (the http_beast target in http/CMakeLists.txt).
//
// A failed assertion inside Beast is logged and the code after it goes on.
// Beast 1.74 holds at least one assertion that a peer can make fail on
// well-formed input: parse_chunk_header asserts that five bytes are
// buffered when the bytes after a last chunk come in small pieces, while
// the code after it handles the shorter case rightly. No peer may abort the
// process by how it splits its segments, so no Beast assertion aborts.
#include <unistd.h>

#include <boost/assert.hpp>
#include <string>

#include <fmt/format.h>

namespace boost {
namespace {

void Report(const char* expr, const char* msg, const char* function, const char* file, long line) {
  std::string text = fmt::format("http: Boost assertion {} failed in {} ({}:{}){}{}; going on\n",
                                 expr, function, file, line, msg ? ": " : "", msg ? msg : "");
  // One write, so that the line does not mix with other threads' output.
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  Report(expr, nullptr, function, file, line);
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file,
                          long line) {
  Report(expr, msg, function, file, line);
}

}  // namespace boost
