// The syncer's test fixture: a network of three devices in a memory store
// (dev-a the authority, dev-b and dev-c on its roster), a fake engine, a
// manual clock, a scripted admitter and the log lines, and an inspector of
// what the syncer keeps to itself.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "syncer/syncer.h"
#include "testing/fake_peer_engine.h"
#include "testing/membership_fixtures.h"
#include "testing/memory_store.h"

namespace syncer {

using documents::Device;
using membership::Membership;
using membership::SharedMembership;
using membership::Snapshot;
using storetest::MemoryStore;

// Reads and drives what a pass keeps to itself.
class SyncerInspector {
 public:
  static std::optional<base::WallTime> LastDiscovery(Syncer& s) {
    std::lock_guard lock(s.discovery_mu_);
    return s.last_discovery_;
  }
  static void PublishLanded(Syncer& s, base::WallTime now) { s.publishLanded(now); }
  static bool V6Proven(Syncer& s) { return s.v6Proven(); }
  static size_t Leases(Syncer& s) {
    std::lock_guard lock(s.poll_mu_);
    return s.leases_.size();
  }
  static bool Bursting(Syncer& s) {
    std::lock_guard lock(s.burst_mu_);
    return s.burst_.has_value();
  }
};

namespace fixture {

using namespace membershiptest;
using namespace syncer::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

inline std::string Key(char c) { return base::Base64Encode(std::string(32, c)); }

inline std::vector<std::string> IDs(const std::vector<engine::Peer>& peers) {
  std::vector<std::string> ids;
  for (const auto& p : peers) ids.push_back(p.DeviceID);
  return ids;
}

// An admitter whose decision a test can fail, recording what it was given.
class ScriptedAdmitter final : public admission::Admitter {
 public:
  base::Result<admission::Decision> DecideOnce(const std::vector<engine::Peer>& candidates,
                                               const std::map<std::string, std::string>& names,
                                               const std::map<std::string, std::string>& receipts,
                                               base::WallTime, bool) override {
    names_ = names;
    receipts_ = receipts;
    if (err_) return base::Fail(err_);
    return admission::Decision{.admitted = candidates,
                               .pending = std::vector<admission::PendingDevice>(pending_)};
  }
  base::Error err_;
  int pending_ = 0;
  std::map<std::string, std::string> names_;
  std::map<std::string, std::string> receipts_;
};

inline const base::WallTime kStart = At("2026-01-01T10:00:00Z");

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/syncer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    PutNetwork(*store_, NetworkOf("dev-a"));
    Device a = Doc("dev-a", "100.83.0.1", 'a', "hub", "203.0.113.1:51820");
    a.role = "authority";
    a.admitted = {{"dev-b", Key('b')}, {"dev-c", Key('c')}};
    PutDevice(*store_, a);
    PutDevice(*store_, Doc("dev-b", "100.83.0.2", 'b', "berlin", "198.51.100.2:51820"));
    Device c = Doc("dev-c", "100.83.0.3", 'c', "oslo", "198.51.100.3:51820");
    c.sign_in_receipt = "receipt-c";
    PutDevice(*store_, c);
  }
  void TearDown() override {
    if (syncer_) syncer_->Close();
    syncer_.reset();
    std::filesystem::remove_all(dir_);
  }

  static Device Doc(std::string id, std::string ip, char key, std::string name,
                    std::string observed) {
    Device d = DeviceOf(std::move(id), std::move(ip));
    d.name = std::move(name);
    d.wg_public_key = Key(key);
    d.backend_port = 8080;
    d.endpoints.observed = {std::move(observed)};
    d.last_seen = kStart;
    return d;
  }

  // A syncer for the device, with its membership as stored (role as
  // given, overriding the stored one).
  Syncer& Make(const std::string& self_id, std::string role = "", std::filesystem::path dir = {}) {
    Device self = StoredDevice(*store_, self_id);
    if (!role.empty()) self.role = std::move(role);
    auto file = store_->Get("devices/" + self_id + ".json");
    membership_ = std::make_shared<SharedMembership>(Membership{
        .self = self, .self_sha = file ? file->sha : "", .network = StoredNetwork(*store_)});
    config_.clock = &clock_;
    config_.logf = [this](std::string_view line) {
      std::lock_guard lock(logs_mu_);
      logs_.emplace_back(line);
    };
    // The scripted admitter admits every candidate; with ledger_ the
    // syncer's own default, the admission ledger in dir, decides.
    config_.admitter = ledger_ ? nullptr : admitter_;
    config_.on_peers = [this](const std::vector<engine::Peer>& peers) {
      on_peers_.push_back(IDs(peers));
    };
    config_.on_membership = [this](const Snapshot& s) { seen_.push_back(s); };
    syncer_ = NewSyncer(store_, engine_, membership_, dir.empty() ? dir_ : dir, config_);
    return *syncer_;
  }

  // Discovery answers with answer_ (or fails with discover_err_), counting
  // its calls.
  void ScriptDiscovery() {
    config_.discover_observed =
        [this](const base::Context&) -> base::Result<std::vector<std::string>> {
      std::lock_guard lock(script_mu_);
      ++discoveries_;
      if (discover_err_) return base::Fail(discover_err_);
      return answer_;
    };
  }
  void Answer(std::vector<std::string> answer, base::Error err = {}) {
    std::lock_guard lock(script_mu_);
    answer_ = std::move(answer);
    discover_err_ = std::move(err);
  }
  int Discoveries() {
    std::lock_guard lock(script_mu_);
    return discoveries_;
  }
  // Knocks are recorded (and fail with knock_err_). Knocked waits (in real
  // time, up to 2 s) until at least n have been made, and returns them all.
  void ScriptKnocks() {
    config_.knock = [this](const base::Context&, std::string_view id) -> base::Status {
      std::lock_guard lock(script_mu_);
      knocks_.emplace_back(id);
      if (knock_err_) return base::Fail(knock_err_);
      return base::Ok();
    };
  }
  std::vector<std::string> Knocked(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(script_mu_);
        if (knocks_.size() >= n) return knocks_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard lock(script_mu_);
    return knocks_;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(logs_mu_);
    return logs_;
  }
  std::vector<std::string> LogsStartingWith(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : Logs()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  base::ManualClock clock_{kStart};
  base::Context ctx_;
  std::filesystem::path dir_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<FakePeerEngine> engine_ = std::make_shared<FakePeerEngine>();
  std::shared_ptr<ScriptedAdmitter> admitter_ = std::make_shared<ScriptedAdmitter>();
  bool ledger_ = false;
  std::shared_ptr<SharedMembership> membership_;
  SyncerConfig config_;
  std::shared_ptr<Syncer> syncer_;
  std::mutex logs_mu_;  // guards logs_
  std::vector<std::string> logs_;
  std::vector<std::vector<std::string>> on_peers_;
  std::vector<Snapshot> seen_;
  std::mutex script_mu_;  // guards the scripted answers and records below
  std::vector<std::string> answer_;
  base::Error discover_err_;
  int discoveries_ = 0;
  std::vector<std::string> knocks_;
  base::Error knock_err_;
};

}  // namespace fixture
}  // namespace syncer
