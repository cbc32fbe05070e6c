// The daemon's settings and their checks. (The daemon's namespace is dovand:
// a namespace named daemon would clash with daemon(3) of <unistd.h>.)
//
// The command line fills an Options record from its flags and the
// environment and completes it with WithDefaults; Daemon::New completes it
// again and keeps the result, which every part of the daemon reads. A
// refusal is a sentence beginning "dovand: " that names the wrong setting.
// Ports are held as 64-bit integers, as the command line reads them, and
// are range-checked here before anything narrows them to a port number.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/book_keeper.h"
#include "base/clock.h"
#include "base/error.h"
#include "http/client.h"
#include "logsink/sink.h"
#include "platform/interfaces.h"

namespace dovand {

// The least time after a pass before a change notification may start the
// next one, and the status mirror's floor.
inline constexpr base::Duration kDefaultChangeFloor = std::chrono::seconds(30);
// The host address of the link door when none is given.
inline constexpr std::string_view kDefaultLinkAddr = "127.0.0.1";
// Base address of the GitHub REST API.
inline constexpr std::string_view kDefaultGitHubBaseURL = "https://api.github.com";
// Base address of the standard accounts service. A setting: the environment
// variable CORAVEL_ACCOUNTS_URL replaces it.
inline constexpr std::string_view kDefaultAccountsURL = accounts::kDefaultAccountsURL;
// The hosted control plane that serves when a request names none, and the
// one that served before it (still trusted by the account check). Settings.
inline constexpr std::string_view kStandardControlPlaneURL = "https://control.dovan.invalid";
inline constexpr std::string_view kRetiredControlPlaneURL = "https://worker.dovan.invalid";
// The name a device goes by when the host's name cannot be read.
inline constexpr std::string_view kFallbackHostname = "dovan device";

struct Options {
  std::string Build;
  std::string DataDir;
  std::string SocketPath;
  int64_t BackendPort = 0;
  bool ClientOnly = false;
  std::string DeviceName;
  int64_t TCPBufferCap = 0;
  bool Portmap = false;
  int64_t ListenPort = 0;
  std::string BaseURL;
  std::string AccountWorkerURL;
  std::string AccountsURL;
  std::string HTTPSZone;
  std::string LinkAddr;
  std::string ACMEDirectory;
  // A PEM file of roots the ACME client trusts instead of the system's (a
  // CA of one's own, a test CA); empty: the system's.
  std::string ACMECAFile;
  base::Duration ACMEPropagationWait{};
  std::vector<std::string> STUNServers;
  std::string AnnounceEndpoint;
  std::vector<int64_t> IngressPorts;
  std::vector<std::string> DeniedPeers;
  std::vector<std::string> FencedPeers;
  int64_t QueuePort = 0;
  std::vector<std::string> QueuePrefixes;
  int64_t FrontDoorPort = 0;
  int64_t LANDoorPort = 0;
  std::optional<platform::Interface> LocalNetwork;  // none: every interface
  int64_t KeeperPort = 0;
  std::string KeeperURL;
  std::shared_ptr<http::Client> HTTPClient;  // none: each client builds its own
  base::Duration IdleInterval{};
  base::Duration ActiveInterval{};
  base::Duration HeartbeatInterval{};
  base::Duration WatchedInterval{};
  std::string AdmissionVaultDir;
  base::Duration ChangeFloor{};
  base::Duration PathWatch{};
  // One line per call; the default writes through the log sink with the
  // prefix "dovand: ", the date and the time.
  logsink::LogFunc Logger;
};

// Checks the record in a fixed order and fills its defaults; the first
// failing check is the error.
base::Result<Options> WithDefaults(Options opts);

// The queue lane's checks; on success the prefixes lose their trailing "/".
base::Status CheckQueueLane(Options& opts);

// The host's name, or kFallbackHostname when it cannot be read or is empty.
std::string Hostname();

}  // namespace dovand
