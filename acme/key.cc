// P-256 keys, ES256, PEM and certificate requests on OpenSSL 3.
#include "acme/key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"

namespace acme {

namespace {

// Wraps a P-256 private key held by OpenSSL and derives from it what ACME needs: the JWK, its
// thumbprint, ES256 signatures and certificate requests. Generate and FromSEC1DER build a Key,
// whose constructor works out the JWK once; Thumbprint later hashes that stored text. FromSEC1PEM
// unwraps its block and passes the bytes to FromSEC1DER, so both import paths meet the same curve
// check. OpenSSL failures are reported through its error queue, which the helpers clear so that an
// old reason does not show up in a later message. EncodePEM and DecodePEMBlocks work on text
// alone, without a key.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// OpenSSL's reason for the last failure, with its queue cleared. Reasons
// name what failed, never the data.
std::string TakeReason() {
  unsigned long e = ERR_peek_last_error();
  std::string out =
      e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown" : "unknown";
  ERR_clear_error();
  return out;
}

// Gives the coordinate as exactly 32 big-endian bytes, as a P-256 JWK requires. A value that fits
// in 31 bytes gets a leading zero byte; dropping it would change the JWK and its thumbprint.
base::Result<std::string> Coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  // Because bn starts as null, OpenSSL allocates the number, and it must be freed here.
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    return base::Failf("acme: read the public key: {}", TakeReason());
  }
  std::string out(32, '\0');
  const int n = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(bn);
  if (n != 32) return base::Failf("acme: read the public key: bad coordinate");
  return out;
}

bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    ERR_clear_error();
    return false;
  }
  // OpenSSL's own name for the curve and the NIST name are both accepted, since they denote the
  // same group.
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

}  // namespace

struct Key::Rep {
  PKeyPtr key;
};

// A constructor cannot return an error, so a failed coordinate read leaves jwk_ empty. The
// factories test for that before handing out the key.
Key::Key(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {
  auto x = Coordinate(rep_->key.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  auto y = Coordinate(rep_->key.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  if (x && y) {
    // The members are in alphabetical order with no spaces because Thumbprint hashes this text as
    // it stands. Reordering or reformatting it would change the thumbprint and with it the dns-01
    // records.
    jwk_ = R"({"crv":"P-256","kty":"EC","x":")" + base::RawBase64URLEncode(*x) + R"(","y":")" +
           base::RawBase64URLEncode(*y) + R"("})";
  }
}

Key::~Key() = default;

base::Result<std::shared_ptr<const Key>> Key::Generate() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Failf("acme: make a P-256 key: {}", TakeReason());
  auto rep = std::make_unique<Rep>();
  rep->key = std::move(key);
  std::shared_ptr<const Key> k(new Key(std::move(rep)));
  if (k->JWK().empty()) return base::Failf("acme: make a P-256 key: no public key");
  return k;
}

// Accepts only EC keys on P-256, since the 32-byte coordinates and 64-byte signatures elsewhere
// depend on that curve.
base::Result<std::shared_ptr<const Key>> Key::FromSEC1DER(std::string_view der) {
  // d2i_PrivateKey moves the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    ERR_clear_error();
    return base::Failf("acme: not a SEC 1 EC private key");
  }
  if (!IsP256(key.get())) return base::Failf("acme: the EC key is not on P-256");
  auto rep = std::make_unique<Rep>();
  rep->key = std::move(key);
  std::shared_ptr<const Key> k(new Key(std::move(rep)));
  if (k->JWK().empty()) return base::Failf("acme: the EC key has no public key");
  return k;
}

// Looks only at the first PEM block in the text; if that has another label, the call fails even
// when a key follows.
base::Result<std::shared_ptr<const Key>> Key::FromSEC1PEM(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  ERR_clear_error();
  if (ok != 1) return base::Failf("acme: no PEM block");
  const bool sec1 = std::string_view(name) == kECPrivateKeyPEM;
  // The label has been compared and the bytes copied out before OpenSSL's buffers are released
  // below.
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The decoded private key is wiped as it is freed, and the copy in der is wiped once it has been
  // parsed, whether or not that succeeded.
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  if (!sec1) return base::Failf("acme: the PEM block is not an EC private key");
  auto k = FromSEC1DER(der);
  OPENSSL_cleanse(der.data(), der.size());
  return k;
}

// With buf null, OpenSSL allocates the output, which is wiped on release. The returned string
// still holds the private key, and clearing it is up to the caller, as SEC1PEM does.
base::Result<std::string> Key::SEC1DER() const {
  unsigned char* buf = nullptr;
  const int n = i2d_PrivateKey(rep_->key.get(), &buf);
  if (n <= 0) return base::Failf("acme: encode the key: {}", TakeReason());
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return der;
}

base::Result<std::string> Key::SEC1PEM() const {
  auto der = SEC1DER();
  if (!der) return base::Fail(der.error());
  std::string pem = EncodePEM(kECPrivateKeyPEM, *der);
  OPENSSL_cleanse(der->data(), der->size());
  return pem;
}

// Hashes the stored JWK text and encodes the 32 bytes as 43 characters.
std::string Key::Thumbprint() const {
  auto digest = base::Sha256(jwk_);
  return base::RawBase64URLEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// OpenSSL produces an ECDSA signature as a DER sequence of two integers, while JWS wants r and s
// side by side as 64 bytes. The method signs first, then parses the DER and repacks it.
base::Result<std::string> Key::SignES256(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string der;
  // The call with a null output only reports the largest size the signature may need.
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, rep_->key.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The second call sets len to the real DER length, which varies with r and s, so the buffer is
    // cut to it before parsing.
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return base::Failf("acme: sign: {}", TakeReason());
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return base::Failf("acme: sign: {}", TakeReason());
  std::string raw(64, '\0');
  // Padding puts r in bytes 0 to 31 and s in bytes 32 to 63 even when either has leading zeros, so
  // the verifier can split at the middle.
  const bool both =
      BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32) == 32 &&
      BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) ==
          32;
  ECDSA_SIG_free(sig);
  if (!both) return base::Failf("acme: sign: bad signature size");
  return raw;
}

// Builds a PKCS #10 request in DER. On errors the fail helper frees the request and adds OpenSSL's
// reason, so failing steps return through it.
base::Result<std::string> CertificateRequest(const Key& key, std::string_view common_name,
                                             const std::vector<std::string>& dns_names) {
  X509_REQ* req = X509_REQ_new();
  auto fail = [&](std::string_view what) -> base::Result<std::string> {
    X509_REQ_free(req);
    return base::Failf("acme: certificate request: {}: {}", what, TakeReason());
  };
  // Version 0 is the encoding of v1 for certificate requests.
  if (!req || X509_REQ_set_version(req, 0) != 1) return fail("make");
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  const std::string cn(common_name);
  // OpenSSL limits a common name to 64 characters, so a longer host name fails here even though it
  // could stand among the DNS names.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1) {
    return fail("common name");
  }
  // With no DNS names the request carries no subjectAltName extension at all. The common name is
  // not added to the list, so a caller who wants it there must include it.
  if (!dns_names.empty()) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    for (const std::string& n : dns_names) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
      // Ownership moves inward: g takes s, and names takes g. GENERAL_NAMES_free therefore
      // releases them all.
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(names, g);
    }
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    // The extension is added as non-critical, and the request gets its own encoded copy, so both
    // stacks can be freed whatever the result.
    const bool added = X509V3_add1_i2d(&exts, NID_subject_alt_name, names, 0, 0) == 1 &&
                       X509_REQ_add_extensions(req, exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    GENERAL_NAMES_free(names);
    if (!added) return fail("names");
  }
  if (X509_REQ_set_pubkey(req, key.rep().key.get()) != 1) return fail("public key");
  // Signing comes last because the signature covers the subject, the public key and the
  // extensions; a change after it would invalidate the request.
  if (X509_REQ_sign(req, key.rep().key.get(), EVP_sha256()) <= 0) return fail("sign");
  unsigned char* buf = nullptr;
  const int n = i2d_X509_REQ(req, &buf);
  if (n <= 0) return fail("encode");
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  X509_REQ_free(req);
  return der;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  const std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // Lines hold 64 characters: 100 bytes of DER become 136 characters, written as lines of 64, 64
  // and 8. Empty input yields just the two marker lines.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

// Returns the blocks of the given type in the order of the text, which keeps a chain leaf first if
// it was sent so. Other text and blocks with other labels are skipped, and one bad block fails the
// whole call.
base::Result<std::vector<std::string>> DecodePEMBlocks(std::string_view text,
                                                       std::string_view type) {
  std::vector<std::string> out;
  const std::string begin = "-----BEGIN " + std::string(type) + "-----";
  const std::string end = "-----END " + std::string(type) + "-----";
  size_t pos = 0;
  while ((pos = text.find(begin, pos)) != std::string_view::npos) {
    const size_t body = pos + begin.size();
    const size_t stop = text.find(end, body);
    if (stop == std::string_view::npos) return base::Failf("acme: unterminated PEM block");
    std::string b64;
    for (char c : text.substr(body, stop - body)) {
      // Line breaks, spaces and tabs are dropped, so any line width and either line ending decodes
      // alike.
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
    }
    auto der = base::Base64Decode(b64);
    if (!der) return base::Failf("acme: bad PEM block: {}", der.error().text());
    out.push_back(std::move(*der));
    // Resuming after the end marker keeps the search from finding the same block again.
    pos = stop + end.size();
  }
  return out;
}

}  // namespace acme
