// The probe's identifiers, grants and refusal.
#include "probe/shared/model.h"

#include <fmt/format.h>

namespace probe {

// A double quote in either argument would close its quoted string early and change the
// requirement's meaning.
std::string Probe::requirement(std::string_view identifier, std::string_view team) {
  return fmt::format(
      "anchor apple generic and identifier \"{}\" and certificate leaf[subject.OU] = \"{}\"",
      identifier, team);
}

// Relies on rawValue being distinct for each case; a new case needs its own text there and a place
// in allCases.
std::optional<Grant> Grant::fromRaw(std::string_view raw) {
  for (Grant g : allCases()) {
    if (g.rawValue() == raw) return g;
  }
  return std::nullopt;
}

std::string_view Grant::what() const {
  switch (case_) {
    case see:
      return "read what macOS keeps from programs: kernel panic reports, power use, and every "
             "process";
    case act:
      return "purge the file cache, restart a stuck fseventsd or Spotlight indexer, erase logs "
             "past "
             "their keep time, end a process that would not break the Mac";
  }
  // Reached only by a value outside the enum.
  return {};
}

base::Error Refused::error() const { return base::WithPayload(why, Refused{why}); }

// Fits any base::Result return type, since it holds just the error.
std::unexpected<base::Error> refuse(std::string why) {
  return std::unexpected(Refused{std::move(why)}.error());
}

}  // namespace probe
