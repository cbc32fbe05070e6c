// Pairs and leaves on OpenSSL.
#include "httpsname/pair.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "base/text.h"

namespace httpsname {

namespace {

// Reads certificates with OpenSSL and decides when one is due for replacement. parsePair has netio
// match the key to the certificate, then passes the leaf's DER to ParseLeaf, which copies out the
// dates and DNS names. The Leaf keeps the DER text instead of an OpenSSL object, so VerifyHostname
// parses it again on each call. needsIssue combines that check with the leaf's dates.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr FromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it read, so p must end exactly at the end of the input; trailing
  // bytes make it fail.
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    // OpenSSL queues errors per thread. Clearing them keeps this failure from showing up in a
    // later, unrelated call.
    ERR_clear_error();
    return nullptr;
  }
  return x;
}

base::Result<base::WallTime> TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return base::Failf("x509: bad validity time");
  }
  // timegm reads the fields as UTC, whatever the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

base::Result<Leaf> ParseLeaf(std::string_view der) {
  X509Ptr x = FromDER(der);
  if (!x) return base::Failf("x509: malformed certificate");
  Leaf leaf;
  leaf.der = std::string(der);
  auto nb = TimeOf(X509_get0_notBefore(x.get()));
  if (!nb) return base::Fail(nb.error());
  auto na = TimeOf(X509_get0_notAfter(x.get()));
  if (!na) return base::Fail(na.error());
  leaf.not_before = *nb;
  leaf.not_after = *na;
  // Gives a newly allocated list that must be freed below, or null without the extension, which
  // leaves dns_names empty.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = g->d.dNSName;
      // The length is passed explicitly, so the copy doesn't depend on a terminating zero byte.
      leaf.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                  static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
  }
  ERR_clear_error();
  return leaf;
}

base::Status Leaf::VerifyHostname(std::string_view name) const {
  X509Ptr x = FromDER(der);
  // Subject alternative names only, as TLS clients check them today.
  if (x && !name.empty() &&
      X509_check_host(x.get(), name.data(), name.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                      nullptr) == 1) {
    return base::Ok();
  }
  ERR_clear_error();
  if (dns_names.empty()) {
    return base::Failf("x509: certificate is not valid for any names, but wanted to match {}",
                       name);
  }
  return base::Failf("x509: certificate is valid for {}, not {}", base::Join(dns_names, ", "),
                     name);
}

base::Result<Pair> parsePair(std::string_view cert_pem, std::string_view key_pem) {
  auto cert = netio::TLSCertificate::FromPEM(cert_pem, key_pem);
  if (!cert) {
    return base::Fail(
        base::Wrapf(cert.error(), "httpsname: not a certificate over its key: {}", cert.error()));
  }
  auto leaf = ParseLeaf((*cert)->LeafDER());
  if (!leaf) {
    return base::Fail(
        base::Wrapf(leaf.error(), "httpsname: parse the certificate: {}", leaf.error()));
  }
  return Pair{*cert, std::make_shared<const Leaf>(std::move(*leaf))};
}

bool needsIssue(const Leaf* leaf, std::string_view name, base::WallTime now) {
  if (leaf == nullptr) return true;
  if (!leaf->VerifyHostname(name)) return true;
  const auto life = leaf->not_after - leaf->not_before;
  // For a 90-day certificate life / 3 is 30 days, so this turns true just after day 60; at exactly
  // day 60 it is still false. An expired leaf is also past that point.
  return now > leaf->not_after - life / 3;
}

}  // namespace httpsname
