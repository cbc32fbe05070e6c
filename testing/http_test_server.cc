// A loopback HTTP server for tests.
#include "testing/http_test_server.h"

#include <cstdlib>

#include "netio/kernel.h"

namespace httptest {

Server::Server(http::Handler handler) {
  http::ServerConfig cfg;
  cfg.handler = std::move(handler);
  Start(std::move(cfg));
}

Server::Server(http::ServerConfig cfg) { Start(std::move(cfg)); }

void Server::Start(http::ServerConfig cfg) {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  if (!l) {
    fmt::print(stderr, "httptest: listen: {}\n", l.error());
    std::abort();
  }
  listener_ = *l;
  addr_ = listener_->LocalAddr().String();
  port_ = std::atoi(addr_.substr(addr_.rfind(':') + 1).c_str());
  server_ = std::make_unique<http::Server>(std::move(cfg));
  serving_ = std::thread([this] { (void)server_->Serve(listener_); });
}

void Server::Close() {
  if (server_) (void)server_->Close();
  if (serving_.joinable()) serving_.join();
}

Server::~Server() {
  Close();
  server_.reset();
}

}  // namespace httptest
