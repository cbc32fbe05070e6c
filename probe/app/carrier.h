// The carrier: the app's two verbs that print no JSON.
//
// "carry -- program args..." runs a program as the app's own child and stays
// in place for the child's whole life: the stop and user signals the carrier
// receives go on to the child, a child that outlives a TERM or INT by the stop
// grace is killed, and the carrier ends the way the child ended (its exit
// status, or death by the same signal). "lan ADDRESS" sends one zero byte to
// UDP port 9 of the given IPv4 gateway.
//
// Both end the process on every path: the only output is one line
// "wendle-probe: ..." on standard error when they fail, and the exit status.
//
// Threads: none. The carrier is meant to run on the process's only thread
// (the command line runs it before anything else starts): it blocks the
// forwarded signals and SIGCHLD and reads them from a signalfd, so a signal
// that arrives while the child is being started waits in the kernel instead
// of being lost or ending the carrier.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace probe {

class Carrier {
 public:
  // After forwarding TERM or INT, the child is killed with KILL this long
  // later.
  static constexpr std::chrono::milliseconds kStopGrace{4000};
  // How long "lan" waits before exiting when its datagram is refused.
  static constexpr std::chrono::seconds kLingerAfterRefusal{3};
  // The discard port "lan" sends its byte to.
  static constexpr std::uint16_t kLanPort = 9;
  // The signals forwarded to the child, in this order: TERM, INT, HUP, QUIT,
  // USR1, USR2.
  static constexpr int kForwardedCount = 6;
  static const int kForwarded[kForwardedCount];

  // Every fixed wait of the carrier, so tests can shorten them.
  struct Settings {
    std::chrono::milliseconds stopGrace = kStopGrace;
    std::chrono::milliseconds lingerAfterRefusal = kLingerAfterRefusal;
    std::uint16_t lanPort = kLanPort;
  };

  Carrier() = default;
  explicit Carrier(Settings settings) : settings_(settings) {}

  // The arguments after the verb "carry": "--", the program (a path, relative
  // to the working directory when it has no slash; no search of PATH), then
  // the program's own arguments. Exits with the child's status, ends by the
  // child's signal (or exits 128 + the signal when that does not end it),
  // 127 when the program file does not exist, 126 when it cannot be started
  // for another reason, 2 on bad use.
  [[noreturn]] void carry(std::span<const std::string> arguments) const;

  // The arguments after the verb "lan": exactly one IPv4 address in dotted
  // form. Exits 0 when the byte was sent, 3 after the linger time when the
  // connect or the send was refused, 2 on bad use or when no socket can be
  // made.
  [[noreturn]] void lan(std::span<const std::string> arguments) const;

  // Writes "wendle-probe: ", the message and a newline to standard error in
  // one write and exits with the status.
  [[noreturn]] static void fail(std::string_view message, int status);

  // Ends the process as a child with this wait status ended: its exit status,
  // or death by the same signal (128 + the signal when that signal's default
  // action does not end a process).
  [[noreturn]] static void exitAs(int waitStatus);

 private:
  Settings settings_;
};

}  // namespace probe
