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

inline constexpr std::string_view kVersion = "1.3.1";
inline constexpr std::string_view kName = "Wendle Probe";
// The signing team both ends require of each other.
inline constexpr std::string_view kTeam = "W3QR7KJM2B";
// The app's bundle identifier; also the helper's system-log subsystem.
inline constexpr std::string_view kAppID = "com.zelt.probe";
// The helper's code-signing identifier, which the app requires of its peer.
inline constexpr std::string_view kDaemonID = "com.zelt.probe.daemon";
// The XPC service the helper listens on (the same text as kDaemonID).
inline constexpr std::string_view kMachService = "com.zelt.probe.daemon";
// The launchd property list under which the app registers the helper.
inline constexpr std::string_view kDaemonPlist = "com.zelt.probe.daemon.plist";
// The app connects to the system domain, "act" actions need the helper to run
// as root, and the helper retires the old tool at every start.
inline constexpr bool kPrivileged = true;

inline constexpr std::string_view kSupportDir = "/Library/Application Support/Wendle Probe";
inline constexpr std::string_view kLogDir = "/Library/Logs/Wendle Probe";
inline constexpr std::string_view kGrantsPath =
    "/Library/Application Support/Wendle Probe/grants.json";
inline constexpr std::string_view kRecordPath = "/Library/Logs/Wendle Probe/record.jsonl";
static_assert(kGrantsPath.starts_with(kSupportDir) &&
              kGrantsPath.substr(kSupportDir.size()) == "/grants.json");
static_assert(kRecordPath.starts_with(kLogDir) &&
              kRecordPath.substr(kLogDir.size()) == "/record.jsonl");

// The authorization right that proves the person is an administrator.
inline constexpr std::string_view kAdminRight = "system.privilege.admin";

// What the family's retired privileged tool left behind.
inline constexpr std::string_view kLegacySudoers = "/etc/sudoers.d/zelt-mollet";
inline constexpr std::array<std::string_view, 2> kLegacyFiles = {
    "/Library/ZELT/zelt-mollet",
    "/Library/ZELT/zelt-mollet.json",
};
inline constexpr std::string_view kLegacyDir = "/Library/ZELT";

// The code-signing requirement for an identifier and a team, both inserted as
// they are (no escaping):
//   anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM"
std::string requirement(std::string_view identifier, std::string_view team = Probe::kTeam);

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
