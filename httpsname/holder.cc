// The holder: load at start, Adopt, and the readers of the held pair.
#include "httpsname/holder.h"

#include "base/text.h"
#include "httpsname/store.h"

namespace httpsname {

// Keeps one certificate pair for one name in memory, backed by a store directory. NewHolder starts
// from the stored pair if it fits the name, Adopt swaps in fetched material, and the readers copy
// pointers out under the lock. Adopt checks first, writes next and changes memory last, so a step
// that fails leaves readers on the earlier pair.
base::Result<std::shared_ptr<Holder>> NewHolder(const std::filesystem::path& dir,
                                                const std::string& name) {
  if (dir.empty()) return base::Failf("httpsname: no store directory");
  if (name.empty()) return base::Failf("httpsname: no name to hold a certificate for");
  if (auto st = makeStore(dir); !st) return base::Fail(st.error());
  std::shared_ptr<Holder> h(new Holder(dir, name));
  // Tested left to right: the load worked, a pair was there, its leaf fits the name.
  if (auto pair = loadPair(dir); pair && *pair && (*pair)->leaf->VerifyHostname(name)) {
    h->pair_ = std::move(**pair);
  }
  return h;
}

std::shared_ptr<const netio::TLSCertificate> Holder::Certificate() const {
  std::lock_guard lk(mu_);
  return pair_.certificate;
}

base::WallTime Holder::NotAfter() const {
  std::lock_guard lk(mu_);
  return pair_.leaf ? pair_.leaf->not_after : base::kZeroTime;
}

bool Holder::Ready() const {
  std::lock_guard lk(mu_);
  return pair_.certificate != nullptr;
}

bool Holder::Stale(base::WallTime now) const {
  std::shared_ptr<const Leaf> leaf;
  {
    // The copied pointer keeps the leaf alive if Adopt swaps the pair meanwhile, and lets the
    // hostname check run unlocked.
    std::lock_guard lk(mu_);
    leaf = pair_.leaf;
  }
  return needsIssue(leaf.get(), name_, now);
}

base::Status Holder::Adopt(const Material& m) {
  if (m.name != name_) {
    return base::Failf("httpsname: material is for {}, this device serves {}", base::Quote(m.name),
                       base::Quote(name_));
  }
  auto pair = parsePair(m.cert_pem, m.key_pem);
  if (!pair) return base::Fail(pair.error());
  if (auto st = pair->leaf->VerifyHostname(name_); !st) {
    return base::Fail(base::Wrapf(st.error(), "httpsname: material's certificate is not for {}: {}",
                                  name_, st.error()));
  }
  if (auto st = writePair(dir_, m.key_pem, m.cert_pem); !st) return st;
  std::lock_guard lk(mu_);
  pair_ = std::move(*pair);
  return base::Ok();
}

}  // namespace httpsname
