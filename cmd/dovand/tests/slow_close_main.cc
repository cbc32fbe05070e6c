// dovand's entry with a slow Close: DOVAND_TEST_CLOSE_DELAY (a duration
// such as "3s") is slept on the closing task before the daemon's Close.
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "cmd/dovand/entry.h"

int main(int argc, char** argv) {
  dovand::cmd::Hooks hooks;
  if (const char* v = std::getenv("DOVAND_TEST_CLOSE_DELAY")) {
    if (auto d = base::ParseDuration(v)) {
      hooks.before_close = [delay = *d] { std::this_thread::sleep_for(delay); };
    }
  }
  return dovand::cmd::Main(argc, argv, hooks);
}
