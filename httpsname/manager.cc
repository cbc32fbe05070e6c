// The manager: load, the renewal loop, one issuance and its steps.
#include "httpsname/manager.h"

#include "acme/client.h"
#include "acme/key.h"
#include "base/files.h"
#include "base/text.h"
#include "httpsname/names.h"
#include "httpsname/store.h"

namespace httpsname {

// Obtains, stores and renews the certificate for one name. New fills in defaults and loads a
// stored pair; Run then calls Ensure, which calls Issue when the held leaf is due. Issue goes from
// account key through registration, order, authorizations and finalization to store, which writes
// the pair to disk and then swaps pair_. Certificate and the handshakes behind TLSConfig read
// pair_ under the lock, while Material goes back to disk for the PEM texts. An issuance that fails
// leaves pair_ as it was.
base::Result<std::shared_ptr<Manager>> Manager::New(Config cfg) {
  if (cfg.Dir.empty()) return base::Failf("httpsname: no store directory");
  if (cfg.Name.empty()) return base::Failf("httpsname: no name to issue for");
  if (!cfg.DNS) return base::Failf("httpsname: no DNS lane to prove the name with");
  if (cfg.Directory.empty()) cfg.Directory = std::string(kDefaultDirectory);
  if (!cfg.HTTPClient) {
    http::TransportConfig tc;
    tc.tls_config.trust_pem = cfg.DirectoryCA;
    cfg.HTTPClient = http::Client(http::Transport::New(std::move(tc)), kDefaultHTTPTimeout);
  }
  if (cfg.PropagationWait == base::Duration{0}) cfg.PropagationWait = kDefaultPropagationWait;
  if (!cfg.Now) {
    // The function below keeps a bare pointer, so a Clock passed in must outlive the manager.
    base::Clock* c = cfg.Clock ? cfg.Clock : &base::SystemClock();
    cfg.Now = [c] { return c->WallNow(); };
  }
  if (auto st = makeStore(cfg.Dir); !st) return base::Fail(st.error());
  // Plain new, because the constructor is private. The shared_ptr must own the manager before
  // TLSConfig can call shared_from_this.
  std::shared_ptr<Manager> m(new Manager(std::move(cfg)));
  if (auto st = m->load(); !st) {
    m->logf("stored certificate unreadable, will issue afresh: {}", st.error());
  }
  return m;
}

base::Clock& Manager::clock() const { return cfg_.Clock ? *cfg_.Clock : base::SystemClock(); }

base::Status Manager::load() {
  auto pair = loadPair(cfg_.Dir);
  if (!pair) return base::Fail(pair.error());
  // An empty optional counts as success: pair_ stays empty and NeedsIssue then answers true.
  if (*pair) {
    std::lock_guard lk(mu_);
    pair_ = std::move(**pair);
  }
  return base::Ok();
}

std::shared_ptr<const netio::TLSCertificate> Manager::Certificate() const {
  std::lock_guard lk(mu_);
  return pair_.certificate;
}

base::WallTime Manager::NotAfter() const {
  std::lock_guard lk(mu_);
  return pair_.leaf ? pair_.leaf->not_after : base::kZeroTime;
}

bool Manager::Ready() const {
  std::lock_guard lk(mu_);
  return pair_.certificate != nullptr;
}

bool Manager::NeedsIssue(base::WallTime now) const {
  // The lock stays held through the check because needsIssue gets a bare pointer to a leaf that
  // pair_ keeps alive.
  std::lock_guard lk(mu_);
  return needsIssue(pair_.leaf.get(), cfg_.Name, now);
}

base::Status Manager::Ensure(const base::Context& ctx) {
  if (!NeedsIssue(cfg_.Now())) return base::Ok();
  return Issue(ctx);
}

void Manager::Run(const base::Context& ctx) {
  for (;;) {
    base::Duration next = kCheckEvery;
    if (auto st = Ensure(ctx); !st) {
      // A failure once ctx has ended is taken as shutdown, so it is neither logged nor retried.
      if (ctx.Done()) return;
      logf("certificate for {}: {}", cfg_.Name, st.error());
      next = kRetryAfterFailure;
    }
    if (!base::Sleep(ctx, next, clock())) return;
  }
}

base::Status Manager::Issue(const base::Context& ctx) {
  auto key = accountKey();
  if (!key) return base::Fail(key.error());
  acme::Client client({.directory_url = cfg_.Directory,
                       .key = *key,
                       .http = *cfg_.HTTPClient,
                       .clock = cfg_.Clock});
  // The account key is reused between issuances, so from the second one on the CA may answer that
  // the account exists. That counts as registered.
  if (auto st = client.Register(ctx, /*agree_terms=*/true);
      !st && !base::Is(st.error(), acme::ErrAccountExists)) {
    return base::Fail(base::Wrapf(st.error(), "httpsname: register with the CA: {}", st.error()));
  }
  auto order = client.AuthorizeOrder(ctx, {{"dns", cfg_.Name}});
  if (!order) {
    return base::Fail(
        base::Wrapf(order.error(), "httpsname: order {}: {}", cfg_.Name, order.error()));
  }
  // One URL after another, so each challenge record is removed before the next is placed. The
  // first failure ends the issuance before a certificate key is made.
  for (const std::string& url : order->authz_urls) {
    if (auto st = authorize(ctx, client, url); !st) return st;
  }
  // Each issuance gets a fresh key, separate from the account key. It stays local until store
  // writes it, so a failed finalization leaves the stored key untouched.
  auto cert_key = acme::Key::Generate();
  if (!cert_key) {
    return base::Fail(
        base::Wrapf(cert_key.error(), "httpsname: make the certificate key: {}", cert_key.error()));
  }
  auto csr = acme::CertificateRequest(**cert_key, cfg_.Name, {cfg_.Name});
  if (!csr) {
    return base::Fail(base::Wrapf(csr.error(), "httpsname: make the request: {}", csr.error()));
  }
  auto chain = client.CreateOrderCert(ctx, *order, *csr);
  if (!chain) {
    return base::Fail(
        base::Wrapf(chain.error(), "httpsname: finalize {}: {}", cfg_.Name, chain.error()));
  }
  if (auto st = store(*chain, **cert_key); !st) return st;
  // NotAfter takes mu_ itself, which works here because store has released it on return.
  logf("certificate for {} issued, valid until {}", cfg_.Name, base::FormatRFC3339(NotAfter()));
  return base::Ok();
}

base::Status Manager::authorize(const base::Context& ctx, acme::Client& client,
                                const std::string& url) {
  auto authz = client.GetAuthorization(ctx, url);
  if (!authz) {
    return base::Fail(
        base::Wrapf(authz.error(), "httpsname: read the authorization: {}", authz.error()));
  }
  // The CA may still hold an earlier validation as good; then no record is placed and there is
  // none to remove.
  if (authz->status == "valid") return base::Ok();
  // Points into authz->challenges, so authz must stay alive and unchanged until Accept below has
  // used it.
  const acme::Challenge* dns01 = nullptr;
  for (const auto& c : authz->challenges) {
    if (c.type == "dns-01") {
      dns01 = &c;
      break;
    }
  }
  if (!dns01) {
    return base::Failf("httpsname: the CA offers no dns-01 challenge for {}",
                       authz->identifier.value);
  }
  auto record = client.DNS01ChallengeRecord(dns01->token);
  if (!record) {
    return base::Fail(
        base::Wrapf(record.error(), "httpsname: compute the challenge record: {}", record.error()));
  }
  // If placing fails, the function returns before the remove guard exists, so no deletion is
  // tried.
  if (auto placed = cfg_.DNS->PutACMEChallenge(ctx, *record); !placed) {
    return base::Fail(
        base::Wrapf(placed.error(), "httpsname: place the challenge record: {}", placed.error()));
  }
  // The record goes on every way out, under a limit of its own.
  struct Remove {
    const Manager* m;
    ~Remove() {
      // Starts from a new context instead of ctx, so the record is still removed after the caller
      // has cancelled. A failure can only be logged, as a destructor has no status to return.
      auto [rctx, cancel] = base::WithTimeout(base::Context(), kRemoveRecordTimeout);
      if (auto st = m->cfg_.DNS->DeleteACMEChallenge(rctx); !st) {
        m->logf("remove the challenge record: {}", st.error());
      }
      cancel();
    }
  } remove{this};

  // New has already turned zero into 20 seconds, so only a negative setting skips the pause. It
  // must come before Accept, which tells the CA that the record is ready to be looked up.
  if (cfg_.PropagationWait > base::Duration{0}) {
    if (auto st = base::Sleep(ctx, cfg_.PropagationWait, clock()); !st) return st;
  }
  if (auto ch = client.Accept(ctx, *dns01); !ch) {
    return base::Fail(base::Wrapf(ch.error(), "httpsname: accept the challenge: {}", ch.error()));
  }
  // The remove guard is still in scope during this wait, so the record stays up until the CA has
  // decided.
  if (auto done = client.WaitAuthorization(ctx, url); !done) {
    return base::Fail(base::Wrapf(done.error(), "httpsname: the CA did not validate {}: {}",
                                  authz->identifier.value, done.error()));
  }
  return base::Ok();
}

// Returns the stored account key, or makes and stores a new one. A file that can't be read, as on
// the first run, leads quietly to a new key; one that reads but doesn't parse is logged first.
base::Result<std::shared_ptr<const acme::Key>> Manager::accountKey() {
  const auto path = cfg_.Dir / kAccountKeyFile;
  if (auto text = base::ReadFileCapped(path, kMaxStoredFile); text) {
    if (auto key = acme::Key::FromSEC1PEM(*text); key) return key;
    logf("stored account key unreadable, making a new one");
  }
  auto key = acme::Key::Generate();
  if (!key) {
    return base::Fail(base::Wrapf(key.error(), "httpsname: make the account key: {}", key.error()));
  }
  auto pem = (*key)->SEC1PEM();
  if (!pem) {
    return base::Fail(
        base::Wrapf(pem.error(), "httpsname: encode the account key: {}", pem.error()));
  }
  // Saved before it is returned, so Issue never registers an account whose key failed to reach the
  // disk.
  if (auto st = writeFile(path, *pem); !st) return base::Fail(st.error());
  return key;
}

base::Status Manager::store(const std::vector<std::string>& chain, const acme::Key& key) {
  std::string cert_pem;
  // Keeps the CA's order, leaf first, because parsePair matches the key against the first
  // certificate.
  for (const std::string& der : chain) cert_pem += acme::EncodePEM("CERTIFICATE", der);
  auto key_pem = key.SEC1PEM();
  if (!key_pem) {
    return base::Fail(
        base::Wrapf(key_pem.error(), "httpsname: encode the certificate key: {}", key_pem.error()));
  }
  // Checked before writePair, so an answer that doesn't fit the key can't replace the stored
  // files.
  auto pair = parsePair(cert_pem, *key_pem);
  if (!pair) {
    return base::Fail(base::Wrapf(pair.error(), "httpsname: the CA's answer: {}", pair.error()));
  }
  if (auto st = writePair(cfg_.Dir, *key_pem, cert_pem); !st) return st;
  std::lock_guard lk(mu_);
  pair_ = std::move(*pair);
  return base::Ok();
}

std::optional<Material> Manager::Material() const {
  // Ready takes and releases the lock, so the file reads below run without it.
  if (!Ready()) return std::nullopt;
  auto stored = readPair(cfg_.Dir);
  if (!stored || !*stored) return std::nullopt;
  // A pair that no longer agrees (changed on disk behind this process) is
  // not handed out.
  if (!parsePair((*stored)->cert_pem, (*stored)->key_pem)) return std::nullopt;
  // The full qualification is needed because inside the class the plain name means this method,
  // not the struct.
  return ::httpsname::Material{cfg_.Name, std::move((*stored)->cert_pem),
                               std::move((*stored)->key_pem)};
}

netio::TLSServerConfig Manager::TLSConfig() const {
  return TLSConfigFor([self = shared_from_this()] { return self->Certificate(); });
}

}  // namespace httpsname
