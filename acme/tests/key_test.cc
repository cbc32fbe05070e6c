// Keys, ES256 signatures, certificate requests and PEM, checked with
// OpenSSL's own decoders and verifier.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "acme/key.h"
#include "base/encoding.h"

namespace acme {
namespace {

std::string PEMOf(EVP_PKEY* k, bool pkcs8) {
  BIO* b = BIO_new(BIO_s_mem());
  if (pkcs8) {
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(k, &der);
    PEM_write_bio(b, "EC PRIVATE KEY", "", der, n);
    OPENSSL_free(der);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Verifies a raw r || s signature with the public key the JWK names.
bool VerifyWithJWK(const std::string& jwk, std::string_view data, const std::string& raw) {
  auto j = nlohmann::json::parse(jwk);
  auto x = base::RawBase64URLDecode(j["x"].get<std::string>());
  auto y = base::RawBase64URLDecode(j["y"].get<std::string>());
  if (!x || !y || raw.size() != 64) return false;
  std::string point = "\x04" + *x + *y;
  EVP_PKEY* pub = nullptr;
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_fromdata_init(pc);
  EVP_PKEY_fromdata(pc, &pub, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(pc);
  if (!pub) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* r = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG_set0(sig, BN_bin2bn(r, 32, nullptr), BN_bin2bn(r + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(md, der, n, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(pub);
  return ok;
}

TEST(Key, SEC1RoundTripAndES256VerifiesUnderItsJWK) {
  auto k = Key::Generate();
  ASSERT_TRUE(k) << k.error().text();
  auto pem = (*k)->SEC1PEM();
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  auto back = Key::FromSEC1PEM(*pem);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)->JWK(), (*k)->JWK());
  EXPECT_TRUE((*k)->JWK().starts_with(R"({"crv":"P-256","kty":"EC","x":")"));
  EXPECT_EQ((*k)->Thumbprint().size(), 43u);  // 32 bytes, unpadded base64url

  for (int i = 0; i < 8; ++i) {  // short r or s values must still fill 32 bytes
    std::string data = "protected.payload" + std::to_string(i);
    auto sig = (*back)->SignES256(data);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(VerifyWithJWK((*k)->JWK(), data, *sig));
    EXPECT_FALSE(VerifyWithJWK((*k)->JWK(), data + "x", *sig));
  }
}

TEST(Key, RefusesWhatIsNotASEC1P256Key) {
  EVP_PKEY* p256 = EVP_EC_gen("P-256");
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"no PEM", "garbage", "acme: no PEM block"},
      {"PKCS#8", PEMOf(p256, true), "acme: the PEM block is not an EC private key"},
      {"P-384", PEMOf(p384, false), "acme: the EC key is not on P-256"},
      {"bad DER", EncodePEM("EC PRIVATE KEY", "\x30\x03\x02\x01\x01"),
       "acme: not a SEC 1 EC private key"},
  };
  for (const auto& c : cases) {
    auto k = Key::FromSEC1PEM(c.text);
    ASSERT_FALSE(k) << c.what;
    EXPECT_EQ(k.error().text(), c.want) << c.what;
  }
  EVP_PKEY_free(p256);
  EVP_PKEY_free(p384);
}

TEST(Key, CertificateRequestNamesTheHostAndIsSigned) {
  auto k = Key::Generate();
  ASSERT_TRUE(k);
  auto der = CertificateRequest(**k, "n1.links.example", {"n1.links.example"});
  ASSERT_TRUE(der) << der.error().text();
  auto blocks = DecodePEMBlocks(
      EncodePEM("CERTIFICATE REQUEST", *der) + "junk\n" + EncodePEM("CERTIFICATE REQUEST", "abc"),
      "CERTIFICATE REQUEST");
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0], *der);
  EXPECT_EQ((*blocks)[1], "abc");

  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  EXPECT_EQ(X509_REQ_verify(req, pub), 1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "n1.links.example");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names =
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(g->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName))),
            "n1.links.example");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

}  // namespace
}  // namespace acme
