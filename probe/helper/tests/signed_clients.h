// Copies of the test client signed in three ways (by the test team's key, by
// another key, not at all), made with the signing tool, and a way to run
// them.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe/helper/tests/temp_root.h"
#include "probe/shared/model.h"
#include "probe/shared/signing.h"

namespace probe::helper {

inline int system(const std::string& command) { return std::system(command.c_str()); }

// The whole standard output of a command.
inline std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct SignedClients {
  std::filesystem::path teamKey, signedClient, foreignClient, unsignedClient;

  explicit SignedClients(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const std::string sign = PROBE_SIGN;
    teamKey = dir / "team.key";
    const auto secret = dir / "team.secret", otherSecret = dir / "other.secret";
    const std::string team(Probe::kTeam);
    EXPECT_EQ(system(sign + " keygen " + team + " " + secret.string() + " " + teamKey.string()), 0);
    EXPECT_EQ(system(sign + " keygen " + team + " " + otherSecret.string() + " " +
                     (dir / "other.key").string()),
              0);
    const std::string id(Probe::kAppID);
    for (auto [path, key] : {std::pair{&signedClient, secret},
                             {&foreignClient, otherSecret},
                             {&unsignedClient, fs::path()}}) {
      fs::path sub = dir / (key.empty() ? "unsigned" : key.stem().string());
      fs::create_directories(sub);
      *path = sub / "client";
      fs::copy_file(PROBE_CLIENT, *path, fs::copy_options::overwrite_existing);
      if (!key.empty()) {
        EXPECT_EQ(
            system(sign + " sign " + key.string() + " " + id + " " + team + " " + path->string()),
            0);
      }
    }
  }
};

}  // namespace probe::helper
