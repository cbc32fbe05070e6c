// Frames, proofs, the exchange, the ephemeral certificate and the two TLS
// ends of the LAN lane's handshake.
#include "lanlane/handshake.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"

namespace lanlane {

// Exact match only, so the server refuses an empty or unknown target.
bool validTarget(std::string_view target) {
  return target == kTargetBackend || target == kTargetFrontDoor;
}

base::Status writeFrame(netio::Conn& c, std::string_view body) {
  // The length travels in one byte, so 255 is the longest body. "abc" goes out as the byte 3
  // followed by the three letters.
  if (body.size() >= 256) return base::Failf("lan lane: frame too long");
  std::string buf;
  buf.reserve(body.size() + 1);
  buf.push_back(static_cast<char>(body.size()));
  buf.append(body);
  // Length and body go out in a single Write.
  auto n = c.Write(buf);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Result<std::string> readFrame(netio::Conn& c, size_t limit) {
  uint8_t len = 0;
  if (auto st = netio::ReadFull(c, &len, 1); !st) return base::Fail(st.error());
  // Checked before the body is allocated or read, so a frame over the limit costs one byte of
  // reading. A length of 0 is a valid, empty frame.
  if (len > limit) return base::Failf("lan lane: frame of {} bytes, limit {}", len, limit);
  std::string body(len, '\0');
  if (len > 0) {
    if (auto st = netio::ReadFull(c, body.data(), len); !st) return base::Fail(st.error());
  }
  return body;
}

std::string proof(std::string_view secret, std::string_view role, std::string_view client_id,
                  std::string_view server_id, std::string_view target, std::string_view exported) {
  // HMAC-SHA256 keyed with the shared secret, 32 raw bytes. The order of the parts is part of the
  // protocol: both ends must append them alike or no proof will match.
  std::string msg;
  msg.reserve(role.size() + client_id.size() + server_id.size() + target.size() + exported.size());
  msg.append(role).append(client_id).append(server_id).append(target).append(exported);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &out_len);
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

namespace {

base::Error refused(std::string_view what) {
  return base::Wrapf(ErrRefused, "{}: {}", ErrRefused, what);
}

// Runs the same exchange from either end: IDs and target, admission, shared secret, then proofs.
// Each write on one side meets a read on the other, so reordering one branch alone would leave
// both ends waiting or misreading a frame.
base::Result<Proven> exchange(netio::TLSConn& c, std::string_view self_id, std::string_view target,
                              const Admitted& admitted, const SecretFunc& secret, bool client) {
  // Refuses a session that didn't negotiate TLS 1.3 and the lane's protocol name, before the
  // peer's ID is read.
  if (c.Version() != "TLSv1.3" || c.NegotiatedProtocol() != kLabel)
    return base::Fail(refused("not a lane connection"));
  // Both ends of one TLS session export the same bytes and another session gives different ones. A
  // proof made over them can't be reused on, or relayed through, a second session.
  auto exported = c.ExportKeyingMaterial(kLabel, std::nullopt, 32);
  if (!exported) return base::Fail(exported.error());

  std::string peer_id, asked(target);
  if (client) {
    if (auto st = writeFrame(c, self_id); !st) return base::Fail(st.error());
    if (auto st = writeFrame(c, target); !st) return base::Fail(st.error());
    auto id = readFrame(c, kMaxDeviceID);
    if (!id) return base::Fail(id.error());
    peer_id = std::move(*id);
  } else {
    auto id = readFrame(c, kMaxDeviceID);
    if (!id) return base::Fail(id.error());
    peer_id = std::move(*id);
    auto t = readFrame(c, kMaxDeviceID);
    if (!t) return base::Fail(t.error());
    asked = std::move(*t);
    // Tested before the server names itself, so a caller with an unknown target gets no ID in
    // return.
    if (!validTarget(asked))
      return base::Fail(refused(fmt::format("{} asked for {}", peer_id, base::Quote(asked))));
    if (auto st = writeFrame(c, self_id); !st) return base::Fail(st.error());
  }

  // Without an `admitted` callback nobody is admitted. At this point the peer ID is only a claim;
  // the proof below has to back it.
  std::optional<std::string> key = admitted ? admitted(peer_id) : std::nullopt;
  if (!key) return base::Fail(refused(fmt::format("{} is not an admitted device", peer_id)));
  // A missing secret callback becomes an error and so a refusal, not a proof made with an empty
  // secret.
  auto shared =
      secret ? secret(*key) : base::Result<std::string>(base::Fail(base::Error("no secret")));
  if (!shared) return base::Fail(refused(fmt::format("{}: {}", peer_id, shared.error())));

  // IDs are ordered by role, not by who is computing. If dev-a dials dev-b, both ends hash dev-a
  // and then dev-b.
  const std::string_view client_id = client ? self_id : std::string_view(peer_id);
  const std::string_view server_id = client ? std::string_view(peer_id) : self_id;
  // The role keeps the two proofs apart, so a peer can't pass by sending back the proof it was
  // given.
  const std::string mine =
      proof(*shared, client ? kRoleClient : kRoleServer, client_id, server_id, asked, *exported);
  const std::string theirs =
      proof(*shared, client ? kRoleServer : kRoleClient, client_id, server_id, asked, *exported);
  auto check = [&]() -> base::Status {
    auto got = readFrame(c, kProofBytes);
    if (!got) return base::Fail(got.error());
    // Lengths are compared first, then the bytes in constant time, so timing doesn't tell how much
    // of a wrong proof matched.
    if (got->size() != theirs.size() || !base::ConstantTimeEqual(*got, theirs))
      return base::Fail(refused(fmt::format("{} did not prove its key", peer_id)));
    return base::Ok();
  };
  // The client proves itself first. The server sends its own proof only after the client's has
  // passed, so an unproven caller gets none to work with.
  if (client) {
    if (auto st = writeFrame(c, mine); !st) return base::Fail(st.error());
    if (auto st = check(); !st) return base::Fail(st.error());
  } else {
    if (auto st = check(); !st) return base::Fail(st.error());
    if (auto st = writeFrame(c, mine); !st) return base::Fail(st.error());
  }
  return Proven{std::move(peer_id), std::move(asked)};
}

base::SteadyTime deadlineIn(base::Duration d) { return std::chrono::steady_clock::now() + d; }

}  // namespace

// Wraps the exchange in a new deadline, so the TLS handshake before it and the proofs each have
// the full timeout.
base::Result<Proven> prove(netio::TLSConn& c, std::string_view self_id, std::string_view target,
                           const Admitted& admitted, const SecretFunc& secret, bool client,
                           base::Duration timeout) {
  if (auto st = c.SetDeadline(deadlineIn(timeout)); !st) return base::Fail(st.error());
  // The result is held so the deadline can be lifted on success and failure alike; a proven
  // connection must not be cut off later by the handshake's limit.
  auto out = exchange(c, self_id, target, admitted, secret, client);
  (void)c.SetDeadline(netio::kNoDeadline);
  return out;
}

// ---- the ephemeral certificate ----

namespace {

// The free function is a template argument, so the deleter holds no state and each pointer type is
// tied to its matching OpenSSL call.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

base::Error sslError(std::string_view what) { return base::Errorf("{} failed", what); }

bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // Position -1 appends. X509_add_ext stores a copy, so ext is freed here whether or not it
  // worked.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// Makes a fresh P-256 key and a self-signed certificate on each call and passes both on as PEM in
// memory. TLS needs a certificate, but the peer's identity rests on the exchange.
base::Result<std::shared_ptr<const netio::TLSCertificate>> ephemeralCert() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(sslError("generate a P-256 key"));
  Cert x(X509_new());
  if (!x) return base::Fail(sslError("make a certificate"));
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
    return base::Fail(sslError("draw a serial number"));
  // Clears the top two bits, so the serial stays below 2^62 and can't read as negative.
  serial &= (uint64_t{1} << 62) - 1;
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial);
  // Valid from one hour before now until 3650 days after it.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 3650, 0, nullptr);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("coravel-lan-lane"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  if (!addExt(x.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(x.get(), NID_ext_key_usage, "serverAuth,clientAuth"))
    return base::Fail(sslError("set the key usages"));
  // Signed last, because the signature covers the fields set above. X509_sign returns the
  // signature's length, so success is a positive number rather than 1.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
    return base::Fail(sslError("sign the certificate"));

  Bio cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1)
    return base::Fail(sslError("encode the certificate"));
  // Held in a named string so that the private key's text can be wiped once FromPEM has read it.
  std::string key_pem = bioText(key_bio.get());
  auto cert = netio::TLSCertificate::FromPEM(bioText(cert_bio.get()), key_pem);
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return cert;
}

// ---- the two TLS ends ----

base::Result<std::shared_ptr<netio::TLSConn>> ClientHandshake(
    std::shared_ptr<netio::Conn> raw, std::string_view self_id, std::string_view device_id,
    std::string_view public_key, std::string_view target, std::string_view door_addr,
    const SecretFunc& secret, base::Duration timeout) {
  netio::TLSClientConfig cfg;
  // The door's certificate proves nothing; the exchange proves the key.
  cfg.verify = [](const netio::CertChain&) { return base::Ok(); };
  // Version and protocol name must agree with ServerTLS and with the test at the start of the
  // exchange, or the connection is refused.
  cfg.min_version = netio::TLSVersion::kTLS13;
  cfg.alpn = {std::string(kLabel)};
  // Set before TLS starts, so a door that accepts and then stays silent can't hold the caller. On
  // each failure from here on the connection is closed before returning.
  if (auto st = raw->SetDeadline(deadlineIn(timeout)); !st) {
    (void)raw->Close();
    return base::Fail(st.error());
  }
  auto tls = netio::TLSClient(base::Context::Background(), raw, cfg);
  if (!tls) {
    (void)raw->Close();
    return base::Fail(base::Wrapf(tls.error(), "{}: tls: {}", door_addr, tls.error()));
  }
  const std::string want(device_id), key(public_key);
  // Admits just the device that was dialed and supplies the key the caller already holds for it.
  // It captures by reference, which is enough because it is used only while prove runs.
  Admitted only = [&](std::string_view id) -> std::optional<std::string> {
    if (id == want) return key;
    return std::nullopt;
  };
  auto proven = prove(**tls, self_id, target, only, secret, true, timeout);
  if (!proven) {
    (void)(*tls)->Close();
    return base::Fail(base::Wrapf(proven.error(), "{}: {}", door_addr, proven.error()));
  }
  if (proven->peer_id != want) {
    (void)(*tls)->Close();
    return base::Failf("{}: answered as {}, want {}", door_addr, proven->peer_id, want);
  }
  return *tls;
}

base::Result<std::shared_ptr<netio::TLSConn>> ServerTLS(
    std::shared_ptr<netio::Conn> raw, std::shared_ptr<const netio::TLSCertificate> cert,
    base::Duration timeout) {
  if (!cert) return base::Failf("tls: this lane has no certificate");
  netio::TLSServerConfig cfg;
  cfg.certificate = std::move(cert);
  cfg.min_version = netio::TLSVersion::kTLS13;
  cfg.alpn = {std::string(kLabel)};
  // Unlike ClientHandshake, the failures here don't close the raw connection; the caller does. The
  // deadline bounds a client that connects and sends nothing.
  if (auto st = raw->SetDeadline(deadlineIn(timeout)); !st) return base::Fail(st.error());
  auto tls = netio::TLSServer(base::Context::Background(), std::move(raw), cfg);
  if (!tls) return base::Fail(base::Wrapf(tls.error(), "tls: {}", tls.error()));
  return *tls;
}

}  // namespace lanlane
