// TLS over any Conn (kernel TCP, an overlay connection, a wrapper chain).
//
// TLSClient and TLSServer run the handshake on a connection they are given
// and return the session as a TLSConn, itself a Conn. Built on OpenSSL 3;
// no OpenSSL type appears here.
//
//   netio::TLSClientConfig cfg;
//   cfg.server_name = "api.example.net";    // SNI, and the name verified
//   cfg.alpn = {"h2", "http/1.1"};
//   auto tls = netio::TLSClient(ctx, conn, cfg);
//   if (!tls) return std::unexpected(tls.error());
//   (*tls)->NegotiatedProtocol();           // "h2", "http/1.1" or ""
//
// Verification: a client verifies the server's chain against the system CA
// bundle, or against trust_pem when given, and checks server_name (a DNS
// name, or an IP address, which is then not sent as SNI). A verify
// callback replaces all of that: it sees the peer's chain and decides alone
// (for peers that pin a certificate and prove a key some other way). A
// server asks for a client certificate only when it has a verify callback.
//
// Threads: one thread may Read while another Writes (full duplex) and a
// third Closes. OpenSSL's session state sits under one lock that is never
// held while waiting on the inner connection: ciphertext passes through
// memory buffers, and the inner Read and Write run outside the lock, so a
// blocked read never holds up a write.
//
// Ownership: the TLSConn owns the inner connection. A failed handshake
// closes it. Close sends close_notify (unless a write is in flight) and
// closes the inner connection; CloseWrite sends close_notify and half-closes
// the inner connection (HalfClose), so the peer reads the end of the stream
// while its answer still comes back. Deadlines are the inner connection's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netio/conn.h"

namespace netio {

enum class TLSVersion { kTLS12, kTLS13 };

// A certificate chain (leaf first) with its private key, parsed once and
// shared by any number of handshakes. The key never appears in an error.
class TLSCertificate {
 public:
  // cert_pem holds the leaf and then any intermediates; key_pem the key
  // (PKCS#8, or the traditional EC or RSA form).
  static base::Result<std::shared_ptr<const TLSCertificate>> FromPEM(std::string_view cert_pem,
                                                                     std::string_view key_pem);
  ~TLSCertificate();

  // The leaf in DER.
  const std::string& LeafDER() const { return leaf_der_; }

  struct Rep;  // OpenSSL objects, in tls.cc
  const Rep& rep() const { return *rep_; }

 private:
  explicit TLSCertificate(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
  std::string leaf_der_;
};

// The peer's certificate chain, DER, leaf first (the peer's order).
using CertChain = std::vector<std::string>;
// Decides on the peer's chain; an error refuses the handshake and is the
// cause of the handshake's error.
using VerifyFunc = std::function<base::Status(const CertChain& chain)>;

struct TLSClientConfig {
  // SNI and the name the server's certificate must carry. Needed unless
  // verify is set.
  std::string server_name;
  // Trust anchors in PEM; empty means the system CA bundle.
  std::string trust_pem;
  // Replaces chain and name verification when set.
  VerifyFunc verify;
  TLSVersion min_version = TLSVersion::kTLS12;
  // Protocols offered by ALPN, in order of preference.
  std::vector<std::string> alpn;
  // A client certificate, sent when the server asks for one.
  std::shared_ptr<const TLSCertificate> certificate;
};

struct TLSServerConfig {
  // The certificate given when choose_certificate is unset or returns null.
  std::shared_ptr<const TLSCertificate> certificate;
  // Picks the certificate for the name the client sent by SNI (empty when it
  // sent none). Runs on the handshaking thread, may block (an issuance);
  // an error ends the handshake.
  std::function<base::Result<std::shared_ptr<const TLSCertificate>>(std::string_view server_name)>
      choose_certificate;
  TLSVersion min_version = TLSVersion::kTLS12;
  // Protocols this server speaks, in order of preference: the first of
  // these that the client offers is chosen. A client that offers only
  // others is refused; a client that offers none gets no ALPN.
  std::vector<std::string> alpn;
  // When set, the server asks for a client certificate, requires one and
  // lets this decide on it.
  VerifyFunc verify_client;
};

class TLSConn : public Conn, public HalfCloser, public Unwrapper {
 public:
  // "" when no protocol was agreed.
  virtual std::string NegotiatedProtocol() const = 0;
  // "TLSv1.2" or "TLSv1.3".
  virtual std::string Version() const = 0;
  // The name the client sent by SNI (on a server; the configured name on a
  // client).
  virtual std::string ServerName() const = 0;
  // The peer's leaf certificate in DER ("" when it sent none).
  virtual std::string PeerCertificate() const = 0;
  // Keying material exported from the session (RFC 5705, RFC 8446 7.5).
  // No context and an empty context differ before TLS 1.3.
  virtual base::Result<std::string> ExportKeyingMaterial(std::string_view label,
                                                         std::optional<std::string_view> context,
                                                         size_t length) const = 0;
};

// Runs the client handshake on conn. ctx bounds the handshake: when it ends
// first, the inner connection is aborted with ctx's error and the result
// carries it. Errors read "tls: handshake: <reason>".
base::Result<std::shared_ptr<TLSConn>> TLSClient(const base::Context& ctx,
                                                 std::shared_ptr<Conn> conn,
                                                 const TLSClientConfig& cfg);

// Runs the server handshake on conn, as TLSClient.
base::Result<std::shared_ptr<TLSConn>> TLSServer(const base::Context& ctx,
                                                 std::shared_ptr<Conn> conn,
                                                 const TLSServerConfig& cfg);

// The TLS session in c's wrapper chain (c itself or what it wraps), if any.
TLSConn* AsTLS(Conn& c);

// A server connection whose handshake has not run yet (ListenTLS). The
// handshake runs on the first Read or Write, or when Handshake is called;
// it is bounded by ctx and by the connection's deadlines (those of the inner
// connection). Until it is done NegotiatedProtocol and the other session
// facts are empty. A failed handshake closes the connection and every later
// call fails with its error.
class TLSHandshaker {
 public:
  virtual ~TLSHandshaker() = default;
  virtual base::Status Handshake(const base::Context& ctx) = 0;
};

// A listener whose connections are TLS server sessions of cfg over those of
// inner. Accept hands out each connection at once, before its handshake
// (a TLSConn that is also a TLSHandshaker), so that a slow or silent client
// holds up only the thread that serves it, never the accept loop. An HTTP
// server runs the handshake under its head time-out and speaks HTTP/2 on a
// connection that agreed on "h2".
std::shared_ptr<Listener> ListenTLS(std::shared_ptr<Listener> inner, TLSServerConfig cfg);

}  // namespace netio
