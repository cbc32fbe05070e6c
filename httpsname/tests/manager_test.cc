// The authority's certificate manager: settings, the stored pair, the
// account key, the renewal loop on a manual clock, and issuance against a
// real ACME server (pebble) with the DNS-01 record placed through the
// hosted control plane's accounts service.
#include "httpsname/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "accounts/link.h"
#include "acme/key.h"
#include "base/files.h"
#include "base/text.h"
#include "httpsname/holder.h"
#include "httpsname/store.h"
#include "testing/fake_accounts.h"
#include "testing/fake_hosted.h"
#include "testing/pebble.h"
#include "testing/scratch_dir.h"
#include "testing/test_certs.h"

namespace httpsname {
namespace {

using std::chrono::hours;
constexpr auto kDay = hours(24);

// The hosted control plane as the manager's DNS lane.
class HostedDNS : public DNS {
 public:
  explicit HostedDNS(std::shared_ptr<hosted::HostedClient> c) : c_(std::move(c)) {}
  base::Status DeleteACMEChallenge(const base::Context& ctx) override {
    // Counted before the call, so the number covers attempts whether or not they succeed.
    ++deletes;
    return accounts::DeleteACMEChallenge(ctx, *c_);
  }
  base::Result<std::string> PutACMEChallenge(const base::Context& ctx,
                                             std::string_view value) override {
    ++puts;
    // The refusal comes after the count and before the service is asked, so a refused placement
    // still raises puts.
    if (fail_put) return base::Failf("hosted: refused");
    // Reports success with a record name but places nothing, which lets issuance go on until the
    // CA looks for the record.
    if (place_nothing) return std::string("_acme-challenge.elsewhere");
    return accounts::PutACMEChallenge(ctx, *c_, value);
  }
  std::atomic<int> puts{0}, deletes{0};
  // Plain flags: a test sets them between calls to the manager, never during one.
  bool fail_put = false, place_nothing = false;

 private:
  std::shared_ptr<hosted::HostedClient> c_;
};

// Collects log lines under a mutex, because the manager may log from another thread, as it does in
// the Run test.
class Log {
 public:
  std::function<void(std::string_view)> Sink() {
    // The function keeps a pointer to this Log, so the Log has to outlive the manager that was
    // given it.
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    // Returns a copy, so callers can walk the lines without holding the lock.
    return lines_;
  }
  int Count(std::string_view prefix) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& l : Lines()) n += l.starts_with(prefix);
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string Read(const std::filesystem::path& p) {
  auto r = base::ReadFileCapped(p, 1 << 20);
  return r ? *r : "";
}

// A DNS lane that must not be used.
class NoDNS : public DNS {
 public:
  base::Status DeleteACMEChallenge(const base::Context&) override { return base::Ok(); }
  base::Result<std::string> PutACMEChallenge(const base::Context&, std::string_view) override {
    return base::Failf("no DNS here");
  }
};

// An ACME directory nobody answers.
std::string ClosedDirectory() { return "http://127.0.0.1:1/directory"; }

TEST(Manager, RefusesBadSettingsAndStartsEmptyOnAHalfStore) {
  scratch::Dir dir("httpsname");
  auto dns = std::make_shared<NoDNS>();
  // Each row leaves out exactly one required setting, so the error can only be about that one.
  struct Case {
    Config cfg;
    std::string want;
  } cases[] = {
      {{.Name = "n", .DNS = dns}, "httpsname: no store directory"},
      {{.Dir = dir.path(), .DNS = dns}, "httpsname: no name to issue for"},
      {{.Dir = dir.path(), .Name = "n"}, "httpsname: no DNS lane to prove the name with"},
  };
  for (auto& c : cases) EXPECT_EQ(Manager::New(c.cfg).error().text(), c.want);

  auto made = certtest::MakeCert({"n1.links.example"});
  // Only cert.pem is written. loadPair treats a certificate without its key as an error and not as
  // an empty store, and the manager has to start in spite of it.
  std::ofstream(dir.path() / "cert.pem") << made.cert_pem;
  Log log;
  auto m =
      Manager::New({.Dir = dir.path(), .Name = "n1.links.example", .DNS = dns, .Logf = log.Sink()});
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)->Ready());
  EXPECT_FALSE((*m)->Material());
  EXPECT_EQ((*m)->NotAfter(), base::kZeroTime);
  // The broken store is reported once and nothing else is logged.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(
      log.Lines()[0].starts_with("httpsname: stored certificate unreadable, will issue afresh: "))
      << log.Lines()[0];
}

// Nobody answers at the directory, so each Issue fails at registration. The account key is settled
// before that step, which lets the test watch the key file without a CA.
TEST(Manager, ReplacesAnUnreadableAccountKeyOnceAndKeepsIt) {
  scratch::Dir dir("httpsname");
  std::ofstream(dir.path() / "account.key") << "not a key";
  Log log;
  auto m = Manager::New({.Dir = dir.path(),
                         .Name = "n1.links.example",
                         .DNS = std::make_shared<NoDNS>(),
                         .Directory = ClosedDirectory(),
                         .Logf = log.Sink()});
  ASSERT_TRUE(m);
  auto st = (*m)->Issue(base::Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("httpsname: register with the CA: "))
      << st.error().text();
  EXPECT_EQ(log.Count("httpsname: stored account key unreadable, making a new one"), 1);
  const std::string key = Read(dir.path() / "account.key");
  EXPECT_TRUE(acme::Key::FromSEC1PEM(key));

  // The second attempt must read back the key made by the first: the file stays the same and no
  // further line is logged.
  ASSERT_FALSE((*m)->Issue(base::Context()));
  EXPECT_EQ(Read(dir.path() / "account.key"), key);
  // The prefix is shorter than the one above, so it catches other messages about the stored
  // account key as well.
  EXPECT_EQ(log.Count("httpsname: stored account key"), 1);

  // A missing key is made without a word.
  std::filesystem::remove(dir.path() / "account.key");
  // With the file gone, Issue makes a key again before it fails. The count stays at 1 because a
  // missing key is normal on a first start.
  ASSERT_FALSE((*m)->Issue(base::Context()));
  EXPECT_EQ(log.Count("httpsname: stored account key"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "account.key"));
}

TEST(Manager, RunRetriesAfterHalfAnHourAndStopsQuietly) {
  scratch::Dir dir("httpsname");
  base::ManualClock clock;
  Log log;
  auto m = Manager::New({.Dir = dir.path(),
                         .Name = "n1.links.example",
                         .DNS = std::make_shared<NoDNS>(),
                         .Directory = ClosedDirectory(),
                         .Logf = log.Sink(),
                         .Clock = &clock});
  ASSERT_TRUE(m);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The thread gets its own copy of the context, while cancel stays with the test.
  std::thread run([&, ctx = ctx] { (*m)->Run(ctx); });
  // Once Run is waiting on the clock, its first attempt is over and its log line can be counted.
  ASSERT_TRUE(clock.AwaitBlocked(1));
  EXPECT_EQ(log.Count("httpsname: certificate for n1.links.example: "), 1);
  // One second short of the retry delay, so no second attempt may have been made.
  clock.Advance(kRetryAfterFailure - base::seconds(1));
  EXPECT_EQ(log.Count("httpsname: certificate for n1.links.example: "), 1);
  clock.Advance(base::seconds(1));
  // The second attempt runs on the other thread after the clock moves, so its log line is polled
  // for, up to 500 times 10 ms, or about 5 seconds.
  for (int i = 0; i < 500 && log.Count("httpsname: certificate for") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log.Count("httpsname: certificate for n1.links.example: "), 2);
  // Run has to be waiting again before the cancel, so that the cancel ends a wait and not an
  // attempt that could log its own failure.
  ASSERT_TRUE(clock.AwaitBlocked(1));
  cancel();
  run.join();
  // Two failed attempts give two lines, so the cancel itself logged nothing.
  EXPECT_EQ(log.Lines().size(), 2u);
}

// Against pebble, with the record placed through the fake accounts service.
class PebbleManager : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list. ca_ and svc_ have to
  // stay declared before acc_ and net_, which use them here.
  PebbleManager()
      : acc_(accountstest::FakeAccounts::Options{.dns_management = ca_.DNSManagementURL()}),
        net_(svc_.CreateNetwork()) {
    // The accounts fake trusts att-1 for this network, and the interceptor below hands out the
    // same value for every path ending in /attest. The two strings must agree or the accounts
    // service has no attestation it knows.
    acc_.TrustAttestation("att-1", net_.network_id);
    svc_.SetInterceptor(
        [](const hostedtest::RecordedRequest& r) -> std::optional<hostedtest::Answer> {
          if (r.path.ends_with("/attest")) {
            return hostedtest::Answer{200, R"({"attestation":"att-1"})", {}};
          }
          return std::nullopt;
        });
    client_ = hosted::NewHostedClient(svc_.URL(), net_.network_id, net_.authority_credential);
    client_->WithAccountsURL(acc_.URL() + "/");
    dns_ = std::make_shared<HostedDNS>(client_);
  }

  // The skip and the ASSERT both return from the function, which is why this work is not in the
  // constructor. A skip or fatal failure here also keeps the test body from running.
  void SetUp() override {
    if (ca_.Error()) GTEST_SKIP() << "no pebble: " << ca_.Error().text();
    auto p = accounts::PublishNetwork(base::Context(), *client_, "");
    ASSERT_TRUE(p.network) << p.err.text();
    // Publishing gives the network its name, so Settings is complete only after SetUp.
    name_ = p.network->name;
  }

  // Each call names the same directory and the same log, so a second manager opens the first one's
  // store and adds to its lines.
  Config Settings() {
    return {.Dir = dir_.path() / "httpsname",
            .Name = name_,
            .DNS = dns_,
            .Directory = ca_.DirectoryURL(),
            .DirectoryCA = ca_.TrustPEM(),
            .PropagationWait = base::Duration(-1),
            .Logf = log_.Sink()};
  }

  // Counts requests that reached the accounts service, while the counters in dns_ count calls into
  // the lane.
  int ACMECalls(std::string_view method) { return acc_.CountRequests(method, "/v1/link/acme"); }

  pebbletest::Pebble ca_;
  hostedtest::FakeHosted svc_;
  accountstest::FakeAccounts acc_;
  hostedtest::FoundedNetwork net_;
  std::shared_ptr<hosted::HostedClient> client_;
  std::shared_ptr<HostedDNS> dns_;
  scratch::Dir dir_{"httpsname"};
  Log log_;
  std::string name_;
};

TEST_F(PebbleManager, IssuesByDNS01StoresAndReusesAValidAuthorization) {
  auto m = Manager::New(Settings());
  ASSERT_TRUE(m);
  // The store is empty, so Ensure has to issue.
  auto st = (*m)->Ensure(base::Context());
  ASSERT_TRUE(st) << st.error().text() << "\n" << ca_.Log();
  ASSERT_TRUE((*m)->Ready());
  EXPECT_EQ(ACMECalls("POST"), 1);
  EXPECT_EQ(ACMECalls("DELETE"), 1);
  // The record was needed only for the proof and must be gone once the certificate is held.
  EXPECT_FALSE(acc_.ACMEValue(net_.network_id));
  EXPECT_EQ(log_.Count("httpsname: certificate for " + name_ + " issued, valid until " +
                       base::FormatRFC3339((*m)->NotAfter())),
            1);

  // The chain on disk is pebble's, for the name, and pairs with key.pem.
  auto root = ca_.RootPEM();
  ASSERT_TRUE(root) << root.error().text();
  auto material = (*m)->Material();
  ASSERT_TRUE(material);
  EXPECT_EQ(material->name, name_);
  EXPECT_EQ(material->cert_pem, Read(dir_.path() / "httpsname" / "cert.pem"));
  auto blocks = acme::DecodePEMBlocks(material->cert_pem, "CERTIFICATE");
  ASSERT_TRUE(blocks);
  EXPECT_GE(blocks->size(), 2u);  // leaf and intermediate
  // The first block of the chain has to be the certificate for the name itself.
  auto leaf = ParseLeaf(blocks->front());
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->dns_names, std::vector<std::string>{name_});

  // A member's holder takes the material as it is.
  scratch::Dir member("httpsname-member");
  auto h = NewHolder(member.path(), name_);
  ASSERT_TRUE(h);
  // Adopt makes its own checks of name, key and certificate, so this shows that a chain from a CA
  // passes them too.
  ASSERT_TRUE((*h)->Adopt(*material));
  EXPECT_EQ((*h)->NotAfter(), (*m)->NotAfter());

  // Issuing again finds the authorization valid: no record is placed, and
  // the new certificate has a new key.
  const std::string key_before = Read(dir_.path() / "httpsname" / "key.pem");
  // Issue and not Ensure: the certificate is new, and Ensure would leave it alone.
  st = (*m)->Issue(base::Context());
  ASSERT_TRUE(st) << st.error().text();
  // Both counts are totals since the start, so 1 means that the second issuance placed nothing.
  EXPECT_EQ(ACMECalls("POST"), 1);
  EXPECT_EQ(dns_->puts.load(), 1);
  EXPECT_NE(Read(dir_.path() / "httpsname" / "key.pem"), key_before);

  // A restart holds the stored pair without asking anyone.
  auto again = Manager::New(Settings());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Ready());
  EXPECT_EQ((*again)->NotAfter(), (*m)->NotAfter());
  EXPECT_TRUE((*again)->Ensure(base::Context()));
  // One line for each of the two issuances; the Ensure after the restart added none.
  EXPECT_EQ(log_.Count("httpsname: certificate for"), 2);
}

TEST_F(PebbleManager, RenewsAtDay61NotAtDay59) {
  // The start lies 60 days back in real time, so both test days are within a day of the real clock
  // that the CA goes by. Certificate times hold whole seconds, and without the rounding the
  // comparison with NotAfter below would fail.
  const base::WallTime day0 =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 60 * kDay;
  auto made = certtest::MakeCert({{name_}, {}, day0, day0 + 90 * kDay});
  ASSERT_TRUE(makeStore(dir_.path() / "httpsname"));
  // The key comes before the certificate here, and both are plain text, so the compiler would not
  // notice a swap. makeStore goes first because writePair does not create the directory.
  ASSERT_TRUE(writePair(dir_.path() / "httpsname", made.key_pem, made.cert_pem));

  base::WallTime now = day0 + 59 * kDay;
  Config cfg = Settings();
  // The function reads now by reference, so assigning to now moves the manager's time.
  cfg.Now = [&] { return now; };
  auto m = Manager::New(cfg);
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Ready());
  // Day 59 of 90 is before the last third, which starts at day 60, so Ensure succeeds without
  // doing anything.
  ASSERT_TRUE((*m)->Ensure(base::Context()));
  EXPECT_EQ((*m)->NotAfter(), day0 + 90 * kDay);
  EXPECT_EQ(Read(dir_.path() / "httpsname" / "cert.pem"), made.cert_pem);
  EXPECT_EQ(dns_->puts.load(), 0);

  now = day0 + 61 * kDay;
  auto st = (*m)->Ensure(base::Context());
  ASSERT_TRUE(st) << st.error().text();
  // The old certificate ends 30 days from the real present, so a later end shows that a new one is
  // held.
  EXPECT_GT((*m)->NotAfter(), day0 + 90 * kDay);
  EXPECT_NE(Read(dir_.path() / "httpsname" / "cert.pem"), made.cert_pem);
  EXPECT_EQ(dns_->puts.load(), 1);
}

TEST_F(PebbleManager, FailedProofsKeepTheOldPairAndRemoveTheRecord) {
  auto made = certtest::MakeCert({name_});
  ASSERT_TRUE(makeStore(dir_.path() / "httpsname"));
  ASSERT_TRUE(writePair(dir_.path() / "httpsname", made.key_pem, made.cert_pem));
  Config cfg = Settings();
  // The certificate runs for 90 days from an hour ago. Seen 80 days ahead it is due for renewal
  // but has almost 10 days left, so the manager has a usable pair to keep.
  cfg.Now = [] { return std::chrono::system_clock::now() + 80 * kDay; };
  auto m = Manager::New(cfg);
  ASSERT_TRUE(m);

  dns_->fail_put = true;
  auto st = (*m)->Ensure(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "httpsname: place the challenge record: hosted: refused");
  // No record was placed, so there is none to remove.
  EXPECT_EQ(dns_->deletes.load(), 0);

  dns_->fail_put = false;
  // The lane now claims success, so the failure moves on to the CA, which finds no record.
  dns_->place_nothing = true;
  st = (*m)->Ensure(base::Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("httpsname: the CA did not validate " + name_ + ": "))
      << st.error().text();
  // Once a placement has been reported, the record is removed even though the validation failed.
  EXPECT_EQ(dns_->deletes.load(), 1);
  // The stored files are replaced only after a successful issuance, so both still hold the old
  // text.
  EXPECT_EQ(Read(dir_.path() / "httpsname" / "cert.pem"), made.cert_pem);
  EXPECT_EQ(Read(dir_.path() / "httpsname" / "key.pem"), made.key_pem);
  EXPECT_TRUE((*m)->Ready());
}

}  // namespace
}  // namespace httpsname
