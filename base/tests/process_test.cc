/*
 * Runs real programs through RunProgram and checks how a caller tells apart a normal exit, a death
 * by signal and a program that did not start.
 */
#include "base/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

using ::testing::HasSubstr;

TEST(RunProgramTest, FeedsInputAndCollectsBothStreams) {
  // More input than a pipe holds, so writing and reading must interleave.
  const std::string big(1 << 20, 'k');
  // A non-zero exit is still a successful run: the result holds a value, and Success and
  // StatusText report the code.
  auto r = RunProgram({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, big);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output, big);
  EXPECT_EQ(r->errors, "oops\n");
  EXPECT_FALSE(r->Success());
  EXPECT_EQ(r->StatusText(), "exit status 3");
}

TEST(RunProgramTest, ProgramThatIgnoresItsInputDoesNotKillTheCaller) {
  // The program exits without reading. Writing to a pipe without a reader raises SIGPIPE, which by
  // default would end this process.
  auto r = RunProgram({"/bin/true"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Success());
  EXPECT_EQ(r->StatusText(), "exit status 0");
}

TEST(RunProgramTest, SignalAndMissingProgram) {
  auto killed = RunProgram({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed) << killed.error().text();
  EXPECT_EQ(killed->StatusText(), "signal: killed");

  auto missing = RunProgram({"/nonexistent/security"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fork/exec /nonexistent/security: no such file or directory");
}

}  // namespace
}  // namespace base
