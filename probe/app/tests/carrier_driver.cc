// Runs the carrier as the command line would, with its waits shortened:
//
//   carrier_driver [--stop-grace DURATION] [--linger DURATION] [--lan-port N]
//                  carry|lan ARGS...
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "probe/app/carrier.h"

// Turns leading options into Carrier settings and hands the words after the verb to carry or lan.
// Bad durations, a missing verb and an unknown one go to Carrier::fail with status 2.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  probe::Carrier::Settings settings;
  size_t i = 0;
  auto duration = [&](const std::string& text) {
    auto d = base::ParseDuration(text);
    if (!d) probe::Carrier::fail("driver: " + d.error().text(), 2);
    return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  };
  for (; i + 1 < args.size(); i += 2) {
    if (args[i] == "--stop-grace") {
      settings.stopGrace = duration(args[i + 1]);
    } else if (args[i] == "--linger") {
      settings.lingerAfterRefusal = duration(args[i + 1]);
    } else if (args[i] == "--lan-port") {
      settings.lanPort = static_cast<std::uint16_t>(std::stoi(args[i + 1]));
    } else {
      break;
    }
  }
  if (i >= args.size()) probe::Carrier::fail("driver: carry|lan ARGS...", 2);
  probe::Carrier carrier(settings);
  // Everything after the verb, "--" included, goes on unchanged.
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  if (args[i] == "carry") carrier.carry(rest);
  if (args[i] == "lan") carrier.lan(rest);
  probe::Carrier::fail("driver: not a verb: " + args[i], 2);
}
