// The person at the terminal: the command line's password prompt.
//
// The prompt, the name and the password go through the process's
// controlling terminal ("/dev/tty"), never standard input or output, so the
// one JSON answer on standard output stays alone there. The name is read as
// typed (an empty line takes the account running the app); the password is
// read with echo and the terminal's signal keys off (a ^C cancels), and the
// terminal's settings are put back at once. Without a controlling terminal
// nobody is asked: the answer is nothing, as if the person cancelled.
#pragma once

#include <optional>
#include <string_view>

#include "probe/app/client.h"

namespace probe {

class TerminalPerson : public Person {
 public:
  std::optional<Credentials> askPassword(std::string_view prompt, std::string_view again) override;
};

}  // namespace probe
