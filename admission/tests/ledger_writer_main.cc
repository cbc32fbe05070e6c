// Pins one device after another in a slot's ledger, saying "pinned <n>" on
// standard error after each write has returned, until it is killed. The
// crash test kills it with SIGKILL at random moments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "admission/ledger.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path slot = argv[1];
  for (long n = std::atol(argv[2]);; ++n) {
    const std::string id = fmt::format("dev-{:012x}", n);
    auto u = admission::UpdateAdmissions(
        slot, [&](admission::AdmissionLedger& l, bool) -> base::Result<bool> {
          l.Pin(id, "key-" + std::to_string(n), "", "", "", "approved",
                std::chrono::system_clock::now());
          return true;
        });
    if (u.err) {
      fmt::print(stderr, "error {}\n", u.err.text());
      return 1;
    }
    fmt::print(stderr, "pinned {}\n", n);
    std::fflush(stderr);
  }
}
