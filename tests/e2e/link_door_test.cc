// The network's HTTPS link end to end: two dovand processes on a hosted
// network whose document names a link; the member's link door on
// 127.0.0.1:3738 answers for the link name with the network's certificate
// and leads to the serving station's Wendle, for curl over HTTP/2 and
// HTTP/1.1, and refuses another site's page.
#include <stdlib.h>

#include <fstream>

#include "hosted/client.h"
#include "testing/fake_hosted.h"
#include "testing/test_certs.h"
#include "tests/e2e/dovand_stations.h"

namespace e2e {
namespace {

const std::string kLinkName = "n1.links.test";
const std::string kLink = "https://" + kLinkName + ":3738/";

class LinkDoor : public DovandStations {
 protected:
  LinkDoor() : DovandStations("ld") {}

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
  std::vector<std::string> DaemonEnv(const std::string&) override {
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

  // The network document with the link recorded, as the control plane
  // records it once it publishes one.
  void RecordLink() {
    auto doc = json::parse(svc_->File(net_.network_id, "network.json").value_or("{}"));
    doc["link"] = kLink;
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
                          flags, kLinkName, root_.string(), kLinkName, path)),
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

  std::unique_ptr<hostedtest::FakeHosted> svc_;
  hostedtest::FoundedNetwork net_;
  std::filesystem::path root_;
};

TEST_F(LinkDoor, TheMembersLinkDoorAnswersForTheLinkWithTheServingStationsWendle) {
  stations_.reserve(2);
  // The stations' Wendles name the serving station from this file.
  const std::filesystem::path serving = dir_ / "serving";
  ::setenv("WENDLE_SERVING_FILE", serving.c_str(), 1);
  Station& a = Enrol(0, "hub");
  Station& b = Enrol(1, "berlin");
  ASSERT_FALSE(b.device_id.empty());
  std::ofstream(serving) << b.device_id << "\n";
  RecordLink();

  // The network's certificate, made here, in both stations' stores.
  const auto cert = certtest::MakeCert({kLinkName});
  root_ = dir_ / "root.pem";
  std::ofstream(root_) << cert.cert_pem;
  for (const Station* s : {&a, &b}) {
    std::filesystem::create_directories(s->slot / "httpsname");
    std::ofstream(s->slot / "httpsname" / "key.pem") << cert.key_pem;
    std::ofstream(s->slot / "httpsname" / "cert.pem") << cert.cert_pem;
  }

  Start(0, 0);
  Start(1, 1);
  ASSERT_TRUE(Eventually([&] { return Online(a, b.device_id) && Online(b, a.device_id); }, 60s))
      << a.daemon->Stderr() << b.daemon->Stderr();
  ASSERT_TRUE(b.daemon->WaitForStderr(
      "link door: the network's serving station is \"" + b.device_id + "\"", 30s))
      << b.daemon->Stderr();
  ASSERT_TRUE(Eventually([&] { return Status(b).value("link_ready", false); }, 30s))
      << Status(b).dump() << b.daemon->Stderr();
  EXPECT_EQ(Status(b).value("link_addr", ""), "127.0.0.1:3738");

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

}  // namespace
}  // namespace e2e
