// The probe's rule book: constant tables and pure checks that decide what the
// helper may do before it does anything.
//
// policy.cc holds the action table and the checks on an action's name and
// argument, the kernel-panic report names, the programs "end" may restart,
// the readers of two system tools' fields, the grant lookup, the recogniser
// of the retired tool's sudoers line and the cleaning of the caller's name.
// lifelines.cc holds the signals the probe sends, the processes it never
// ends and `wouldBreak`. Compiled into both programs, enforced by the helper;
// nothing here reads, writes or keeps state (apart from the lookup `endable`
// is handed and this machine's account line), so every function is safe on
// any thread. Every refusal is a probe::Refused whose sentence is part of the
// interface: the fleet and the person read it.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "probe/shared/accounts.h"
#include "probe/shared/json.h"
#include "probe/shared/model.h"

namespace probe::Policy {

// --- the action table and argument rules ---

// The eight actions, in the order of the status reply and of the list in the
// refusal of an unknown name.
inline constexpr std::array<ProbeAction, 8> kActions = {{
    {"panics", Grant::see, false, "list the kernel panic reports macOS kept"},
    {"panic", Grant::see, true, "read one kernel panic report, by its file name"},
    {"power", Grant::see, false,
     "one powermetrics sample: CPU, GPU and ANE power in mW, thermal pressure"},
    {"purge", Grant::act, false, "drop the file cache (/usr/sbin/purge)"},
    {"end", Grant::act, true,
     "end fseventsd, mds or mds_stores (under /System) by pid; launchd restarts it at once"},
    {"logs", Grant::act, false, "erase os_log data already past its keep time (log erase --ttl)"},
    {"procs", Grant::see, false,
     "every process: its owner, command, CPU, memory, watts, memory-kill band, working folder "
     "and listening ports"},
    {"signal", Grant::act, true,
     "end one process by pid (TERM, INT, HUP or KILL), unless ending it would break the Mac"},
}};

// Where macOS keeps kernel panic reports, and the most "panic" reads of one.
inline constexpr std::string_view kPanicDir = "/Library/Logs/DiagnosticReports";
inline constexpr std::int64_t kPanicMaxBytes = 4194304;

// The row named exactly `name`, when the argument's presence (there and not
// empty) matches the row; otherwise refused. The argument's content is for
// the action to examine.
base::Result<ProbeAction> action(std::string_view name, std::optional<std::string_view> arg);

// A plain report file name inside kPanicDir: "panic-full-...panic", at most
// 128 characters of ASCII letters, digits, ".", "_" and "-", no "..".
bool isPanicName(std::string_view name);
// kPanicDir + "/" + name for a panic report name; otherwise refused.
base::Result<std::string> panicPath(std::string_view name);

// The programs "end" may end, by the last component of a path under
// "/System/": fseventsd, mds, mds_stores.
std::span<const std::string_view> endable();

// What "end" may end: a process id (at least 2) whose program, as `pathOf`
// names it (asked exactly once), is one of endable() under "/System/".
struct EndTarget {
  std::int32_t pid;
  std::string path;
};
using PathOf = std::function<std::optional<std::string>(std::int32_t pid)>;
base::Result<EndTarget> endable(std::string_view text, const PathOf& pathOf);

// The whole seconds of an elapsed time as ps prints it,
// [[days-]hours:]minutes:seconds; absent for anything else or on overflow.
std::optional<std::int64_t> seconds(std::string_view text);

// The port of a network name as lsof prints it (host:port): the decimal
// number after the last ":"; absent for anything else.
std::optional<std::int64_t> port(std::string_view text);

// True only when the grants (grants.json's object) hold the boolean true
// under the grant's raw text.
bool allows(const Json& grants, Grant grant);

// True only for the one line the retired tool wrote: a user name (letters,
// digits of any script, ".", "_", "-"), "ALL=(root)", "NOPASSWD:" and its
// program path, separated by spaces, alone in the text.
bool isLegacySudoers(std::string_view text);

// The caller's name fit for the record: trimmed of white space and line
// breaks, then rid of every control and format character, "unnamed" when
// nothing is left, otherwise its first 120 user-perceived characters.
std::string cleanBy(std::optional<std::string_view> by);
inline constexpr std::size_t kByMaxCharacters = 120;

// --- signals, lifelines and what would break the Mac ---

// The signals the probe sends, by name (upper case only). Numbers are this
// system's own.
struct Signal {
  std::string_view name;
  int number;
};
inline constexpr std::array<Signal, 4> kSignals = {{
    {"TERM", SIGTERM},
    {"INT", SIGINT},
    {"HUP", SIGHUP},
    {"KILL", SIGKILL},
}};

// A program the probe never ends, whoever runs it and wherever it lies,
// matched exactly by the last component of its program path.
struct Lifeline {
  std::string_view name;
  std::string_view reason;
};

// The Mac's lifelines.
inline constexpr std::array<Lifeline, 21> kLifelines = {{
    {"kernel_task", "the kernel itself"},
    {"launchd", "the first process: every other one is its child"},
    {"WindowServer", "it draws the screen: the person's session ends with it"},
    {"loginwindow", "it holds the person's login: ending it logs them out"},
    {"logd", "macOS's own log"},
    {"notifyd", "macOS's notifications between programs"},
    {"configd", "the network's configuration"},
    {"mDNSResponder", "name lookup: the Mac loses every name on the network"},
    {"opendirectoryd", "accounts and logins"},
    {"securityd", "the keychain and code signing"},
    {"syspolicyd", "Gatekeeper"},
    {"trustd", "certificate trust"},
    {"diskarbitrationd", "the disks"},
    {"kernelmanagerd", "the kernel's extensions"},
    {"watchdogd", "the hang watchdog: ending it restarts the Mac"},
    {"powerd", "power and sleep"},
    {"runningboardd", "every app's life cycle"},
    {"coreservicesd", "Launch Services"},
    {"sshd", "remote login: the fleet reaches this Mac through it"},
    {"sshd-session", "a remote login, maybe the one asking"},
    {"wendle-probe-daemon", "the probe itself"},
}};

// The same for Linux, where the helper also runs: the init and service
// manager, the journal, logins, the device manager, name lookup and network
// configuration, the message bus, the authorization daemon and the display.
inline constexpr std::array<Lifeline, 17> kLinuxLifelines = {{
    {"init", "the first process: every other one is its child"},
    {"systemd", "the service manager: every service is its child"},
    {"systemd-journald", "the system's own log"},
    {"systemd-logind", "logins and sessions"},
    {"systemd-udevd", "the devices"},
    {"systemd-resolved", "name lookup: the machine loses every name on the network"},
    {"systemd-networkd", "the network's configuration"},
    {"NetworkManager", "the network's configuration"},
    {"dbus-daemon", "the message bus between programs"},
    {"dbus-broker", "the message bus between programs"},
    {"dbus-broker-launch", "the message bus between programs"},
    {"polkitd", "who may do what: the system's authorization"},
    {"Xorg", "it draws the screen: the person's session ends with it"},
    {"Xwayland", "it draws the screen: the person's session ends with it"},
    {"gdm3", "it holds the person's login: ending it logs them out"},
    {"sddm", "it holds the person's login: ending it logs them out"},
    {"lightdm", "it holds the person's login: ending it logs them out"},
}};

// The folders of macOS's own programs; a path lies in one when it begins
// with its text (the trailing "/" included).
inline constexpr std::array<std::string_view, 7> kOsDirs = {
    "/System/", "/usr/libexec/", "/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/Library/Apple/",
};
// The same for Linux's own programs and services.
inline constexpr std::array<std::string_view, 4> kLinuxOsDirs = {
    "/usr/lib/",
    "/lib/",
    "/usr/lib64/",
    "/lib64/",
};

// The "signal" action's argument, pid:SIGNAL or pid:SIGNAL:start.
struct SignalTarget {
  std::int32_t pid;
  std::int32_t signal;                // this system's number of `name`
  std::string name;                   // one of the names of `kSignals`
  std::optional<std::int64_t> start;  // seconds since 1970, as "procs" reports it
};
base::Result<SignalTarget> signalTarget(std::string_view text);

// What the policy knows of a process when it is asked to end it.
struct ProcessFacts {
  std::int32_t pid = 0;
  // The program path as the system names it; absent when it names none.
  std::optional<std::string> path;
  // The owner.
  std::uint32_t uid = 0;
  // The process's own short name (Linux's comm, cut to 15 bytes); stands in
  // for the path's last component in the lifeline test when the system names
  // no path.
  std::string name;
};

// Why ending the process would break the Mac, in one sentence; absent when
// ending it is harmless. The rules, first match wins: pid 0 or less, pid 1,
// the probe itself, a lifeline; a person's process is harmless from here on;
// a system extension; a macOS or Linux system folder (unless the program is
// one of endable()); no program path. selfPid is the helper's own pid.
std::optional<std::string> wouldBreak(
    const ProcessFacts& process, std::int32_t selfPid,
    const SystemAccounts& accounts = SystemAccounts::thisSystem());

}  // namespace probe::Policy
