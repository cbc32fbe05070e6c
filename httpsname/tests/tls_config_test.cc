// The doors' TLS settings over a real handshake on loopback.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "httpsname/names.h"
#include "netio/kernel.h"
#include "testing/test_certs.h"

namespace httpsname {
namespace {

// Both errors are kept, because the two sides of a failed handshake can report different causes.
// An empty error means that the side succeeded.
struct Outcome {
  base::Error client_err, server_err;
  std::string protocol;
};

Outcome Handshake(const netio::TLSServerConfig& scfg, const std::string& trust,
                  std::vector<std::string> alpn) {
  Outcome out;
  // Port 0 lets the kernel choose a free port, which LocalAddr then reports.
  auto l = netio::Listen("tcp4", "127.0.0.1:0");
  EXPECT_TRUE(l);
  auto c = netio::Dial(base::Context(), "tcp4", (*l)->LocalAddr().text);
  // Dial can finish before Accept is called, since the kernel completes the connection in the
  // listen queue. One thread is enough up to here.
  auto a = (*l)->Accept();
  EXPECT_TRUE(c && a);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  // Each side waits for the other's messages, so the server needs its own thread. It writes only
  // server_err, which is read after the join.
  std::thread server([&, ctx = ctx] {
    auto r = netio::TLSServer(ctx, *a, scfg);
    if (!r) out.server_err = r.error();
  });
  netio::TLSClientConfig ccfg;
  ccfg.server_name = "n1.links.example";
  ccfg.trust_pem = trust;
  ccfg.alpn = std::move(alpn);
  auto r = netio::TLSClient(ctx, *c, ccfg);
  if (r)
    out.protocol = (*r)->NegotiatedProtocol();
  else
    out.client_err = r.error();
  server.join();
  cancel();
  return out;
}

TEST(TLSConfigFor, ServesTheCurrentCertificateWithH2First) {
  std::mutex mu;
  std::shared_ptr<const netio::TLSCertificate> current;
  // The function captures current by reference, so the same cfg serves whatever is stored there at
  // the time of a handshake.
  auto cfg = TLSConfigFor([&] {
    std::lock_guard lk(mu);
    return current;
  });
  EXPECT_EQ(cfg.min_version, netio::TLSVersion::kTLS12);
  EXPECT_FALSE(cfg.verify_client);
  auto made = certtest::MakeCert({"n1.links.example"});

  // The certificate is self-signed, so its own PEM serves as the trust root.
  auto before = Handshake(cfg, made.cert_pem, {"h2", "http/1.1"});
  EXPECT_TRUE(before.client_err);
  ASSERT_TRUE(before.server_err);
  // The reason is checked on the server's side, where the missing certificate is known.
  EXPECT_TRUE(base::Is(before.server_err, ErrNoCertificate)) << before.server_err.text();

  {
    std::lock_guard lk(mu);
    current = *netio::TLSCertificate::FromPEM(made.cert_pem, made.key_pem);
  }
  struct Case {
    std::vector<std::string> offered;
    std::string want;
  } cases[] = {
      {{"http/1.1", "h2"}, "h2"},
      {{"http/1.1"}, "http/1.1"},
      {{}, ""},
  };
  // The first row offers http/1.1 first and still gets h2, so the server's order decides. A client
  // that offers nothing connects without a protocol.
  for (const auto& c : cases) {
    auto got = Handshake(cfg, made.cert_pem, c.offered);
    EXPECT_FALSE(got.client_err) << got.client_err.text();
    EXPECT_EQ(got.protocol, c.want);
  }
}

}  // namespace
}  // namespace httpsname
