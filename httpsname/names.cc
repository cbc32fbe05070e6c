// URL, LoopbackAddr and TLSConfigFor.
#include "httpsname/names.h"

#include <fmt/format.h>

#include "http/url.h"

namespace httpsname {

// Builds the link for a name, derives the local listening address from such a link, and makes TLS
// settings that ask for the certificate at each handshake.
std::string URL(std::string_view name) {
  if (name.empty()) return "";
  std::string host(name);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("https://{}:{}/", host, kPort);
}

std::string LoopbackAddr(std::string_view link) {
  if (link.empty()) return "";
  auto u = http::ParseURL(link);
  if (!u || u->Hostname().empty()) return "";
  std::string port = u->Port();
  // A link with no port means the HTTPS default, so the result ends in ":443".
  if (port.empty()) port = "443";
  return http::JoinHostPort("127.0.0.1", port);
}

netio::TLSServerConfig TLSConfigFor(CertificateFunc current) {
  netio::TLSServerConfig cfg;
  cfg.min_version = netio::TLSVersion::kTLS12;
  cfg.alpn = {"h2", "http/1.1"};
  cfg.choose_certificate =
      [current = std::move(current)](
          std::string_view) -> base::Result<std::shared_ptr<const netio::TLSCertificate>> {
    // An empty function is treated like one that returns null: the handshake fails with
    // ErrNoCertificate.
    auto cert = current ? current() : nullptr;
    if (!cert) return base::Fail(ErrNoCertificate);
    return cert;
  };
  return cfg;
}

}  // namespace httpsname
