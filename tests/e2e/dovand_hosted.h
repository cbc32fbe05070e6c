// The stations' control plane as the (fake) hosted service: the founder
// enrols with the network's authority credential, every other station with
// an invite of its own.
#pragma once

#include "hosted/client.h"
#include "testing/fake_hosted.h"
#include "tests/e2e/dovand_stations.h"

namespace e2e {

class DovandHostedPlane : public DovandStations {
 protected:
  explicit DovandHostedPlane(std::string tag) : DovandStations(std::move(tag)) {}

  std::string ControlPlaneAddr() override {
    if (!svc_) {
      svc_ = std::make_unique<hostedtest::FakeHosted>();
      net_ = svc_->CreateNetwork();
    }
    return svc_->Addr();
  }
  std::vector<std::string> EnrolFlags(int i, const std::string& url) override {
    std::vector<std::string> flags = {"-hosted-url", url, "-network-id", net_.network_id};
    if (i == 0) {
      flags.insert(flags.end(), {"-credential", net_.authority_credential});
      return flags;
    }
    hosted::HostedClient founder(svc_->URL(), net_.network_id, net_.authority_credential);
    auto invite = founder.MintInvite(base::Context::Background());
    EXPECT_TRUE(invite) << invite.error().text();
    flags.insert(flags.end(), {"-invite", invite ? invite->invite : std::string("none")});
    return flags;
  }
  std::vector<std::string> DaemonEnv(const std::string& url) override {
    // The service's address comes from the saved network.
    (void)url;
    return {"CORAVEL_ACCOUNTS_URL=http://127.0.0.1:9",
            "CORAVEL_ACCOUNT_WORKER_URL=http://127.0.0.1:9",
            "CORAVEL_GITHUB_URL=http://127.0.0.1:9"};
  }
  std::optional<std::string> DocumentOf(const std::string& device_id) override {
    return svc_->File(net_.network_id, "devices/" + device_id + ".json");
  }
  void TearDown() override {
    DovandStations::TearDown();
    svc_.reset();
  }

  std::unique_ptr<hostedtest::FakeHosted> svc_;
  hostedtest::FoundedNetwork net_;
};

}  // namespace e2e
