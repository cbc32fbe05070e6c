// Self-signed P-256 certificates on OpenSSL.
#include "testing/test_certs.h"

#include <openssl/core_dispatch.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>

namespace certtest {

namespace {

std::string BioText(BIO* b) {
  // The BIO keeps owning the memory data points to, so the text is copied out and stays valid
  // after BIO_free.
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Unlike assert, this also stops the program in builds with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

MadeCert MakeCert(const CertSpec& spec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr);
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  // Adding 1 keeps the serial above zero, as rand may return 0.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::rand()) + 1);
  auto secs = [](base::WallTime t) {
    return static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  Check(ASN1_TIME_set(X509_getm_notBefore(x), secs(spec.not_before)) != nullptr);
  Check(ASN1_TIME_set(X509_getm_notAfter(x), secs(spec.not_after)) != nullptr);
  X509_set_pubkey(x, key);
  // This points into x, so the entry added below changes the certificate directly and the name is
  // not freed here.
  X509_NAME* subject = X509_get_subject_name(x);
  const std::string cn = spec.dns_names.empty() ? "test" : spec.dns_names.front();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equals subject because the certificate is self-signed. The name is copied, so the CN
  // has to be in place first.
  X509_set_issuer_name(x, subject);
  if (!spec.dns_names.empty() || !spec.ips.empty()) {
    std::string san;
    for (const auto& n : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    for (const auto& ip : spec.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    Check(ext != nullptr);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is set, since the signature covers them all.
  // Success returns the signature's size, hence the test for more than 0.
  Check(X509_sign(x, key, EVP_sha256()) > 0);

  MadeCert out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out.cert_pem = BioText(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  // The SEC 1 form ("EC PRIVATE KEY"), as the store writes it.
  OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                                        "type-specific", nullptr);
  Check(enc != nullptr && OSSL_ENCODER_to_bio(enc, kb) == 1);
  OSSL_ENCODER_CTX_free(enc);
  out.key_pem = BioText(kb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

MadeCert MakeCert(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  // Read once, so both ends of the validity count from the same instant.
  const auto now = std::chrono::system_clock::now();
  return MakeCert({dns_names, ips, now - std::chrono::hours(1), now + std::chrono::hours(24 * 90)});
}

}  // namespace certtest
