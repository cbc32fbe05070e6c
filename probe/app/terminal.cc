// The password prompt on the controlling terminal.
#include "probe/app/terminal.h"

#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace probe {

namespace {

// Asks for a name and a password on the controlling terminal. askPassword opens it, writes each
// prompt through say and reads each answer through readLine; an empty name falls back on
// accountName. The terminal's settings change only around the password, so leaving at the name
// step has nothing to restore.
void say(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// One line without its end; nothing at the end of input or on a ^C or ^D
// typed while the signal keys are off.
std::optional<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    // One byte at a time, so nothing after the line's end is taken from the next readLine.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n' || c == '\r') return line;
    if (c == '\x03' || c == '\x04') {
      ::explicit_bzero(line.data(), line.size());
      return std::nullopt;
    }
    line.push_back(c);
  }
}

std::string accountName() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // found's strings lie in buf, so the name is copied out before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return "";
}

}  // namespace

std::optional<Credentials> TerminalPerson::askPassword(std::string_view prompt,
                                                       std::string_view again) {
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  // Closes the terminal on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{tty};

  if (!again.empty()) say(tty, std::string(again) + "\n");
  const std::string account = accountName();
  say(tty, std::string(prompt) + "\nName" + (account.empty() ? "" : " (" + account + ")") + ": ");
  auto user = readLine(tty);
  if (!user) return std::nullopt;
  if (user->empty()) *user = account;

  termios before{};
  const bool isTerminal = ::tcgetattr(tty, &before) == 0;
  if (isTerminal) {
    termios quiet = before;
    // With ISIG left on, a ^C could end the process while echo is still off.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG);
    quiet.c_lflag |= ICANON;
    (void)::tcsetattr(tty, TCSANOW, &quiet);
  }
  say(tty, "Password: ");
  auto password = readLine(tty);
  // Restored before the answer is looked at, so a cancelled prompt restores it too.
  if (isTerminal) (void)::tcsetattr(tty, TCSANOW, &before);
  say(tty, "\n");
  if (!password) return std::nullopt;
  Credentials typed(std::move(*user), std::move(*password));
  return typed;
}

}  // namespace probe
