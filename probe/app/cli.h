// The command line: one verb a run, one JSON object on standard output and
// the exit status 0 when its "ok" is true, 2 otherwise. "carry" and "lan"
// hand over to the carrier, which prints no JSON.
//
//   status | daemon | version | uninstall
//   register [--open-settings]
//   act <action> [arg] [--by <who>]
//   record [--limit N]
//   grant <see|act> <on|off> [--no-dialog] [--by <who>]
//   carry -- <program> [args...]  |  lan <ipv4 gateway>
//
// Verbs and option names are matched exactly, letter case included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/app/carrier.h"
#include "probe/app/client.h"

namespace probe {

class CLI {
 public:
  // The record's length when none (or no number) is given.
  static constexpr std::int64_t kDefaultRecordLines = 30;

  explicit CLI(const Client& client, Carrier carrier = {}) : client_(client), carrier_(carrier) {}

  // Performs the verb (the first argument) and ends the process.
  [[noreturn]] void run(std::vector<std::string> arguments) const;

  // The answer of every verb but "carry" and "lan" (which end the process
  // themselves).
  Json answer(std::vector<std::string> arguments) const;

  // The element after the first one equal to name, both taken out of the
  // list; nothing (and the list untouched) when name is last or absent.
  static std::optional<std::string> option(std::vector<std::string>& arguments,
                                           std::string_view name);
  // A record length: an optional sign and decimal digits within 64 bits.
  static std::optional<std::int64_t> count(std::string_view text);

  // 0 when the answer's "ok" is the boolean true, else 2.
  static int exitStatus(const Json& answer);
  // Prints the answer and a newline and exits with its status.
  [[noreturn]] static void emit(const Json& answer);

 private:
  const Client& client_;
  Carrier carrier_;
};

}  // namespace probe
