// A child for the carrier's tests. It prints "ready" once its handlers are in
// place, then one line "NAME SENDER" for every forwarded signal it receives
// (SENDER is the process id that sent it), and waits for the next.
//
//   carrier_child report        TERM ends it with status 7, USR2 with 0
//   carrier_child ignore-term   as report, but TERM is ignored
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace {

int termStatus = 7;

void put(const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

const char* nameOf(int s) {
  switch (s) {
    case SIGTERM:
      return "TERM";
    case SIGINT:
      return "INT";
    case SIGHUP:
      return "HUP";
    case SIGQUIT:
      return "QUIT";
    case SIGUSR1:
      return "USR1";
    case SIGUSR2:
      return "USR2";
    default:
      return "?";
  }
}

// Only async-signal-safe calls: the line is put together by hand.
void onSignal(int s, siginfo_t* info, void*) {
  char line[64];
  size_t at = 0;
  for (const char* p = nameOf(s); *p; ++p) line[at++] = *p;
  line[at++] = ' ';
  char digits[16];
  int nd = 0;
  long pid = info->si_pid;
  do {
    digits[nd++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  while (nd > 0) line[at++] = digits[--nd];
  line[at++] = '\n';
  line[at] = 0;
  put(line);
  if (s == SIGTERM) _exit(termStatus);
  if (s == SIGUSR2) _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  bool ignoreTerm = argc > 1 && std::strcmp(argv[1], "ignore-term") == 0;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    if (s == SIGTERM && ignoreTerm) {
      sa.sa_handler = SIG_IGN;
    } else {
      sa.sa_sigaction = onSignal;
      sa.sa_flags = SA_SIGINFO;
    }
    sigaction(s, &sa, nullptr);
  }
  put("ready\n");
  for (;;) pause();
}
