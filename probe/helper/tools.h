// The system tools the helper runs, by path: a setting, since each system
// keeps its own. The Mac's tools are ps, lsof, powermetrics, purge and log;
// here they are procps's ps, lsof and the journal's journalctl, and a tool
// this system lacks is an empty path (its action then refuses as for a tool
// that answered nothing).
#pragma once

#include <string>
#include <vector>

namespace probe::helper {

struct Tools {
  std::string ps = "/usr/bin/ps";
  std::string lsof = "/usr/bin/lsof";
  // One power sample as a property list; none on this system.
  std::string powermetrics;
  // Dropping the file cache; none on this system.
  std::string purge;
  // Erasing log data past its keep time: the journal applies its retention
  // limits when it rotates.
  std::string log = "/usr/bin/journalctl";
  std::vector<std::string> logArgs = {"--rotate"};
};

}  // namespace probe::helper
