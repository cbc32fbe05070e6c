// A real HTTP server on a loopback port for tests: the handler given, an
// http::Server on netio::Listen("tcp", "127.0.0.1:0"), serving on a thread
// of its own until the object goes.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "http/server.h"
#include "netio/conn.h"
#include "netio/tls.h"

namespace httptest {

class Server {
 public:
  explicit Server(http::Handler handler);
  // Listens on listen ("ip:port") instead of a loopback port; tests that
  // serve processes in network namespaces listen on their link.
  Server(http::Handler handler, std::string listen);
  explicit Server(http::ServerConfig cfg);
  // Serves TLS with cert (URL() is then https).
  Server(http::ServerConfig cfg, std::shared_ptr<const netio::TLSCertificate> cert);
  ~Server();

  // "http://127.0.0.1:<port>" (https with TLS)
  std::string URL() const { return (tls_ ? "https://" : "http://") + addr_; }
  // "127.0.0.1:<port>"
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }
  http::Server& server() { return *server_; }
  // Closes the server hard and waits for its serving thread.
  void Close();

 private:
  void Start(http::ServerConfig cfg, std::shared_ptr<const netio::TLSCertificate> cert = nullptr);
  bool tls_ = false;
  std::string listen_ = "127.0.0.1:0";

  std::unique_ptr<http::Server> server_;
  std::shared_ptr<netio::Listener> listener_;
  std::string addr_;
  int port_ = 0;
  std::thread serving_;
};

}  // namespace httptest
