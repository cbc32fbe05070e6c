// overlay-node: one engine in a process of its own, driven over a control
// pipe, so tests and benchmarks run two or more overlay devices side by
// side (the overlay TCP/IP stack is one per process). See README.md.
//
//   overlay-node -config FILE [-manual-clock] [-tcp-buffer-cap BYTES] [-peer-stamp]
//
// With a "control" section in FILE the node first enrols in the network
// kept in a GitHub repository (the overlay address comes from there) and
// runs a syncer whose passes the "sync" command drives.
//
// FILE is the engine's configuration as JSON. Once the engine is up the
// node prints one JSON line {"event":"ready",...}; then it reads commands
// on standard input, one a line, and answers each with one JSON line on
// standard output ({"ok":true,...} or {"ok":false,"error":"..."}). The
// device's error log goes to standard error. The private key is read from
// the file and never printed.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admission/records.h"
#include "base/allocator.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "base/sync.h"
#include "base/text.h"
#include "engine/config_json.h"
#include "engine/device_text.h"
#include "engine/engine.h"
#include "engine/keys.h"
#include "github/client.h"
#include "membership/enroll.h"
#include "membership/shared_membership.h"
#include "netstack/conn.h"
#include "netstack/interface.h"
#include "netstack/listener.h"
#include "netstack/stats.h"
#include "syncer/engine_peers.h"
#include "syncer/syncer.h"
#include "testing/node/traffic.h"
#include "testing/ws_relay_session.h"

namespace {

using nlohmann::json;

constexpr base::Duration kDialPatience = base::seconds(10);

void Say(const json& j) {
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

json Fail(const std::string& why) { return {{"ok", false}, {"error", why}}; }

std::string Time(base::WallTime t) {
  return base::IsZeroTime(t) || t == base::WallTime{} ? "" : base::FormatRFC3339Nano(t);
}

// The network a node with a "control" section belongs to.
struct ControlPlane {
  std::shared_ptr<github::Client> store;
  membership::Membership membership;
  std::string data_dir;
  // Syncer settings given as durations ("2s"); zero keeps the default.
  base::Duration active_interval{};
  base::Duration heartbeat_interval{};
  base::Duration relay_direct_retry{};
  // Admit every listed device ("admit_all": true), a test setting; else the
  // admission ledger in data_dir decides.
  bool admit_all = false;
};

// A duration setting of the control section; zero when absent.
base::Duration DurationOf(const json& control, const char* key) {
  if (!control.contains(key)) return {};
  auto d = base::ParseDuration(control.at(key).get<std::string>());
  return d ? *d : base::Duration{};
}

// The node's one private key, handed to enrolment.
class OneKeyKeystore final : public engine::Keystore {
 public:
  OneKeyKeystore(std::string device_id, std::string key)
      : id_(std::move(device_id)), key_(std::move(key)) {}
  ~OneKeyKeystore() override { engine::wipe(key_); }
  base::Result<PrivateKeyResult> PrivateKey(std::string_view device_id) override {
    if (device_id != id_) return base::Failf("no key for device {}", base::Quote(device_id));
    return PrivateKeyResult{key_, false};
  }

 private:
  std::string id_, key_;
};

// Enrols the device of a node configuration in the network its "control"
// section names: {"github_url", "token", "owner", "repo", "data_dir",
// "name"}. The repository is made (and the network founded) when missing.
base::Result<ControlPlane> EnrollNode(const json& control, const std::string& device_id,
                                      const std::string& private_key) {
  ControlPlane cp;
  try {
    cp.data_dir = control.at("data_dir").get<std::string>();
    cp.store = github::NewClient(
        control.at("github_url").get<std::string>(), control.at("token").get<std::string>(),
        control.at("owner").get<std::string>(), control.at("repo").get<std::string>());
    OneKeyKeystore keys(device_id, private_key);
    membership::EnrollConfig ec{
        .device_id = device_id,
        .device_name = control.value("name", device_id),
        .platform = "darwin",
        .repo_name = control.at("repo").get<std::string>(),
        .data_dir = cp.data_dir,
    };
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(30));
    auto m = membership::Enroll(ctx, *cp.store, keys, ec);
    cancel();
    if (!m) return base::Fail(m.error());
    cp.membership = std::move(*m);
    cp.active_interval = DurationOf(control, "active_interval");
    cp.heartbeat_interval = DurationOf(control, "heartbeat_interval");
    cp.relay_direct_retry = DurationOf(control, "relay_direct_retry");
    cp.admit_all = control.value("admit_all", false);
  } catch (const json::exception& e) {
    return base::Failf("the \"control\" section: {}", e.what());
  }
  return cp;
}

class Node {
 public:
  Node(std::shared_ptr<engine::Engine> e, base::ManualClock* manual)
      : engine_(std::move(e)), manual_(manual) {}

  // Starts the syncer of an enrolled node.
  void StartSyncer(ControlPlane cp) {
    syncer::SyncerConfig sc;
    sc.logf = [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    sc.active_interval = cp.active_interval;
    sc.heartbeat_interval = cp.heartbeat_interval;
    sc.relay_direct_retry = cp.relay_direct_retry;
    sc.admit_all = cp.admit_all;
    // This device's public addresses, from the engine's STUN walks over
    // its home port.
    sc.discover_observed =
        [e = engine_](const base::Context& ctx) -> base::Result<std::vector<std::string>> {
      engine::Discovery::Found found = e->DiscoverEndpoints(ctx);
      if (found.endpoints.empty() && found.err) return base::Fail(found.err);
      return found.endpoints;
    };
    auto membership = std::make_shared<membership::SharedMembership>(std::move(cp.membership));
    syncer_ = syncer::NewSyncer(cp.store, std::make_shared<syncer::EnginePeers>(engine_),
                                membership, cp.data_dir, std::move(sc));
  }

  json Handle(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (verb == "peers") return Peers(rest);
    if (verb == "states") return States();
    if (verb == "listen") return Listen(rest);
    if (verb == "dial") return Dial(rest);
    if (verb == "bulk") return BulkCmd(rest);
    if (verb == "rr") return RoundsCmd(rest);
    if (verb == "poke") return Poke(rest);
    if (verb == "relay-url") return RelayURL(rest);
    if (verb == "engage") return Engage(rest);
    if (verb == "disengage") return Disengage(rest);
    if (verb == "engaged") return Engaged(rest);
    if (verb == "stats") return Stats();
    if (verb == "proxymap") return ProxyMapCmd();
    if (verb == "peer-stamp") return PeerStamp();
    if (verb == "demand-hook") return DemandHook(rest);
    if (verb == "demands") return Demands();
    if (verb == "inuse") return InUseCmd(rest);
    if (verb == "move-port") return MovePort(rest);
    if (verb == "redial") return Redial(rest);
    if (verb == "advance") return Advance(rest);
    if (verb == "sync") return Sync();
    if (verb == "admissions") return AdmissionsCmd();
    if (verb == "owner") return OwnerCmd(rest);
    if (verb == "demand") return DemandCmd(rest);
    return Fail(fmt::format("unknown command {}", base::Quote(verb)));
  }

  void SetPeerStampToken(std::string token) { token_ = std::move(token); }

  // Ends the engine (which ends every overlay connection and listener),
  // then joins every task.
  json Quit() {
    if (syncer_) syncer_->Close();
    // Close waits on the engine's clock (the pause before the device
    // closes): a manual clock is moved on whenever Close is parked on it,
    // and only then, so no device timer fires while the device goes down.
    // The pause is kept in real time too, so the last packets still leave.
    std::atomic<bool> closing{true};
    std::thread pump;
    if (manual_) {
      pump = std::thread([this, &closing] {
        while (closing.load()) {
          if (manual_->Waiters() > 0) {
            std::this_thread::sleep_for(engine::kCloseDrain);
            (void)manual_->AdvanceToNext(std::chrono::milliseconds(20));
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }
      });
    }
    auto st = engine_->Close();
    closing.store(false);
    if (pump.joinable()) pump.join();
    {
      std::lock_guard lk(mu_);
      for (auto& l : listeners_) (void)l->Close();
    }
    tasks_.Wait();
    if (!st) return Fail(st.error().text());
    return {{"ok", true}, {"closed", true}};
  }

 private:
  json Peers(const std::string& text) {
    auto peers = engine::ParsePeersJSON(text);
    if (!peers) return Fail(peers.error().text());
    if (auto st = engine_->SetPeers(*peers); !st) return Fail(st.error().text());
    return {{"ok", true}, {"peers", peers->size()}};
  }

  json States() {
    auto states = engine_->PeerStates();
    if (!states) return Fail(states.error().text());
    json list = json::array();
    for (const auto& s : *states) {
      list.push_back({{"device_id", s.DeviceID},
                      {"overlay_ip", s.OverlayIP},
                      {"endpoint", s.Endpoint},
                      {"candidates", s.Candidates},
                      {"last_handshake", Time(s.LastHandshake)}});
    }
    return {{"ok", true}, {"states", list}, {"listen_port", engine_->ListenPort()}};
  }

  json Listen(const std::string& args) {
    std::istringstream in(args);
    int port = 0;
    std::string mode = "echo";
    in >> port >> mode;
    if (port <= 0 || port > 65535 || (mode != "echo" && mode != "sink")) {
      return Fail("usage: listen PORT [echo|sink]");
    }
    auto l =
        engine_->Net()->Listen(base::AddrPort(engine_->OverlayIP(), static_cast<uint16_t>(port)));
    if (!l) return Fail(l.error().text());
    std::shared_ptr<netio::Listener> listener = *l;
    {
      std::lock_guard lk(mu_);
      listeners_.push_back(listener);
    }
    bool sink = mode == "sink";
    tasks_.Go("node-accept", [this, listener, sink] {
      for (;;) {
        auto c = listener->Accept();
        if (!c) return;
        std::shared_ptr<netio::Conn> conn = *c;
        tasks_.Go("node-serve", [conn, sink] {
          sink ? overlaynode::ServeSink(conn) : overlaynode::ServeEcho(conn);
        });
      }
    });
    return {{"ok", true}, {"listen", listener->LocalAddr().text}, {"mode", mode}};
  }

  base::Result<std::shared_ptr<netio::Conn>> Connect(const std::string& to) {
    auto ap = base::AddrPort::Parse(to);
    if (!ap) return base::Fail(ap.error());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialPatience);
    auto c = engine_->Net()->Dial(ctx, *ap);
    cancel();
    if (!c) return base::Fail(c.error());
    return std::shared_ptr<netio::Conn>(*c);
  }

  json Dial(const std::string& args) {
    std::istringstream in(args);
    std::string to, text;
    in >> to;
    std::getline(in >> std::ws, text);
    auto c = Connect(to);
    if (!c) return Fail(c.error().text());
    auto reply = overlaynode::Exchange(*c, text);
    (void)(*c)->Close();
    if (!reply) return Fail(reply.error().text());
    return {{"ok", true}, {"reply", *reply}};
  }

  json BulkCmd(const std::string& args) {
    std::istringstream in(args);
    std::string to;
    uint64_t bytes = 0;
    in >> to >> bytes;
    auto c = Connect(to);
    if (!c) return Fail(c.error().text());
    auto r = overlaynode::Bulk(*c, bytes);
    (void)(*c)->Close();
    if (!r) return Fail(r.error().text());
    return {{"ok", true}, {"bytes", r->bytes}, {"seconds", r->seconds}, {"mbps", r->MBps()}};
  }

  json RoundsCmd(const std::string& args) {
    std::istringstream in(args);
    std::string to;
    int count = 0;
    size_t size = 0;
    in >> to >> count >> size;
    if (count <= 0 || size == 0) return Fail("usage: rr IP:PORT COUNT SIZE");
    auto c = Connect(to);
    if (!c) return Fail(c.error().text());
    auto r = overlaynode::Rounds(*c, count, size);
    if (!r) return Fail(r.error().text());
    return {{"ok", true}, {"rounds", r->rounds}, {"p50_us", r->p50us}, {"p99_us", r->p99us}};
  }

  // The overlay stack's counters and connections, as the network-stack
  // report gives them.
  json Stats() {
    auto st = netstack::CollectNetstackStats(*engine_->Net()->stack());
    if (!st) return Fail(st.error().text());
    auto report = json::parse(netstack::NetstackStatsJSON(*st), nullptr, false);
    return {{"ok", true}, {"stats", report}};
  }

  // Device id -> loopback port of its backend proxy.
  json ProxyMapCmd() {
    json m = json::object();
    for (const auto& [id, port] : engine_->ProxyMap()) m[id] = port;
    return {{"ok", true}, {"proxies", m}};
  }

  // The peer-stamp token, as the control socket hands it to local programs.
  json PeerStamp() { return {{"ok", true}, {"token", token_}}; }

  // Installs a demand hook that counts its calls per device; each call
  // stays in flight for MS milliseconds (default 0).
  json DemandHook(const std::string& args) {
    int ms = std::atoi(args.c_str());
    engine_->SetDemandHook([this, ms](const std::string& id) {
      {
        std::lock_guard lk(mu_);
        ++demands_[id];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
    return {{"ok", true}};
  }

  json Demands() {
    std::lock_guard lk(mu_);
    json m = json::object();
    for (const auto& [id, n] : demands_) m[id] = n;
    return {{"ok", true}, {"demands", m}};
  }

  json InUseCmd(const std::string& id) { return {{"ok", true}, {"in_use", engine_->InUse(id)}}; }

  json Poke(const std::string& id) {
    if (auto st = engine_->Poke(id); !st) return Fail(st.error().text());
    return {{"ok", true}};
  }

  // Installs a relay dialer that opens this device's sessions at URL (a
  // ws: URL such as the fake relay's, testing/fake_relay.h).
  json RelayURL(const std::string& url) {
    if (url.empty()) return Fail("usage: relay-url WS_URL");
    engine_->SetRelayDialer(relaytest::WebSocketRelayDialer(url, engine_->DeviceID()));
    return {{"ok", true}};
  }

  json Engage(const std::string& id) {
    if (auto st = engine_->EngageRelay(id); !st) return Fail(st.error().text());
    return {{"ok", true}};
  }

  json Disengage(const std::string& id) {
    if (auto st = engine_->DisengageRelay(id); !st) return Fail(st.error().text());
    return {{"ok", true}};
  }

  json Engaged(const std::string& id) {
    return {{"ok", true}, {"engaged", engine_->RelayEngaged(id)}};
  }

  // MoveListenPort; the answer carries the port the engine reports after it.
  json MovePort(const std::string& args) {
    int port = std::atoi(args.c_str());
    if (auto st = engine_->MoveListenPort(port); !st) {
      return {{"ok", false}, {"error", st.error().text()}, {"listen_port", engine_->ListenPort()}};
    }
    return {{"ok", true}, {"listen_port", engine_->ListenPort()}};
  }

  // Leases an on-demand peer as traffic towards it would (the daemon hands
  // the engine's demand hook to the syncer).
  json DemandCmd(const std::string& id) {
    if (!syncer_)
      return Fail("the node has no control plane (its config has no \"control\" section)");
    if (id.empty()) return Fail("usage: demand DEVICE_ID");
    syncer_->Demand(id);
    return {{"ok", true}};
  }

  json Redial(const std::string& id) {
    if (auto st = engine_->Redial(id); !st) return Fail(st.error().text());
    return {{"ok", true}};
  }

  // Moves the manual clock on by a duration ("180s", "1ms"), running the
  // timers that fall due.
  json Advance(const std::string& args) {
    if (!manual_) return Fail("the node runs on the system clock (start it with -manual-clock)");
    auto d = base::ParseDuration(args);
    if (!d || *d < base::Duration::zero()) return Fail("usage: advance DURATION");
    manual_->Advance(*d);
    return {{"ok", true}, {"now", Time(manual_->WallNow())}};
  }

  // One sync pass; a pass that landed with a failed side write answers ok
  // with its error.
  json Sync() {
    if (!syncer_)
      return Fail("the node has no control plane (its config has no \"control\" section)");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(30));
    syncer::SyncOutcome out = syncer_->SyncOnce(ctx);
    cancel();
    if (out.err && !base::Is(out.err, syncer::ErrSideWrite)) return Fail(out.err.text());
    const syncer::SyncReport& r = out.report;
    return {{"ok", true},
            {"report",
             {{"idle", r.idle},
              {"peers", r.peers},
              {"connected", r.connected},
              {"all_connected", r.all_connected},
              {"skipped", r.skipped},
              {"pending", r.pending},
              {"authority_dark", r.authority_dark}}},
            {"error", out.err ? out.err.text() : ""}};
  }

  // The admission report, as the control API shows it.
  json AdmissionsCmd() {
    if (!syncer_) return Fail("the node has no control plane");
    return {{"ok", true},
            {"admissions", json::parse(admission::EncodeAdmissions(syncer_->Admissions()))}};
  }

  // Installs the owner: {"genesis": {...}, "statements": [...]}.
  json OwnerCmd(const std::string& text) {
    if (!syncer_) return Fail("the node has no control plane");
    json req = json::parse(text, nullptr, false);
    if (!req.is_object() || !req.contains("genesis")) return Fail("owner wants {\"genesis\"}");
    auto genesis = admission::DecodeGenesis(req["genesis"].dump());
    if (!genesis) return Fail(genesis.error().text());
    std::vector<admission::AdmissionStatement> statements;
    for (const auto& st : req.value("statements", json::array())) {
      auto one = admission::DecodeStatement(st.dump());
      if (!one) return Fail(one.error().text());
      statements.push_back(std::move(*one));
    }
    if (auto st = syncer_->InstallOwner(statements, *genesis); !st) return Fail(st.error().text());
    return {{"ok", true}};
  }

  std::shared_ptr<engine::Engine> engine_;
  base::ManualClock* manual_;  // the engine's clock under -manual-clock, else null
  std::shared_ptr<syncer::Syncer> syncer_;
  std::mutex mu_;  // guards listeners_, demands_
  std::map<std::string, int> demands_;
  std::string token_;  // the peer-stamp token; a secret of the node
  std::vector<std::shared_ptr<netio::Listener>> listeners_;
  base::TaskGroup tasks_;
};

int Run(int argc, char** argv) {
  std::string config_path;
  int64_t tcp_cap = 0;
  bool peer_stamp = false;
  bool manual_clock = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-config" || a == "--config") && i + 1 < argc) {
      config_path = argv[++i];
    } else if (a == "-tcp-buffer-cap" && i + 1 < argc) {
      tcp_cap = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "-peer-stamp") {
      peer_stamp = true;
    } else if (a == "-manual-clock") {
      manual_clock = true;
    } else {
      std::fprintf(stderr,
                   "usage: overlay-node -config FILE [-manual-clock] [-tcp-buffer-cap BYTES] "
                   "[-peer-stamp]\n");
      return 2;
    }
  }
  if (config_path.empty()) {
    std::fprintf(stderr, "usage: overlay-node -config FILE\n");
    return 2;
  }
  auto text = base::ReadFileCapped(config_path, 1 << 20);
  if (!text) {
    Say(Fail(fmt::format("read the config: {}", text.error().text())));
    return 1;
  }
  json doc = json::parse(*text, nullptr, false);
  engine::wipe(*text);
  if (!doc.is_object()) {
    Say(Fail("the config is not a JSON object"));
    return 1;
  }
  std::optional<ControlPlane> control;
  if (doc.contains("control")) {
    auto cp = EnrollNode(doc["control"], doc.value("device_id", ""), doc.value("private_key", ""));
    if (!cp) {
      Say(Fail(cp.error().text()));
      return 1;
    }
    doc["overlay_ip"] = cp->membership.self.overlay_ip;
    control = std::move(*cp);
  }
  std::string engine_text = doc.dump();
  if (doc.contains("private_key") && doc["private_key"].is_string())
    engine::wipe(doc["private_key"].get_ref<std::string&>());
  doc.clear();
  auto cfg = engine::ParseConfigJSON(engine_text);
  engine::wipe(engine_text);
  if (!cfg) {
    Say(Fail(cfg.error().text()));
    return 1;
  }
  auto pub = engine::PublicKeyFromPrivate(cfg->PrivateKey);
  if (peer_stamp) cfg->PeerStampToken = engine::NewPeerStampToken();
  std::string token = cfg->PeerStampToken;
  std::unique_ptr<base::ManualClock> manual;
  std::vector<engine::Option> opts{engine::WithTCPBufferCap(tcp_cap)};
  if (manual_clock) {
    manual = std::make_unique<base::ManualClock>();
    opts.push_back(engine::withClock(*manual));
  }
  auto e = engine::New(&*cfg, std::move(opts));
  engine::wipe(cfg->PrivateKey);
  if (!e) {
    Say(Fail(e.error().text()));
    return 1;
  }
  Say({{"ok", true},
       {"event", "ready"},
       {"device_id", (*e)->DeviceID()},
       {"overlay_ip", (*e)->OverlayIP().String()},
       {"listen_port", (*e)->ListenPort()},
       {"public_key", pub ? *pub : ""}});

  Node node(*e, manual.get());
  node.SetPeerStampToken(token);
  if (control) node.StartSyncer(std::move(*control));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (line == "quit") break;
    Say(node.Handle(line));
  }
  Say(node.Quit());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::BoundAllocatorArenas();
  return Run(argc, argv);
}
