// TLS sessions over any Conn on OpenSSL 3.
//
// The SSL object reads ciphertext from one memory BIO and writes it to
// another; this file moves bytes between those buffers and the inner
// connection. Locks of a session, in the order they may be taken:
//   read_mu_  - one Read (or the handshake) at a time; held across inner Reads.
//   write_mu_ - one Write, CloseWrite or close_notify at a time.
//   ssl_mu_   - the SSL object, both BIOs, flushing_ and write_err_; held only
//               for SSL calls and buffer moves, never across inner I/O.
// Whoever leaves ciphertext in the outgoing BIO flushes it (Flush): one
// thread at a time writes to the inner connection, taking everything that
// is pending, so records leave in the order OpenSSL made them.
#include "netio/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

namespace netio {

namespace {

// Plaintext bytes handed to one SSL_write: one full record.
constexpr size_t kWriteChunk = 16 * 1024;
// Ciphertext read from the inner connection at a time.
constexpr size_t kReadChunk = 17 * 1024;
// How long Close waits to get close_notify out.
constexpr auto kCloseNotifyWait = std::chrono::seconds(2);

// The reason of the last OpenSSL error on this thread's queue, and clears it.
std::string TakeSSLReason() {
  unsigned long e = ERR_get_error();
  unsigned long last = e;
  while (e != 0) {
    last = e;
    e = ERR_get_error();
  }
  if (last == 0) return "";
  if (const char* r = ERR_reason_error_string(last)) return r;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

std::unique_ptr<BIO, BIOFree> MemBuf(std::string_view pem) {
  return std::unique_ptr<BIO, BIOFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

std::string DER(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Parses every certificate in a PEM text.
base::Result<std::vector<std::unique_ptr<X509, X509Free>>> ParseCerts(std::string_view pem,
                                                                      std::string_view what) {
  auto bio = MemBuf(pem);
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(x);
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (certs.empty()) return base::Failf("tls: {}: no certificate in the PEM text", what);
  return certs;
}

// The system CA bundle, loaded once for the process.
X509_STORE* SystemRoots() {
  static X509_STORE* roots = [] {
    X509_STORE* s = X509_STORE_new();
    if (s && X509_STORE_set_default_paths(s) != 1) ERR_clear_error();
    return s;
  }();
  return roots;
}

base::Result<std::unique_ptr<X509_STORE, StoreFree>> StoreFromPEM(std::string_view pem) {
  auto certs = ParseCerts(pem, "trust store");
  if (!certs) return std::unexpected(certs.error());
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  for (auto& c : *certs) {
    if (X509_STORE_add_cert(store.get(), c.get()) != 1) {
      return base::Failf("tls: trust store: {}", TakeSSLReason());
    }
  }
  return store;
}

// ALPN's wire form: each name behind its length byte.
base::Result<std::string> ALPNWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const std::string& p : protos) {
    if (p.empty() || p.size() > 255) return base::Failf("tls: bad ALPN protocol name {}", p);
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

int ProtoVersion(TLSVersion v) { return v == TLSVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

base::Status UseCertificate(SSL* ssl, const TLSCertificate& cert);

}  // namespace

struct TLSCertificate::Rep {
  std::unique_ptr<X509, X509Free> leaf;
  STACK_OF(X509) * chain = nullptr;  // the intermediates
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
  ~Rep() {
    if (chain) sk_X509_pop_free(chain, X509_free);
  }
};

TLSCertificate::TLSCertificate(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {
  leaf_der_ = DER(rep_->leaf.get());
}

TLSCertificate::~TLSCertificate() = default;

base::Result<std::shared_ptr<const TLSCertificate>> TLSCertificate::FromPEM(
    std::string_view cert_pem, std::string_view key_pem) {
  auto certs = ParseCerts(cert_pem, "certificate");
  if (!certs) return std::unexpected(certs.error());
  auto rep = std::make_unique<Rep>();
  rep->leaf = std::move(certs->front());
  rep->chain = sk_X509_new_null();
  for (size_t i = 1; i < certs->size(); ++i) sk_X509_push(rep->chain, (*certs)[i].release());

  auto bio = MemBuf(key_pem);
  rep->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!rep->key) {
    ERR_clear_error();  // the reason could quote the text; say only that it did not parse
    return base::Failf("tls: private key: not a PEM private key");
  }
  if (X509_check_private_key(rep->leaf.get(), rep->key.get()) != 1) {
    ERR_clear_error();
    return base::Failf("tls: private key does not match the certificate");
  }
  return std::shared_ptr<const TLSCertificate>(new TLSCertificate(std::move(rep)));
}

namespace {

base::Status UseCertificate(SSL* ssl, const TLSCertificate& cert) {
  const TLSCertificate::Rep& r = cert.rep();
  if (SSL_use_cert_and_key(ssl, r.leaf.get(), r.key.get(), r.chain, 1) != 1) {
    return base::Failf("tls: use certificate: {}", TakeSSLReason());
  }
  return {};
}

class Session;
Session* SessionOf(SSL* ssl);

class Session final : public TLSConn {
 public:
  Session(std::shared_ptr<Conn> inner, SSL* ssl, bool server)
      : inner_(std::move(inner)), server_(server), ssl_(ssl) {
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // An empty buffer means "try again", never the end of the stream.
    BIO_set_mem_eof_return(rbio, -1);
    BIO_set_mem_eof_return(wbio, -1);
    SSL_set_bio(ssl_, rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
    SSL_set_app_data(ssl_, this);
  }
  ~Session() override { SSL_free(ssl_); }

  // Settings the callbacks below read during the handshake.
  VerifyFunc verify;
  std::function<base::Result<std::shared_ptr<const TLSCertificate>>(std::string_view)> choose;
  std::string alpn_prefs;  // wire form, server only

  base::Status Handshake(const base::Context& ctx);

  base::Result<size_t> Read(void* buf, size_t len) override;
  base::Result<size_t> Write(const void* buf, size_t len) override;
  using Conn::Write;
  base::Status Close() override;
  base::Status CloseWrite() override;
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Status SetDeadline(base::SteadyTime t) override { return inner_->SetDeadline(t); }
  base::Status SetReadDeadline(base::SteadyTime t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<Conn> Unwrap() const override { return inner_; }

  std::string NegotiatedProtocol() const override { return alpn_; }
  std::string Version() const override { return version_; }
  std::string ServerName() const override { return server_name_; }
  std::string PeerCertificate() const override { return peer_der_; }
  base::Result<std::string> ExportKeyingMaterial(std::string_view label,
                                                 std::optional<std::string_view> context,
                                                 size_t length) const override;

  // OpenSSL callbacks (run inside SSL_do_handshake, under ssl_mu_); they
  // find the session through the SSL object's app data.
  static int VerifyChain(X509_STORE_CTX* x, void* arg);
  static int ChooseCert(SSL* ssl, void* arg);
  static int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg);

  void set_configured_name(std::string n) { server_name_ = std::move(n); }

 private:
  base::Status Flush(bool wait);
  base::Status FillFromInner();
  base::Error HandshakeError(const std::string& reason);
  void SendCloseNotifyLocked();  // with write_mu_ held

  const std::shared_ptr<Conn> inner_;
  const bool server_;

  mutable std::mutex ssl_mu_;  // guards ssl_, rbio_, wbio_, flushing_, write_err_
  std::condition_variable flushed_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;  // ciphertext from the peer, owned by ssl_
  BIO* wbio_ = nullptr;  // ciphertext for the peer, owned by ssl_
  bool flushing_ = false;
  base::Error write_err_;  // a failed inner write breaks the record stream for good

  std::mutex read_mu_;  // guards inbuf_; one reader of the inner connection
  std::vector<char> inbuf_ = std::vector<char>(kReadChunk);

  std::mutex write_mu_;  // guards sent_close_notify_; one writer
  bool sent_close_notify_ = false;

  std::atomic<bool> closed_{false};
  std::atomic<bool> handshake_done_{false};
  base::Error callback_err_;  // a verify or chooser refusal, set during the handshake

  // Fixed once the handshake is done.
  std::string alpn_, version_, server_name_, peer_der_;
};

Session* SessionOf(SSL* ssl) { return static_cast<Session*>(SSL_get_app_data(ssl)); }

int Session::VerifyChain(X509_STORE_CTX* x, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Session* s = SessionOf(ssl);
  CertChain chain;
  if (STACK_OF(X509)* sk = X509_STORE_CTX_get0_untrusted(x)) {
    for (int i = 0; i < sk_X509_num(sk); ++i) chain.push_back(DER(sk_X509_value(sk, i)));
  }
  if (chain.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(x)) chain.push_back(DER(leaf));
  }
  auto ok = s->verify(chain);
  if (ok) return 1;
  s->callback_err_ = ok.error();
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

int Session::ChooseCert(SSL* ssl, void*) {
  Session* s = SessionOf(ssl);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto cert = s->choose(sni ? sni : "");
  if (!cert) {
    s->callback_err_ = cert.error();
    return 0;
  }
  if (!*cert) return 1;  // keep the default certificate
  if (auto u = UseCertificate(ssl, **cert); !u) {
    s->callback_err_ = u.error();
    return 0;
  }
  return 1;
}

int Session::SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void*) {
  Session* s = SessionOf(ssl);
  const std::string& prefs = s->alpn_prefs;
  if (prefs.empty()) return SSL_TLSEXT_ERR_NOACK;
  for (size_t i = 0; i < prefs.size(); i += 1 + static_cast<unsigned char>(prefs[i])) {
    std::string_view want(prefs.data() + i + 1, static_cast<unsigned char>(prefs[i]));
    for (unsigned j = 0; j < inlen; j += 1u + in[j]) {
      if (j + 1u + in[j] > inlen) break;
      std::string_view offered(reinterpret_cast<const char*>(in + j + 1), in[j]);
      if (offered == want) {
        *out = in + j + 1;
        *outlen = in[j];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

base::Status Session::Flush(bool wait) {
  std::unique_lock lk(ssl_mu_);
  for (;;) {
    if (flushing_) {
      // The thread flushing now takes whatever is pending when its write ends.
      if (!wait) return {};
      flushed_.wait(lk, [&] { return !flushing_; });
      continue;
    }
    if (write_err_) return std::unexpected(write_err_);
    size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) return {};
    std::string out(pending, '\0');
    int n = BIO_read(wbio_, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    flushing_ = true;
    lk.unlock();
    auto w = inner_->Write(out);
    lk.lock();
    flushing_ = false;
    flushed_.notify_all();
    if (!w) {
      write_err_ = w.error();
      return std::unexpected(write_err_);
    }
  }
}

base::Status Session::FillFromInner() {
  auto n = inner_->Read(inbuf_.data(), inbuf_.size());
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::unexpected(ErrUnexpectedEOF);  // the stream ended without close_notify
  std::lock_guard lk(ssl_mu_);
  BIO_write(rbio_, inbuf_.data(), static_cast<int>(*n));
  return {};
}

base::Error Session::HandshakeError(const std::string& reason) {
  if (callback_err_) return base::Wrapf(callback_err_, "tls: handshake: {}", callback_err_);
  std::string text = reason.empty() ? "handshake failed" : reason;
  long vr = SSL_get_verify_result(ssl_);
  if (vr != X509_V_OK && vr != X509_V_ERR_APPLICATION_VERIFICATION) {
    text += fmt::format(": {}", X509_verify_cert_error_string(vr));
  }
  return base::Errorf("tls: handshake: {}", text);
}

base::Status Session::Handshake(const base::Context& ctx) {
  if (base::Error e = ctx.Err()) return std::unexpected(base::Wrap(e, "tls: handshake"));
  auto guard = CloseWhenDone(ctx, inner_);
  std::lock_guard rl(read_mu_);
  for (;;) {
    int rc, err;
    std::string reason;
    {
      std::lock_guard lk(ssl_mu_);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
      err = SSL_get_error(ssl_, rc);
      if (rc != 1) reason = TakeSSLReason();
    }
    // Send what the step made, an alert included, before looking at the result.
    auto flushed = Flush(true);
    if (rc == 1) {
      if (!flushed)
        return std::unexpected(base::Wrapf(flushed.error(), "tls: handshake: {}", flushed.error()));
      break;
    }
    if (err == SSL_ERROR_WANT_READ && flushed) {
      if (auto f = FillFromInner(); !f) {
        return std::unexpected(base::Wrapf(f.error(), "tls: handshake: {}", f.error()));
      }
      continue;
    }
    if (!flushed)
      return std::unexpected(base::Wrapf(flushed.error(), "tls: handshake: {}", flushed.error()));
    return std::unexpected(HandshakeError(reason));
  }
  std::lock_guard lk(ssl_mu_);
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &proto_len);
  alpn_.assign(reinterpret_cast<const char*>(proto), proto_len);
  version_ = SSL_get_version(ssl_);
  if (server_) {
    const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    server_name_ = sni ? sni : "";
  }
  if (X509* peer = SSL_get0_peer_certificate(ssl_)) peer_der_ = DER(peer);
  handshake_done_ = true;
  return {};
}

base::Result<size_t> Session::Read(void* buf, size_t len) {
  std::lock_guard rl(read_mu_);
  if (closed_) return std::unexpected(base::Wrap(ErrClosed, "tls: read"));
  if (len == 0) return 0;
  for (;;) {
    int rc, err;
    size_t n = 0;
    bool pending;
    std::string reason;
    {
      std::lock_guard lk(ssl_mu_);
      ERR_clear_error();
      rc = SSL_read_ex(ssl_, buf, len, &n);
      err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      if (rc != 1) reason = TakeSSLReason();
      pending = BIO_ctrl_pending(wbio_) > 0;
    }
    // Reading can make records to send (a key update, an alert). A failed
    // flush breaks writing, which the next Write reports; reading goes on.
    if (pending) (void)Flush(/*wait=*/false);
    if (rc == 1) return n;
    if (err == SSL_ERROR_WANT_READ) {
      if (auto f = FillFromInner(); !f) return std::unexpected(f.error());
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify: the end of the stream
    return base::Failf("tls: read: {}", reason.empty() ? "session failed" : reason);
  }
}

base::Result<size_t> Session::Write(const void* buf, size_t len) {
  std::lock_guard wl(write_mu_);
  if (closed_ || sent_close_notify_) return std::unexpected(base::Wrap(ErrClosed, "tls: write"));
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    size_t chunk = std::min(kWriteChunk, len - done);
    {
      std::lock_guard lk(ssl_mu_);
      if (write_err_) return std::unexpected(write_err_);
      ERR_clear_error();
      size_t n = 0;
      // The outgoing buffer is memory: a write takes the whole chunk or fails.
      if (SSL_write_ex(ssl_, p + done, chunk, &n) != 1) {
        return base::Failf("tls: write: {}", TakeSSLReason());
      }
      done += n;
    }
    if (auto f = Flush(/*wait=*/true); !f) return std::unexpected(f.error());
  }
  return done;
}

void Session::SendCloseNotifyLocked() {
  if (sent_close_notify_) return;
  sent_close_notify_ = true;
  std::lock_guard lk(ssl_mu_);
  ERR_clear_error();
  SSL_shutdown(ssl_);  // queues close_notify; the peer's is read by Read
  ERR_clear_error();
}

base::Status Session::CloseWrite() {
  {
    std::lock_guard wl(write_mu_);
    if (closed_) return std::unexpected(base::Wrap(ErrClosed, "tls: close write"));
    SendCloseNotifyLocked();
  }
  if (auto f = Flush(/*wait=*/true); !f) return std::unexpected(f.error());
  return HalfClose(inner_);
}

base::Status Session::Close() {
  if (closed_.exchange(true)) return std::unexpected(base::Wrap(ErrClosed, "tls: close"));
  // A write in flight means Close is here to break it: close_notify would
  // wait behind it, so the inner connection is just closed.
  if (handshake_done_ && write_mu_.try_lock()) {
    std::lock_guard wl(write_mu_, std::adopt_lock);
    if (!sent_close_notify_) {
      SendCloseNotifyLocked();
      (void)inner_->SetWriteDeadline(std::chrono::steady_clock::now() + kCloseNotifyWait);
      (void)Flush(/*wait=*/true);
    }
  }
  return inner_->Close();
}

base::Result<std::string> Session::ExportKeyingMaterial(std::string_view label,
                                                        std::optional<std::string_view> context,
                                                        size_t length) const {
  std::string out(length, '\0');
  std::lock_guard lk(ssl_mu_);
  ERR_clear_error();
  int ok = SSL_export_keying_material(
      ssl_, reinterpret_cast<unsigned char*>(out.data()), length, label.data(), label.size(),
      context ? reinterpret_cast<const unsigned char*>(context->data()) : nullptr,
      context ? context->size() : 0, context ? 1 : 0);
  if (ok != 1) return base::Failf("tls: export keying material: {}", TakeSSLReason());
  return out;
}

// An SSL_CTX with what both sides share.
base::Result<std::unique_ptr<SSL_CTX, CtxFree>> NewContext(TLSVersion min_version) {
  std::unique_ptr<SSL_CTX, CtxFree> c(SSL_CTX_new(TLS_method()));
  if (!c) return base::Failf("tls: {}", TakeSSLReason());
  SSL_CTX_set_min_proto_version(c.get(), ProtoVersion(min_version));
  // No renegotiation: then a write never has to wait for a read.
  SSL_CTX_set_options(c.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(c.get(), SSL_SESS_CACHE_OFF);
  return c;
}

base::Result<std::shared_ptr<TLSConn>> Finish(const base::Context& ctx, std::shared_ptr<Session> s,
                                              const std::shared_ptr<Conn>& conn) {
  if (auto h = s->Handshake(ctx); !h) {
    (void)conn->Close();
    return std::unexpected(h.error());
  }
  return std::shared_ptr<TLSConn>(std::move(s));
}

}  // namespace

base::Result<std::shared_ptr<TLSConn>> TLSClient(const base::Context& ctx,
                                                 std::shared_ptr<Conn> conn,
                                                 const TLSClientConfig& cfg) {
  auto fail = [&](base::Error e) {
    (void)conn->Close();
    return std::unexpected(std::move(e));
  };
  if (cfg.server_name.empty() && !cfg.verify) {
    return fail(base::Error("tls: a client needs a server name or a verify callback"));
  }
  auto c = NewContext(cfg.min_version);
  if (!c) return fail(c.error());
  if (cfg.verify) {
    SSL_CTX_set_cert_verify_callback(c->get(), &Session::VerifyChain, nullptr);
  } else if (cfg.trust_pem.empty()) {
    SSL_CTX_set1_cert_store(c->get(), SystemRoots());
  } else {
    auto store = StoreFromPEM(cfg.trust_pem);
    if (!store) return fail(store.error());
    SSL_CTX_set_cert_store(c->get(), store->release());
  }
  SSL_CTX_set_verify(c->get(), SSL_VERIFY_PEER, nullptr);

  SSL* ssl = SSL_new(c->get());
  if (!ssl) return fail(base::Errorf("tls: {}", TakeSSLReason()));
  auto s = std::make_shared<Session>(conn, ssl, /*server=*/false);
  s->verify = cfg.verify;
  s->set_configured_name(cfg.server_name);

  const bool ip = IsIPLiteral(cfg.server_name);
  // An IP address is never sent as SNI.
  if (!cfg.server_name.empty() && !ip) SSL_set_tlsext_host_name(ssl, cfg.server_name.c_str());
  if (!cfg.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, cfg.server_name.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, cfg.server_name.c_str(), 0);
    if (set != 1) return fail(base::Errorf("tls: bad server name {}", cfg.server_name));
  }
  if (!cfg.alpn.empty()) {
    auto wire = ALPNWire(cfg.alpn);
    if (!wire) return fail(wire.error());
    // This one call answers 0 on success.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size())) != 0) {
      return fail(base::Errorf("tls: ALPN: {}", TakeSSLReason()));
    }
  }
  if (cfg.certificate) {
    if (auto u = UseCertificate(ssl, *cfg.certificate); !u) return fail(u.error());
  }
  SSL_set_connect_state(ssl);
  return Finish(ctx, std::move(s), conn);
}

base::Result<std::shared_ptr<TLSConn>> TLSServer(const base::Context& ctx,
                                                 std::shared_ptr<Conn> conn,
                                                 const TLSServerConfig& cfg) {
  auto fail = [&](base::Error e) {
    (void)conn->Close();
    return std::unexpected(std::move(e));
  };
  if (!cfg.certificate && !cfg.choose_certificate) {
    return fail(base::Error("tls: a server needs a certificate or a certificate chooser"));
  }
  std::string alpn_wire;
  if (!cfg.alpn.empty()) {
    auto wire = ALPNWire(cfg.alpn);
    if (!wire) return fail(wire.error());
    alpn_wire = std::move(*wire);
  }
  auto c = NewContext(cfg.min_version);
  if (!c) return fail(c.error());
  // Session tickets are for resumption, which these sessions do not offer.
  SSL_CTX_set_num_tickets(c->get(), 0);
  SSL_CTX_set_alpn_select_cb(c->get(), &Session::SelectALPN, nullptr);
  if (cfg.choose_certificate) SSL_CTX_set_cert_cb(c->get(), &Session::ChooseCert, nullptr);
  if (cfg.verify_client) {
    SSL_CTX_set_cert_verify_callback(c->get(), &Session::VerifyChain, nullptr);
    SSL_CTX_set_verify(c->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }

  SSL* ssl = SSL_new(c->get());
  if (!ssl) return fail(base::Errorf("tls: {}", TakeSSLReason()));
  auto s = std::make_shared<Session>(conn, ssl, /*server=*/true);
  s->verify = cfg.verify_client;
  s->choose = cfg.choose_certificate;
  s->alpn_prefs = std::move(alpn_wire);
  if (cfg.certificate) {
    if (auto u = UseCertificate(ssl, *cfg.certificate); !u) return fail(u.error());
  }
  SSL_set_accept_state(ssl);
  return Finish(ctx, std::move(s), conn);
}

namespace {

// A server session made on first use: the accepted connection until the
// handshake, then the session over it.
class LazyServerConn final : public TLSConn, public TLSHandshaker {
 public:
  LazyServerConn(std::shared_ptr<Conn> inner, std::shared_ptr<const TLSServerConfig> cfg)
      : inner_(std::move(inner)), cfg_(std::move(cfg)) {}

  base::Status Handshake(const base::Context& ctx) override {
    std::lock_guard lk(hs_mu_);
    if (done_.load(std::memory_order_acquire)) return {};
    if (err_) return std::unexpected(err_);
    if (closed_.load()) return std::unexpected(ErrClosed);
    auto t = TLSServer(ctx, inner_, *cfg_);  // closes inner_ on failure
    if (!t) {
      err_ = t.error();
      return std::unexpected(err_);
    }
    session_ = std::move(*t);
    done_.store(true, std::memory_order_release);
    return {};
  }

  base::Result<size_t> Read(void* buf, size_t len) override {
    if (auto h = Ready(); !h) return std::unexpected(h.error());
    return session_->Read(buf, len);
  }
  base::Result<size_t> Write(const void* buf, size_t len) override {
    if (auto h = Ready(); !h) return std::unexpected(h.error());
    return session_->Write(buf, len);
  }
  using Conn::Write;
  base::Status Close() override {
    closed_ = true;
    if (done_.load(std::memory_order_acquire)) return session_->Close();
    // Wakes a handshake in progress, which then fails.
    return inner_->Close();
  }
  base::Status CloseWrite() override {
    if (done_.load(std::memory_order_acquire)) return session_->CloseWrite();
    return HalfClose(inner_);
  }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Status SetDeadline(base::SteadyTime t) override { return inner_->SetDeadline(t); }
  base::Status SetReadDeadline(base::SteadyTime t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<Conn> Unwrap() const override {
    if (done_.load(std::memory_order_acquire)) return session_;
    return inner_;
  }

  std::string NegotiatedProtocol() const override {
    return done_.load(std::memory_order_acquire) ? session_->NegotiatedProtocol() : "";
  }
  std::string Version() const override {
    return done_.load(std::memory_order_acquire) ? session_->Version() : "";
  }
  std::string ServerName() const override {
    return done_.load(std::memory_order_acquire) ? session_->ServerName() : "";
  }
  std::string PeerCertificate() const override {
    return done_.load(std::memory_order_acquire) ? session_->PeerCertificate() : "";
  }
  base::Result<std::string> ExportKeyingMaterial(std::string_view label,
                                                 std::optional<std::string_view> context,
                                                 size_t length) const override {
    if (!done_.load(std::memory_order_acquire)) {
      return base::Failf("tls: keying material before the handshake");
    }
    return session_->ExportKeyingMaterial(label, context, length);
  }

 private:
  base::Status Ready() {
    if (done_.load(std::memory_order_acquire)) return {};
    return Handshake(base::Context::Background());
  }

  const std::shared_ptr<Conn> inner_;
  const std::shared_ptr<const TLSServerConfig> cfg_;
  std::mutex hs_mu_;  // one handshake; guards err_, and session_ until done_
  std::atomic<bool> done_{false};
  std::atomic<bool> closed_{false};
  std::shared_ptr<TLSConn> session_;  // fixed once done_
  base::Error err_;
};

class TLSListener final : public Listener {
 public:
  TLSListener(std::shared_ptr<Listener> inner, std::shared_ptr<const TLSServerConfig> cfg)
      : inner_(std::move(inner)), cfg_(std::move(cfg)) {}
  base::Result<std::shared_ptr<Conn>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return c;
    return std::shared_ptr<Conn>(std::make_shared<LazyServerConn>(std::move(*c), cfg_));
  }
  base::Status Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  std::shared_ptr<Listener> inner_;
  std::shared_ptr<const TLSServerConfig> cfg_;
};

}  // namespace

std::shared_ptr<Listener> ListenTLS(std::shared_ptr<Listener> inner, TLSServerConfig cfg) {
  return std::make_shared<TLSListener>(std::move(inner),
                                       std::make_shared<const TLSServerConfig>(std::move(cfg)));
}

TLSConn* AsTLS(Conn& c) {
  Conn* cur = &c;
  std::shared_ptr<Conn> hold;
  for (;;) {
    if (auto* t = dynamic_cast<TLSConn*>(cur)) return t;
    auto* u = dynamic_cast<Unwrapper*>(cur);
    if (!u) return nullptr;
    hold = u->Unwrap();
    if (!hold) return nullptr;
    cur = hold.get();
  }
}

}  // namespace netio
