// The probe's shared model: the fixed identifiers and paths (`Probe`), the two
// grants the person gives (`Grant`), one row of the action table
// (`ProbeAction`) and the probe's one refusal (`Refused`).
//
// Built into both the app and its privileged helper. Everything here is a
// constant of the build or a pure function: no state, no configuration, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace probe {

// The probe's identifiers and paths. Nothing is read from a file or the
// environment.
namespace Probe {

inline constexpr std::string_view version = "1.3.1";
inline constexpr std::string_view name = "Wendle Probe";
// The signing team both ends require of each other.
inline constexpr std::string_view team = "W3QR7KJM2B";
// The app's bundle identifier; also the helper's system-log subsystem.
inline constexpr std::string_view appID = "com.zelt.probe";
// The helper's code-signing identifier, which the app requires of its peer.
inline constexpr std::string_view daemonID = "com.zelt.probe.daemon";
// The XPC service the helper listens on (the same text as daemonID).
inline constexpr std::string_view machService = "com.zelt.probe.daemon";
// The launchd property list under which the app registers the helper.
inline constexpr std::string_view daemonPlist = "com.zelt.probe.daemon.plist";
// The app connects to the system domain, "act" actions need the helper to run
// as root, and the helper retires the old tool at every start.
inline constexpr bool privileged = true;

inline constexpr std::string_view supportDir = "/Library/Application Support/Wendle Probe";
inline constexpr std::string_view logDir = "/Library/Logs/Wendle Probe";
inline constexpr std::string_view grantsPath = "/Library/Application Support/Wendle Probe/grants.json";
inline constexpr std::string_view recordPath = "/Library/Logs/Wendle Probe/record.jsonl";
static_assert(grantsPath.starts_with(supportDir) &&
              grantsPath.substr(supportDir.size()) == "/grants.json");
static_assert(recordPath.starts_with(logDir) && recordPath.substr(logDir.size()) == "/record.jsonl");

// The authorization right that proves the person is an administrator.
inline constexpr std::string_view adminRight = "system.privilege.admin";

// What the family's retired privileged tool left behind.
inline constexpr std::string_view legacySudoers = "/etc/sudoers.d/zelt-mollet";
inline constexpr std::array<std::string_view, 2> legacyFiles = {
    "/Library/ZELT/zelt-mollet",
    "/Library/ZELT/zelt-mollet.json",
};
inline constexpr std::string_view legacyDir = "/Library/ZELT";

// The code-signing requirement for an identifier and a team, both inserted as
// they are (no escaping):
//   anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM"
std::string requirement(std::string_view identifier, std::string_view team = Probe::team);

}  // namespace Probe

// One of the two grants the person gives the probe, in the order of
// allCases(): see, then act. Its raw text is its key in grants.json and its
// name in requests, replies and record lines.
class Grant {
 public:
  enum Case : unsigned char { see, act };

  constexpr Grant(Case c) : case_(c) {}  // implicit: a Grant is its case

  // The grant whose raw text is exactly `raw` ("see" or "act", nothing else:
  // no other letter case, no surrounding space).
  static std::optional<Grant> fromRaw(std::string_view raw);
  static constexpr std::array<Grant, 2> allCases() { return {Grant(see), Grant(act)}; }

  constexpr std::string_view rawValue() const { return case_ == see ? "see" : "act"; }
  // The sentence the app shows beside the grant's switch and in the
  // administrator-password prompt.
  std::string_view what() const;

  constexpr Case value() const { return case_; }
  friend constexpr bool operator==(Grant a, Grant b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

// One row of the action table. The rows are constants of the build, so the
// texts are views of literals.
struct ProbeAction {
  std::string_view name;  // as the fleet sends it ("panics", "signal", ...)
  Grant grant;            // what the person must have given for it to run
  bool takesArg;          // exactly one non-empty argument, or none at all
  std::string_view what;  // one sentence, shown in the helper's status reply
};

// The probe's one error: a sentence for the person and the fleet saying why
// something was not done. As an error value it is a base::Error whose text is
// the sentence and which carries the Refused, found again with
// base::As<Refused>; any other error is reported by its text in the same place.
struct Refused {
  std::string why;

  const std::string& description() const { return why; }
  base::Error error() const;
};

// A failed result carrying Refused{why}: `return probe::refuse("...")`.
std::unexpected<base::Error> refuse(std::string why);

}  // namespace probe

// A grant hashes as its raw text.
template <>
struct std::hash<probe::Grant> {
  std::size_t operator()(probe::Grant g) const noexcept {
    return std::hash<std::string_view>{}(g.rawValue());
  }
};
