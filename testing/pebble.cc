// Starting pebble and challtestsrv, and waiting until they answer.
#include "testing/pebble.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "http/client.h"
#include "http/message.h"
#include "netio/kernel.h"
#include "testing/test_certs.h"

namespace pebbletest {

namespace {

// A port the kernel just gave out on 127.0.0.1 (free again once closed).
base::Result<int> FreePort() {
  // Port 0 asks the kernel to choose; the number is then read back from the listener's own
  // address.
  auto l = netio::Listen("tcp4", "127.0.0.1:0");
  if (!l) return base::Fail(l.error());
  const std::string text = (*l)->LocalAddr().text;
  (void)(*l)->Close();
  return std::stoi(text.substr(text.rfind(':') + 1));
}

// Waits until something accepts on 127.0.0.1:port.
bool AwaitPort(int port, std::chrono::seconds patience) {
  // The deadline is checked between attempts, with a 50 ms pause after each refused dial.
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = netio::Dial(base::Context(), "tcp4", fmt::format("127.0.0.1:{}", port));
    if (c) {
      (void)(*c)->Close();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

Pebble::Pebble() : Pebble(Options{}) {}

// A constructor cannot return a status, so a failed start is kept in err_ and the object still
// exists.
Pebble::Pebble(Options options) : options_(std::move(options)) {
  if (auto st = Start(); !st) err_ = st.error();
}

Pebble::~Pebble() = default;

// Order matters here: ports first, then the files that name them, then the DNS server, and pebble
// last because it is pointed at that server.
base::Status Pebble::Start() {
  if (dir_.path().empty()) return base::Failf("pebble: no scratch directory");
  int ports[6];
  // The first four ports go to members for later use; the last two appear only in config.json, as
  // httpPort and tlsPort.
  for (int i = 0; i < 6; ++i) {
    auto p = FreePort();
    if (!p) return base::Fail(p.error());
    ports[i] = *p;
  }
  port_ = ports[0];
  mgmt_port_ = ports[1];
  dns_port_ = ports[2];
  dns_mgmt_port_ = ports[3];

  auto cert = certtest::MakeCert({"localhost"}, {"127.0.0.1"});
  trust_pem_ = cert.cert_pem;
  const auto dir = dir_.path();
  // Each temporary stream closes at the end of its statement, so the files are fully written
  // before pebble is launched to read them.
  std::ofstream(dir / "cert.pem") << cert.cert_pem;
  std::ofstream(dir / "key.pem") << cert.key_pem;
  // Doubled braces are fmt's escape for a single brace in the JSON; the single pairs are filled
  // in.
  std::ofstream(dir / "config.json") << fmt::format(
      R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
  "certificate": "{}", "privateKey": "{}", "httpPort": {}, "tlsPort": {},
  "ocspResponderURL": "", "externalAccountBindingRequired": false}}}})",
      port_, mgmt_port_, (dir / "cert.pem").string(), (dir / "key.pem").string(), ports[4],
      ports[5]);

  // Output goes to files: nobody reads the pipes while the servers run.
  auto srv = childtest::ChildProcess::Start(
      {"sh", "-c",
       fmt::format("exec pebble-challtestsrv -management 127.0.0.1:{} -dns01 127.0.0.1:{} "
                   "-http01 '' -https01 '' -tlsalpn01 '' >'{}' 2>&1",
                   dns_mgmt_port_, dns_port_, (dir / "challtestsrv.log").string())});
  if (!srv) return base::Fail(srv.error());
  challtestsrv_ = std::move(*srv);
  // The probe dials the management port, not the DNS port that pebble will query.
  if (!AwaitPort(dns_mgmt_port_, std::chrono::seconds(10))) {
    return base::Failf("pebble-challtestsrv did not start (is the pebble package installed?)");
  }

  std::vector<std::string> env = {
      "PEBBLE_VA_NOSLEEP=1",
      fmt::format("PEBBLE_AUTHZREUSE={}", options_.authz_reuse),
      fmt::format("PEBBLE_WFE_NONCEREJECT={}", options_.nonce_reject),
  };
  env.insert(env.end(), options_.env.begin(), options_.env.end());
  // exec replaces the shell, so the process held in pebble_ is the server itself and not a shell
  // around it.
  auto peb = childtest::ChildProcess::Start(
      {"sh", "-c",
       fmt::format("exec pebble -config '{}' -dnsserver 127.0.0.1:{} >'{}' 2>&1",
                   (dir / "config.json").string(), dns_port_, (dir / "pebble.log").string())},
      env);
  if (!peb) return base::Fail(peb.error());
  pebble_ = std::move(*peb);
  // RootPEM needs the management port as well as the main one. The waits run one after the other,
  // about 15 seconds at most between them.
  if (!AwaitPort(port_, std::chrono::seconds(10)) ||
      !AwaitPort(mgmt_port_, std::chrono::seconds(5))) {
    return base::Failf("pebble did not start: {}", Log());
  }
  return base::Ok();
}

// Reads the file afresh on each call, so it returns what pebble has written so far, or an empty
// string if the file cannot be opened.
std::string Pebble::Log() const {
  std::ifstream in(dir_.path() / "pebble.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fetches the root that pebble's issued certificates chain to. This is not trust_pem_, which only
// vouches for pebble's own HTTPS endpoint.
base::Result<std::string> Pebble::RootPEM() const {
  http::TransportConfig tc;
  tc.tls_config.trust_pem = trust_pem_;
  http::Client hc(http::Transport::New(tc), base::seconds(10));
  auto req = http::NewRequest("GET", fmt::format("https://127.0.0.1:{}/roots/0", mgmt_port_));
  if (!req) return base::Fail(req.error());
  auto res = hc.Do(base::Context(), *req);
  if (!res) return base::Fail(res.error());
  // Reads with a limit of 1 MiB. The body is closed before either check below, so the error
  // returns need no cleanup of their own.
  auto body = http::ReadAll(*res->body, 1 << 20);
  res->body->Close();
  if (!body) return base::Fail(body.error());
  if (res->status_code != 200) return base::Failf("pebble: /roots/0 answered {}", res->status_code);
  return *body;
}

}  // namespace pebbletest
