// The network's HTTPS link end to end: two dovand processes on a hosted
// network; the authority publishes the link through the accounts service
// and serves it on the overlay with the certificate in its store; the
// member's link door fetches that certificate from the authority, answers
// for the link name on 127.0.0.1:3738 and leads to the serving station's
// Wendle, for curl over HTTP/2 and HTTP/1.1, and refuses another site's
// page.
#include <stdlib.h>

#include <fstream>

#include "testing/fake_accounts.h"
#include "testing/test_certs.h"
#include "tests/e2e/dovand_hosted.h"

namespace e2e {
namespace {

class LinkDoor : public DovandHostedPlane {
 protected:
  LinkDoor() : DovandHostedPlane("ld") {}

  std::string ControlPlaneAddr() override {
    const bool first = !svc_;
    std::string addr = DovandHostedPlane::ControlPlaneAddr();
    if (first) {
      // The service vouches for the network to the accounts service, which
      // publishes its link.
      acc_ = std::make_unique<accountstest::FakeAccounts>();
      acc_->TrustAttestation("att-1", net_.network_id);
      svc_->SetInterceptor(
          [](const hostedtest::RecordedRequest& r) -> std::optional<hostedtest::Answer> {
            if (r.path.ends_with("/attest"))
              return hostedtest::Answer{200, R"({"attestation":"att-1"})", {}};
            return std::nullopt;
          });
      link_name_ = "n" + net_.network_id.substr(net_.network_id.size() - 6) + ".links.example.test";
    }
    return addr;
  }
  std::vector<std::string> DaemonEnv(const std::string& control_url) override {
    std::string accounts = "http://127.0.0.1:9";
    for (size_t i = 0; i < ns_.size(); ++i) {
      if (ControlURL(static_cast<int>(i)) != control_url) continue;
      if (accounts_.size() <= i) accounts_.resize(i + 1);
      if (!accounts_[i])
        accounts_[i] = std::make_unique<LoopbackBridge>(*ns_[i], acc_->URL().substr(7));
      accounts = "http://127.0.0.1:" + std::to_string(accounts_[i]->Port()) + "/";
    }
    return {"CORAVEL_ACCOUNTS_URL=" + accounts, "CORAVEL_ACCOUNT_WORKER_URL=http://127.0.0.1:9",
            "CORAVEL_GITHUB_URL=http://127.0.0.1:9", "CORAVEL_ACME_DIRECTORY=http://127.0.0.1:9/"};
  }
  void TearDown() override {
    DovandHostedPlane::TearDown();
    accounts_.clear();
    acc_.reset();
  }

  // The network document with the link recorded, as the control plane
  // records it once it publishes one.
  void RecordLink() {
    auto doc = json::parse(svc_->File(net_.network_id, "network.json").value_or("{}"));
    doc["link"] = "https://" + link_name_ + ":3738/";
    svc_->PutFile(net_.network_id, "network.json", doc.dump());
  }

  // curl on station i for the link, through its link door.
  struct Reply {
    std::string version;  // "2", "1.1"
    int code = 0;
    std::string body;
  };
  Reply Curl(int i, const std::string& flags, const std::string& path) {
    std::string out;
    shelltest::Run(
        In(i, fmt::format("curl -s --max-time 20 {} -w '\\n%{{http_version}} %{{http_code}}' "
                          "--resolve {}:3738:127.0.0.1 --cacert {} 'https://{}:3738{}'",
                          flags, link_name_, root_.string(), link_name_, path)),
        &out);
    Reply r;
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.body = out.substr(0, nl);
    const std::string tail = out.substr(nl + 1);
    const size_t sp = tail.find(' ');
    if (sp == std::string::npos) return r;
    r.version = tail.substr(0, sp);
    r.code = std::atoi(tail.c_str() + sp + 1);
    return r;
  }

  // A (hub) is the authority and serves the link; B (berlin) is the
  // serving station, and its link door is ready for the link.
  void BringUpTheLink() {
    stations_.reserve(2);
    // The stations' Wendles name the serving station from this file.
    const std::filesystem::path serving = dir_ / "serving";
    ::setenv("WENDLE_SERVING_FILE", serving.c_str(), 1);
    Station& a = Enrol(0, "hub");
    Station& b = Enrol(1, "berlin");
    ASSERT_FALSE(b.device_id.empty());
    std::ofstream(serving) << b.device_id << "\n";
    RecordLink();

    // The network's certificate, made here, in the authority's store: its
    // manager holds it and issues nothing.
    const auto cert = certtest::MakeCert({link_name_});
    root_ = dir_ / "root.pem";
    std::ofstream(root_) << cert.cert_pem;
    std::filesystem::create_directories(a.slot / "httpsname");
    std::ofstream(a.slot / "httpsname" / "key.pem") << cert.key_pem;
    std::ofstream(a.slot / "httpsname" / "cert.pem") << cert.cert_pem;

    Start(0, 0);
    Start(1, 1);
    ASSERT_TRUE(Eventually([&] { return Online(a, b.device_id) && Online(b, a.device_id); }, 60s))
        << a.daemon->Stderr() << b.daemon->Stderr();
    ASSERT_TRUE(a.daemon->WaitForStderr(
        "https link: https://" + link_name_ + ":3738/ answers on the overlay", 30s))
        << a.daemon->Stderr();
    ASSERT_TRUE(b.daemon->WaitForStderr(
        "link door: the network's certificate for " + link_name_ + " adopted from the authority",
        30s))
        << b.daemon->Stderr();
    ASSERT_TRUE(b.daemon->WaitForStderr(
        "link door: the network's serving station is \"" + b.device_id + "\"", 30s))
        << b.daemon->Stderr();
    ASSERT_TRUE(Eventually([&] { return Status(b).value("link_ready", false); }, 30s))
        << Status(b).dump() << b.daemon->Stderr();
    EXPECT_EQ(Status(b).value("link_addr", ""), "127.0.0.1:3738");
  }

  std::unique_ptr<accountstest::FakeAccounts> acc_;
  std::vector<std::unique_ptr<LoopbackBridge>> accounts_;  // per namespace
  std::string link_name_;
  std::filesystem::path root_;
};

TEST_F(LinkDoor, TheMembersLinkDoorAnswersForTheLinkWithTheServingStationsWendle) {
  ASSERT_NO_FATAL_FAILURE(BringUpTheLink());
  Reply h2 = Curl(1, "--http2", "/hello");
  EXPECT_EQ(h2.version, "2") << h2.body;
  EXPECT_EQ(h2.code, 200) << h2.body;
  EXPECT_NE(h2.body.find("berlin's Wendle\npath: /hello"), std::string::npos) << h2.body;
  Reply h1 = Curl(1, "--http1.1", "/hello");
  EXPECT_EQ(h1.version, "1.1");
  EXPECT_EQ(h1.code, 200) << h1.body;
  EXPECT_NE(h1.body.find("berlin's Wendle"), std::string::npos) << h1.body;
  // A page on another site may not use the link.
  Reply cross = Curl(1, "--http1.1 -H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: cors'", "/");
  EXPECT_EQ(cross.code, 403) << cross.body;
}

// The link door's disk keep when its daemon is killed (-9) in the middle of
// keeping a file: after a restart, with the station gone, the cut file is
// not served in any form, while a file kept whole before the kill is.
TEST_F(LinkDoor, AKillDuringTheKeepsWriteLeavesNoTornFileToServe) {
  ASSERT_NO_FATAL_FAILURE(BringUpTheLink());
  Station& b = stations_[1];
  const std::string whole = "/assets/whole.1.js?n=300000";
  const std::string cut = "/assets/cut.1.js?n=8388608&ms=25";  // about 3 s to send
  Reply kept = Curl(1, "--http1.1", whole);
  ASSERT_EQ(kept.code, 200) << kept.body;
  ASSERT_EQ(kept.body.size(), 300000u);

  // The cut file is on its way through the door (and into the keep) when
  // the daemon is killed.
  auto reader = ChildProcess::Start(
      {"sh", "-c",
       In(1, fmt::format("curl -s -o /dev/null --max-time 20 --resolve {}:3738:127.0.0.1 "
                         "--cacert {} 'https://{}:3738{}'",
                         link_name_, root_.string(), link_name_, cut))});
  ASSERT_TRUE(reader);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& e : std::filesystem::directory_iterator(b.data / "link-keep"))
          if (e.path().filename().string().starts_with("in-") && e.file_size() > (1 << 20))
            return true;
        return false;
      },
      10s))
      << "the keep never began writing the cut file";
  b.daemon->Signal(SIGKILL);
  ASSERT_TRUE(b.daemon->Wait(10s));
  (void)(*reader)->Wait(20s);

  // The station goes; the daemon comes back over the same data directory.
  b.wendle->Signal(SIGTERM);
  (void)b.wendle->Wait(10s);
  Start(1, 1);
  ASSERT_TRUE(Eventually([&] { return Status(b).value("link_ready", false); }, 30s))
      << Status(b).dump() << b.daemon->Stderr();

  Reply again = Curl(1, "--http1.1", cut);
  EXPECT_NE(again.code, 200) << "a file cut by the kill was served (" << again.body.size()
                             << " bytes)";
  Reply whole_again = Curl(1, "--http1.1", whole);
  EXPECT_EQ(whole_again.code, 200);
  EXPECT_EQ(whole_again.body, kept.body);
}

}  // namespace
}  // namespace e2e
