// TLS sessions over kernel TCP on loopback with certificates made here:
// handshake, ALPN, exported keys, verification, full duplex, close_notify.
#include "netio/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "netio/kernel.h"
#include "netio/tests/fake_conn.h"
#include "netio/tests/test_cert.h"

namespace netio {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::SelfSigned;
using testing::TestCert;

std::shared_ptr<const TLSCertificate> Load(const TestCert& c) {
  auto cert = TLSCertificate::FromPEM(c.cert_pem, c.key_pem);
  EXPECT_TRUE(cert) << cert.error().text();
  return cert ? *cert : nullptr;
}

struct Sessions {
  std::shared_ptr<Conn> client_tcp, server_tcp;
  std::shared_ptr<TLSConn> client, server;
  base::Error client_err, server_err;
};

// Connects over loopback TCP and runs both handshakes, the server's on a
// thread of its own. A ten-second context keeps a broken handshake from
// hanging the test.
// wrap_server, when given, wraps the server's TCP connection before its handshake.
Sessions Handshake(const TLSClientConfig& ccfg, const TLSServerConfig& scfg,
                   std::function<std::shared_ptr<Conn>(std::shared_ptr<Conn>)> wrap_server = {}) {
  Sessions s;
  auto l = Listen("tcp4", "127.0.0.1:0");
  EXPECT_TRUE(l);
  auto c = Dial(base::Context(), "tcp4", (*l)->LocalAddr().text);
  auto a = (*l)->Accept();
  EXPECT_TRUE(c && a);
  s.client_tcp = *c;
  s.server_tcp = wrap_server ? wrap_server(*a) : *a;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  std::thread server([&, ctx = ctx] {
    auto r = TLSServer(ctx, s.server_tcp, scfg);
    if (r)
      s.server = *r;
    else
      s.server_err = r.error();
  });
  auto r = TLSClient(ctx, s.client_tcp, ccfg);
  if (r)
    s.client = *r;
  else
    s.client_err = r.error();
  server.join();
  cancel();
  return s;
}

std::string ReadAll(Conn& c, base::Error* err = nullptr) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n) {
      if (err) *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

class TLS : public ::testing::Test {
 protected:
  void SetUp() override {
    server_cert_ = SelfSigned({"doors.test"}, {"127.0.0.1"});
    client_cfg_.server_name = "doors.test";
    client_cfg_.trust_pem = server_cert_.cert_pem;
    server_cfg_.certificate = Load(server_cert_);
  }
  TestCert server_cert_;
  TLSClientConfig client_cfg_;
  TLSServerConfig server_cfg_;
};

TEST_F(TLS, HandshakeAgreesOnProtocolAndKeyingMaterial) {
  client_cfg_.alpn = {"h2", "http/1.1"};
  server_cfg_.alpn = {"http/1.1", "h2"};  // the server's preference decides
  Sessions s = Handshake(client_cfg_, server_cfg_);
  ASSERT_TRUE(s.client) << s.client_err.text();
  ASSERT_TRUE(s.server) << s.server_err.text();

  EXPECT_EQ(s.client->NegotiatedProtocol(), "http/1.1");
  EXPECT_EQ(s.server->NegotiatedProtocol(), "http/1.1");
  EXPECT_EQ(s.client->Version(), "TLSv1.3");
  EXPECT_EQ(s.server->ServerName(), "doors.test");
  EXPECT_EQ(s.client->PeerCertificate(), server_cfg_.certificate->LeafDER());
  EXPECT_EQ(s.server->PeerCertificate(), "") << "no client certificate was asked for";

  auto ck = s.client->ExportKeyingMaterial("EXPORTER-lan-proof", "dev-0123456789ab", 32);
  auto sk = s.server->ExportKeyingMaterial("EXPORTER-lan-proof", "dev-0123456789ab", 32);
  ASSERT_TRUE(ck && sk);
  EXPECT_EQ(ck->size(), 32u);
  EXPECT_EQ(*ck, *sk);
  auto other = s.client->ExportKeyingMaterial("EXPORTER-other", std::nullopt, 32);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *ck);

  // The session is a wrapper: unwrapping reaches the kernel connection.
  EXPECT_EQ(s.client->Unwrap(), s.client_tcp);
  EXPECT_EQ(Underlying(s.client), s.client_tcp);
  EXPECT_EQ(AsKernel(*s.client), s.client_tcp.get());
  auto wrapped = std::make_shared<testing::Wrapper>(s.client);
  EXPECT_EQ(AsTLS(*wrapped), s.client.get());
  EXPECT_EQ(AsTLS(*s.client_tcp), nullptr);
}

TEST_F(TLS, WithoutALPNNothingIsAgreed) {
  server_cfg_.alpn = {"h2"};
  server_cfg_.min_version = TLSVersion::kTLS13;
  client_cfg_.server_name = "127.0.0.1";  // an IP address: verified, not sent as SNI
  Sessions s = Handshake(client_cfg_, server_cfg_);
  ASSERT_TRUE(s.client) << s.client_err.text();
  ASSERT_TRUE(s.server) << s.server_err.text();
  EXPECT_EQ(s.client->NegotiatedProtocol(), "");
  EXPECT_EQ(s.server->ServerName(), "");
}

TEST_F(TLS, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<void(TLSClientConfig&, TLSServerConfig&)> change;
    std::string client_says;  // part of the client's error
  } cases[] = {
      {"wrong name", [](auto& c, auto&) { c.server_name = "other.test"; },
       "tls: handshake: certificate verify failed: hostname mismatch"},
      {"not in the system roots", [](auto& c, auto&) { c.trust_pem.clear(); },
       "tls: handshake: certificate verify failed: self-signed certificate"},
      {"no common protocol",
       [](auto& c, auto& s) {
         c.alpn = {"h2"};
         s.alpn = {"http/1.1"};
       },
       "no application protocol"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSClientConfig ccfg = client_cfg_;
    TLSServerConfig scfg = server_cfg_;
    tc.change(ccfg, scfg);
    Sessions s = Handshake(ccfg, scfg);
    ASSERT_FALSE(s.client);
    EXPECT_NE(s.client_err.text().find(tc.client_says), std::string::npos) << s.client_err.text();
    EXPECT_FALSE(s.server) << "the server's handshake fails too";
    char b;
    EXPECT_FALSE(s.client_tcp->Read(&b, 1)) << "a failed handshake closes the connection";
  }
}

TEST_F(TLS, VerifyCallbacksPinBothPeers) {
  TestCert client_cert = SelfSigned({"dev-0123456789ab"});
  auto client_tls_cert = Load(client_cert);
  std::string pinned_server = server_cfg_.certificate->LeafDER();
  std::string seen_client;

  client_cfg_.server_name.clear();
  client_cfg_.trust_pem.clear();
  client_cfg_.certificate = client_tls_cert;
  client_cfg_.verify = [&](const CertChain& chain) -> base::Status {
    if (chain.empty() || chain[0] != pinned_server)
      return base::Failf("lan lane: not the pinned certificate");
    return {};
  };
  server_cfg_.verify_client = [&](const CertChain& chain) -> base::Status {
    seen_client = chain.empty() ? "" : chain[0];
    return {};
  };
  Sessions s = Handshake(client_cfg_, server_cfg_);
  ASSERT_TRUE(s.client) << s.client_err.text();
  ASSERT_TRUE(s.server) << s.server_err.text();
  EXPECT_EQ(seen_client, client_tls_cert->LeafDER());
  EXPECT_EQ(s.server->PeerCertificate(), client_tls_cert->LeafDER());

  // A different server certificate fails the pin, with the callback's error as cause.
  const base::Error mismatch("lan lane: the peer's certificate is not the pinned one");
  client_cfg_.verify = [&](const CertChain&) -> base::Status { return std::unexpected(mismatch); };
  Sessions bad = Handshake(client_cfg_, server_cfg_);
  ASSERT_FALSE(bad.client);
  EXPECT_TRUE(base::Is(bad.client_err, mismatch)) << bad.client_err.text();
  EXPECT_EQ(bad.client_err.text(), "tls: handshake: " + mismatch.text());
}

TEST_F(TLS, CertificateChosenByServerName) {
  TestCert a = SelfSigned({"a.test"});
  TestCert b = SelfSigned({"b.test"});
  auto ca = Load(a), cb = Load(b);
  std::vector<std::string> asked;
  server_cfg_.choose_certificate =
      [&](std::string_view name) -> base::Result<std::shared_ptr<const TLSCertificate>> {
    asked.emplace_back(name);
    if (name == "a.test") return ca;
    if (name == "b.test") return cb;
    if (name == "doors.test") return nullptr;  // the default
    return base::Failf("https door: no certificate for {}", name);
  };
  client_cfg_.trust_pem = a.cert_pem + b.cert_pem + server_cert_.cert_pem;
  for (auto [name, want] :
       {std::pair{"b.test", cb}, {"a.test", ca}, {"doors.test", server_cfg_.certificate}}) {
    client_cfg_.server_name = name;
    Sessions s = Handshake(client_cfg_, server_cfg_);
    ASSERT_TRUE(s.client) << name << ": " << s.client_err.text();
    EXPECT_EQ(s.client->PeerCertificate(), want->LeafDER()) << name;
  }
  client_cfg_.server_name = "c.test";
  Sessions none = Handshake(client_cfg_, server_cfg_);
  EXPECT_FALSE(none.client);
  ASSERT_FALSE(none.server);
  EXPECT_EQ(none.server_err.text(), "tls: handshake: https door: no certificate for c.test");
  EXPECT_EQ(asked, (std::vector<std::string>{"b.test", "a.test", "doors.test", "c.test"}));
}

TEST_F(TLS, DataFlowsBothWaysAtOnce) {
  Sessions s = Handshake(client_cfg_, server_cfg_);
  ASSERT_TRUE(s.client && s.server) << s.client_err.text() << s.server_err.text();
  // Each side writes far more than the socket buffers hold while it reads:
  // a read that blocked writes would deadlock here. The context turns such a
  // deadlock into a failure.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
  auto g1 = CloseWhenDone(ctx, s.client_tcp);
  auto g2 = CloseWhenDone(ctx, s.server_tcp);
  std::string up(6 << 20, 'u'), down(6 << 20, 'd');
  for (size_t i = 0; i < up.size(); i += 4093) up[i] = static_cast<char>(i);

  std::string got_up, got_down;
  base::Error e1, e2;
  std::thread server_reader([&] { got_up = ReadAll(*s.server, &e1); });
  std::thread client_reader([&] { got_down = ReadAll(*s.client, &e2); });
  std::thread server_writer([&] {
    ASSERT_TRUE(s.server->Write(down));
    ASSERT_TRUE(s.server->CloseWrite());
  });
  ASSERT_TRUE(s.client->Write(up));
  ASSERT_TRUE(s.client->CloseWrite());
  server_writer.join();
  server_reader.join();
  client_reader.join();
  EXPECT_FALSE(ctx.Done()) << "timed out: reading held up writing";
  EXPECT_FALSE(e1) << e1.text();
  EXPECT_FALSE(e2) << e2.text();
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
}

TEST_F(TLS, CloseNotifyIsTheEndOfTheStream) {
  Sessions s = Handshake(client_cfg_, server_cfg_);
  ASSERT_TRUE(s.client && s.server);
  ASSERT_TRUE(s.client->Write("question"));
  ASSERT_TRUE(HalfClose(s.client)) << "the session half-closes itself, not only the TCP below";
  base::Error err;
  EXPECT_EQ(ReadAll(*s.server, &err), "question");
  EXPECT_FALSE(err) << err.text();

  ASSERT_TRUE(s.server->Write("answer"));
  ASSERT_TRUE(s.server->Close());
  EXPECT_EQ(ReadAll(*s.client, &err), "answer");
  EXPECT_FALSE(err) << "close_notify ends the stream cleanly: " << err.text();
  EXPECT_FALSE(s.client->Write("more")) << "no writing after close_notify";

  // A stream cut without close_notify is an error, not an end.
  Sessions cut = Handshake(client_cfg_, server_cfg_);
  ASSERT_TRUE(cut.client && cut.server);
  ASSERT_TRUE(cut.server_tcp->Close());
  ReadAll(*cut.client, &err);
  EXPECT_TRUE(base::Is(err, ErrUnexpectedEOF)) << err.text();
}

TEST_F(TLS, CloseWakesABlockedRead) {
  Sessions s = Handshake(client_cfg_, server_cfg_);
  ASSERT_TRUE(s.client && s.server);
  base::Error err;
  std::thread reader([&] { ReadAll(*s.client, &err); });
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(s.client->Close());
  reader.join();
  EXPECT_TRUE(base::Is(err, ErrClosed)) << err.text();
  EXPECT_EQ(ReadAll(*s.server), "") << "the peer got close_notify";
}

// Once armed, sends the first bytes of the next write and holds the rest
// until released, so the peer sees half a record.
class StallingWriter : public testing::Wrapper {
 public:
  using Wrapper::Wrapper;
  base::Result<size_t> Write(const void* buf, size_t len) override {
    std::unique_lock lk(mu_);
    if (!armed_ || len < 8) return Wrapper::Write(buf, len);
    armed_ = false;
    if (auto w = Wrapper::Write(buf, 8); !w) return w;
    cv_.wait(lk, [&] { return released_; });
    auto rest = Wrapper::Write(static_cast<const char*>(buf) + 8, len - 8);
    if (!rest) return rest;
    return len;
  }
  using Wrapper::Write;
  void Arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, released_ = false;
};

TEST_F(TLS, ReadDeadlineLeavesTheSessionUsable) {
  std::shared_ptr<StallingWriter> stall;
  Sessions s = Handshake(client_cfg_, server_cfg_, [&](std::shared_ptr<Conn> c) {
    stall = std::make_shared<StallingWriter>(std::move(c));
    return stall;
  });
  ASSERT_TRUE(s.client && s.server);
  char buf[64];

  // The deadline passes with half a record received; the rest comes later.
  stall->Arm();
  std::thread writer([&] { ASSERT_TRUE(s.server->Write("after the timeout")); });
  ASSERT_TRUE(s.client->SetReadDeadline(steady_clock::now() + milliseconds(30)));
  auto r = s.client->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout)) << r.error().text();

  ASSERT_TRUE(s.client->SetReadDeadline(kNoDeadline));
  stall->Release();
  r = s.client->Read(buf, sizeof buf);
  writer.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(buf, *r), "after the timeout");
}

TEST_F(TLS, ContextEndsAStalledHandshake) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto c = Dial(base::Context(), "tcp4", (*l)->LocalAddr().text);
  auto silent = (*l)->Accept();  // accepts and never answers
  ASSERT_TRUE(c && silent);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  auto start = steady_clock::now();
  auto r = TLSClient(ctx, *c, client_cfg_);
  auto took = steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().text();
  EXPECT_LT(took, milliseconds(200));
}

TEST_F(TLS, ListenerHandsOutConnectionsBeforeTheirHandshake) {
  server_cfg_.alpn = {"h2", "http/1.1"};
  auto tcp = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(tcp);
  auto l = ListenTLS(*tcp, server_cfg_);
  std::string addr = l->LocalAddr().text;

  // A client that never says a word does not hold up the next accept.
  auto silent = Dial(base::Context(), "tcp4", addr);
  ASSERT_TRUE(silent);
  auto first = l->Accept();
  ASSERT_TRUE(first);
  EXPECT_EQ(AsTLS(**first)->NegotiatedProtocol(), "") << "no handshake yet";

  auto raw = Dial(base::Context(), "tcp4", addr);
  ASSERT_TRUE(raw);
  auto second = l->Accept();
  ASSERT_TRUE(second);
  client_cfg_.alpn = {"h2"};
  base::Result<std::shared_ptr<TLSConn>> client = std::unexpected(base::Error("unset"));
  std::thread dialer([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
    client = TLSClient(ctx, *raw, client_cfg_);
    if (client) (void)(*client)->Write("ping");
    cancel();
  });
  auto* hs = dynamic_cast<TLSHandshaker*>(second->get());
  ASSERT_NE(hs, nullptr);
  ASSERT_TRUE(hs->Handshake(base::Context()));
  EXPECT_EQ(AsTLS(**second)->NegotiatedProtocol(), "h2");
  char buf[4];
  EXPECT_TRUE(ReadFull(**second, buf, sizeof buf));
  EXPECT_EQ(std::string(buf, 4), "ping");
  dialer.join();
  ASSERT_TRUE(client) << client.error().text();

  // The silent one's handshake ends at its deadline, and so does the
  // connection: later calls keep failing.
  ASSERT_TRUE((*first)->SetDeadline(steady_clock::now() + milliseconds(50)));
  auto r = (*first)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout)) << r.error().text();
  EXPECT_FALSE((*first)->Write("late"));
  (void)(*second)->Close();
  (void)l->Close();
}

TEST(TLSCertificate, RefusesBadInput) {
  TestCert one = SelfSigned({"one.test"});
  TestCert two = SelfSigned({"two.test"});
  auto mismatch = TLSCertificate::FromPEM(one.cert_pem, two.key_pem);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "tls: private key does not match the certificate");
  auto garbage = TLSCertificate::FromPEM(one.cert_pem, "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text().find("c2VjcmV0"), std::string::npos)
      << "key text never in errors";
  EXPECT_FALSE(TLSCertificate::FromPEM("", one.key_pem));
}

}  // namespace
}  // namespace netio
