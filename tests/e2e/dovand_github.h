// The stations' control plane as a (fake) GitHub repository: every
// station enrols with the account's token into one repository.
#pragma once

#include "testing/fake_github.h"
#include "tests/e2e/dovand_stations.h"

namespace e2e {

// The fake repository comes up with the first ControlPlaneAddr call; EnrolFlags and DocumentOf
// dereference gh_ unchecked, so they must run after it and before TearDown.
class DovandGitHub : public DovandStations {
 protected:
  static constexpr const char* kRepo = "wendle-network";

  explicit DovandGitHub(std::string tag) : DovandStations(std::move(tag)) {}

  std::string ControlPlaneAddr() override {
    // Later calls find gh_ set and give the same port again, so stations enrolled one after
    // another share one repository.
    if (!gh_) {
      gh_ = std::make_unique<githubtest::FakeGitHub>();
      gh_->CreateRepo(gh_->login(), kRepo);
    }
    return "127.0.0.1:" + std::to_string(PortOf(gh_->Addr()));
  }
  std::vector<std::string> EnrolFlags(int, const std::string& url) override {
    return {"-github-url", url, "-token", gh_->token(), "-owner", gh_->login(), "-repo", kRepo};
  }
  // Only the GitHub URL leads to the fake; both account URLs name a loopback port instead.
  std::vector<std::string> DaemonEnv(const std::string& url) override {
    return {"CORAVEL_GITHUB_URL=" + url, "CORAVEL_ACCOUNTS_URL=http://127.0.0.1:9",
            "CORAVEL_ACCOUNT_WORKER_URL=http://127.0.0.1:9"};
  }
  std::optional<std::string> DocumentOf(const std::string& device_id) override {
    return gh_->File(gh_->login(), kRepo, "devices/" + device_id + ".json");
  }
  void TearDown() override {
    // The base tears down first, while overrides that use gh_ can still be called.
    DovandStations::TearDown();
    gh_.reset();
  }

  std::unique_ptr<githubtest::FakeGitHub> gh_;
};

}  // namespace e2e
