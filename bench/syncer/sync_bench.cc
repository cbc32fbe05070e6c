// The cost of one sync pass as networks grow: the peer derivation alone,
// a whole SyncOnce over an in-memory store, and, as the reference measured
// in the same run, the membership read that every pass begins with.
//
// The network: one authority and n - 1 members, each publishing two LAN and
// two observed endpoints; the authority's roster lists every member. The
// hub is measured (it peers with every device); a member's view is the same
// derivation over the roster. The data directory is on /dev/shm so that the
// snapshot cache's fsync measures the pass, not the disk.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "bench/syncer/alloc_count.h"
#include "membership/membership.h"
#include "syncer/peer_derivation.h"
#include "syncer/syncer.h"
#include "testing/fake_peer_engine.h"
#include "testing/membership_fixtures.h"
#include "testing/memory_store.h"

namespace syncer {

using documents::Device;
using membership::Membership;
using membership::ReadMembership;
using membership::SharedMembership;
using storetest::MemoryStore;

namespace {

using namespace membershiptest;
using namespace syncer::testing;

std::string KeyOf(int i) {
  std::string raw(32, '\0');
  for (int b = 0; b < 4; ++b) raw[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  raw[31] = 1;
  return base::Base64Encode(raw);
}

std::string IDOf(int i) { return fmt::format("dev-{:012x}", i); }

// A network of n devices in a store; device 0 is the authority.
struct Network {
  explicit Network(int n) {
    PutNetwork(*store, NetworkOf(IDOf(0)));
    Device authority;
    for (int i = 0; i < n; ++i) {
      Device d = DeviceOf(IDOf(i), fmt::format("100.83.0.{}", i % 250 + 1),
                          i == 0 ? "authority" : "member");
      d.name = fmt::format("device-{}", i);
      d.wg_public_key = KeyOf(i);
      d.backend_port = 8080;
      d.ingress_ports = {22};
      d.endpoints.lan = {fmt::format("192.168.{}.{}:51820", i / 250, i % 250 + 2),
                         fmt::format("10.{}.{}.1:51820", i / 250, i % 250)};
      d.endpoints.observed = {fmt::format("198.51.{}.{}:4{:04d}", i / 250, i % 250, i),
                              fmt::format("[2001:db8::{:x}]:51820", i + 1)};
      d.last_seen = At("2026-01-01T00:00:00Z");
      if (i == 0) {
        authority = d;
      } else {
        authority.admitted.push_back({d.device_id, d.wg_public_key});
        PutDevice(*store, d);
      }
    }
    PutDevice(*store, authority);
    devices = ReadMembership(base::Context(), *store).value().devices;
  }
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::vector<Device> devices;
};

const RoutableFunc kRoutable = [](std::string_view) { return true; };

void Report(benchmark::State& state, long allocs) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

// The reference: the store read every pass begins with.
void BM_ReadMembership(benchmark::State& state) {
  Network net(static_cast<int>(state.range(0)));
  base::Context ctx;
  const long before = bench::Allocations();
  for (auto _ : state) {
    auto read = ReadMembership(ctx, *net.store);
    benchmark::DoNotOptimize(read);
  }
  Report(state, bench::Allocations() - before);
}

void BM_PeersFrom(benchmark::State& state) {
  Network net(static_cast<int>(state.range(0)));
  const Sightings heard = {{IDOf(1), "192.168.0.3:51820"}};
  const long before = bench::Allocations();
  for (auto _ : state) {
    PeerPlan plan = PeersFrom(net.devices, {}, IDOf(0), IDOf(0), heard, true, kRoutable, {});
    benchmark::DoNotOptimize(plan);
  }
  Report(state, bench::Allocations() - before);
}

void BM_SyncOnce(benchmark::State& state) {
  Network net(static_cast<int>(state.range(0)));
  char tmpl[] = "/dev/shm/sync-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no directory on /dev/shm");
    return;
  }
  const std::filesystem::path dir = tmpl;
  auto engine = std::make_shared<FakePeerEngine>();
  Device self = StoredDevice(*net.store, IDOf(0));
  auto membership = std::make_shared<SharedMembership>(
      Membership{.self = self,
                 .self_sha = net.store->Get("devices/" + IDOf(0) + ".json")->sha,
                 .network = StoredNetwork(*net.store)});
  SyncerConfig config;
  config.routable = kRoutable;
  config.admit_all = true;  // the pass without the ledger's file reads
  auto syncer = NewSyncer(net.store, engine, membership, dir, config);
  base::Context ctx;
  if (syncer->SyncOnce(ctx).err) state.SkipWithError("the first pass failed");
  const long before = bench::Allocations();
  for (auto _ : state) {
    SyncOutcome out = syncer->SyncOnce(ctx);
    benchmark::DoNotOptimize(out);
  }
  Report(state, bench::Allocations() - before);
  syncer->Close();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ReadMembership)->Arg(10)->Arg(100)->Arg(250)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeersFrom)->Arg(10)->Arg(100)->Arg(250)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncOnce)->Arg(10)->Arg(100)->Arg(250)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace syncer
