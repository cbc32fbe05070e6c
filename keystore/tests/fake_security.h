// The fake `security` of testing/ for one test: its item directory, the
// calls it recorded, and its failure switch.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/scratch_dir.h"

namespace keystore {

class FakeSecurity {
 public:
  FakeSecurity() {
    ::setenv("FAKE_SECURITY_DIR", dir_.path().c_str(), 1);
    ::unsetenv("FAKE_SECURITY_FAIL");
  }
  ~FakeSecurity() {
    ::unsetenv("FAKE_SECURITY_DIR");
    ::unsetenv("FAKE_SECURITY_FAIL");
  }

  static std::string Path() { return FAKE_SECURITY_PATH; }
  void FailOn(const std::string& command) { ::setenv("FAKE_SECURITY_FAIL", command.c_str(), 1); }
  void Heal() { ::unsetenv("FAKE_SECURITY_FAIL"); }

  struct Call {
    std::vector<std::string> argv;
    std::vector<std::string> env;
  };
  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    std::ifstream in(dir_.path() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      calls.push_back(
          {j["argv"].get<std::vector<std::string>>(), j["env"].get<std::vector<std::string>>()});
    }
    return calls;
  }
  // Writes or reads an item file behind the store's back.
  void PutItem(const std::string& name, const std::string& secret) {
    scratch::Put(dir_.path() / "items" / name, secret);
  }
  std::string Item(const std::string& name) const {
    return scratch::Slurp(dir_.path() / "items" / name);
  }
  // The item files (one per keychain, service and account).
  std::vector<std::string> Items() const { return scratch::Names(dir_.path() / "items"); }

 private:
  scratch::Dir dir_{"fake-security"};
};

}  // namespace keystore
