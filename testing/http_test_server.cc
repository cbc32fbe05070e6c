// A loopback HTTP server for tests.
#include "testing/http_test_server.h"

#include <cstdlib>

#include "netio/kernel.h"

namespace httptest {

// Each constructor passes its config to Start, which binds the socket, wraps it when a certificate
// is given, records the address and starts the serving thread. Close ends that thread, but the
// http::Server object lives on until the destructor.
Server::Server(http::Handler handler) {
  http::ServerConfig cfg;
  cfg.handler = std::move(handler);
  Start(std::move(cfg));
}

Server::Server(http::ServerConfig cfg) { Start(std::move(cfg)); }

Server::Server(http::Handler handler, std::string listen) : listen_(std::move(listen)) {
  http::ServerConfig cfg;
  cfg.handler = std::move(handler);
  Start(std::move(cfg));
}

Server::Server(http::ServerConfig cfg, std::shared_ptr<const netio::TLSCertificate> cert) {
  Start(std::move(cfg), std::move(cert));
}

namespace {

// Runs the TLS server handshake on each accepted connection (one at a
// time: enough for tests); failed handshakes are dropped.
class TLSListener : public netio::Listener {
 public:
  TLSListener(std::shared_ptr<netio::Listener> in, std::shared_ptr<const netio::TLSCertificate> c)
      : in_(std::move(in)), cert_(std::move(c)) {}
  base::Result<std::shared_ptr<netio::Conn>> Accept() override {
    // Only an error from the inner listener leaves the loop without a connection; a failed
    // handshake moves on to the next one.
    for (;;) {
      auto c = in_->Accept();
      if (!c) return c;
      netio::TLSServerConfig cfg;
      cfg.certificate = cert_;
      cfg.alpn = {"http/1.1"};
      // The handshake runs inside Accept, so a silent client holds up later ones, for five seconds
      // at most.
      auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(5));
      auto t = netio::TLSServer(ctx, *c, cfg);
      cancel();
      if (t) return std::shared_ptr<netio::Conn>(*t);
    }
  }
  base::Status Close() override { return in_->Close(); }
  netio::Addr LocalAddr() const override { return in_->LocalAddr(); }

 private:
  std::shared_ptr<netio::Listener> in_;
  std::shared_ptr<const netio::TLSCertificate> cert_;
};

}  // namespace

void Server::Start(http::ServerConfig cfg, std::shared_ptr<const netio::TLSCertificate> cert) {
  auto l = netio::Listen("tcp", listen_);
  if (!l) {
    fmt::print(stderr, "httptest: listen: {}\n", l.error());
    std::abort();
  }
  listener_ = *l;
  if (cert) {
    tls_ = true;
    listener_ = std::make_shared<TLSListener>(listener_, std::move(cert));
  }
  addr_ = listener_->LocalAddr().String();
  port_ = std::atoi(addr_.substr(addr_.rfind(':') + 1).c_str());
  server_ = std::make_unique<http::Server>(std::move(cfg));
  serving_ = std::thread([this] { (void)server_->Serve(listener_); });
}

void Server::Close() {
  // Closing comes first so that Serve returns and the join can finish; on a second call joinable
  // is false.
  if (server_) (void)server_->Close();
  if (serving_.joinable()) serving_.join();
}

Server::~Server() {
  Close();
  server_.reset();
}

}  // namespace httptest
