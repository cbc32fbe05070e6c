// Engine construction (New, step by step), the options, the engine as a
// drain door, Close, and the small reads and settings of the engine.
#include "engine/engine.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "engine/device.h"
#include "engine/device_text.h"
#include "engine/doors/demand.h"
#include "engine/doors/listeners.h"
#include "engine/doors/live_proxies_and_doors.h"
#include "engine/doors/stamp.h"
#include "engine/keys.h"
#include "engine/secret_string.h"
#include "logsink/sink.h"
#include "netstack/interface.h"
#include "netstack/stack.h"
#include "netstack/tuning.h"
#include "upstream/lane.h"

namespace engine {

// Each option is a closure that New runs over one Options value, so the captured handle is copied
// in at that moment, and when the same option is given twice the later one wins.
Option WithKeystore(std::shared_ptr<Keystore> keystore) {
  return [ks = std::move(keystore)](Options& o) { o.keystore = ks; };
}
Option WithLANDialer(std::shared_ptr<LANDialer> lan) {
  return [lan = std::move(lan)](Options& o) { o.lan = lan; };
}
Option WithTCPBufferCap(int64_t cap) {
  return [cap](Options& o) { o.tcpBufferCap = cap; };
}
Option WithQueueLane(std::shared_ptr<upstream::Lane> lane) {
  return [lane = std::move(lane)](Options& o) { o.queue = lane; };
}
// Only the address is kept. New passes it on to the engine, whose Close still sleeps on it, so the
// clock must outlive the engine.
Option withClock(base::Clock& clock) {
  return [c = &clock](Options& o) { o.clock = c; };
}
Option withDeviceMaker(DeviceMaker make) {
  return [make = std::move(make)](Options& o) { o.makeDevice = make; };
}
Option withParts(std::shared_ptr<EngineParts> parts) {
  return [parts = std::move(parts)](Options& o) { o.parts = parts; };
}

// Hex gives two characters for each random byte, so 16 bytes would become 32 characters.
std::string NewPeerStampToken() { return base::HexEncode(base::RandomBytes(kPeerStampTokenBytes)); }

namespace {

// 0 passes here because BackendPort uses it for no backend port; planIngress then leaves it out.
// IngressPorts has its own stricter check in New, where 0 is refused.
bool isTCPPort(int p) { return p >= 0 && p <= 65535; }

base::Error prefixed(const base::Error& cause) { return base::Wrap(cause, "engine"); }

// The private key's 32 raw bytes, in a wiping buffer; the errors name only
// what is wrong with it.
base::Result<SecretString> rawPrivateKey(std::string_view base64) {
  auto raw = base::Base64Decode(base64);
  if (!raw) return base::Fail(base::Wrapf(raw.error(), "not valid base64: {}", raw.error()));
  SecretString out(*raw);
  // The length is read before the wipe, so the check and its message do not depend on what the
  // wipe leaves in raw. A key text of "AAAA" decodes to 3 bytes and is refused here.
  const size_t n = raw->size();
  wipe(*raw);
  if (n != kKeyLen) return base::Failf("decodes to {} bytes, want {}", n, kKeyLen);
  return out;
}

// The ports New opens on the overlay address: the backend port, then the
// ingress ports, each once, 0 left out.
IngressPlan planIngress(const Config& cfg) {
  IngressPlan plan;
  plan.token = cfg.PeerStampToken;
  std::set<int> seen;
  auto add = [&](int port, bool backend) {
    // insert reports false in second for a port already seen, so the first use of a port decides
    // its role. The last field of the plan entry is true only for the backend port, and only when
    // a token is configured.
    if (port == 0 || !seen.insert(port).second) return;
    plan.doors.push_back({port, backend, backend && !cfg.PeerStampToken.empty()});
  };
  // The backend port goes first so that it keeps its role when the ingress list repeats it:
  // backend 8080 with ingress 443, 8080, 443 gives 8080 as the backend door and one plain door on
  // 443.
  add(cfg.BackendPort, true);
  for (int p : cfg.IngressPorts) add(p, false);
  return plan;
}

}  // namespace

// Up to step 11 a failure simply returns, as nothing has been opened yet. Once the interface
// exists, each failure must undo what came before it: drop_interface until the device is made,
// abandon afterwards, with cut_started ahead of abandon once proxies may be running.
base::Result<std::shared_ptr<Engine>> New(const Config* cfg_in, std::vector<Option> opts) {
  // 1-2: the configuration and this device's overlay address.
  if (cfg_in == nullptr) return base::Failf("engine: config is nil");
  const Config& cfg = *cfg_in;
  if (cfg.OverlayIP.empty()) return base::Failf("engine: overlay_ip is required");
  auto self_ip = base::IPAddr::Parse(cfg.OverlayIP);
  if (!self_ip) {
    return base::Fail(base::Wrapf(self_ip.error(), "engine: overlay_ip {}: {}",
                                  base::Quote(cfg.OverlayIP), self_ip.error()));
  }
  if (!self_ip->Is4())
    return base::Failf("engine: overlay_ip {}: not an IPv4 address", base::Quote(cfg.OverlayIP));

  // 3: the options, in order.
  Options o;
  for (const Option& opt : opts) {
    // Calling an empty std::function throws, so an empty option is skipped.
    if (opt) opt(o);
  }
  base::Clock& clock = o.clock ? *o.clock : base::SystemClock();

  // 4: the private key.
  SecretString private_key(cfg.PrivateKey);
  // A key in the configuration wins; the keystore is asked only when there is none.
  if (private_key.empty()) {
    if (!o.keystore) {
      return base::Failf(
          "engine: private_key is required: the config carries none and no keystore was given");
    }
    auto got = o.keystore->PrivateKey(cfg.DeviceID);
    if (!got) return base::Fail(base::Wrapf(got.error(), "engine: keystore: {}", got.error()));
    if (got->key.empty()) return base::Failf("engine: keystore returned an empty private key");
    private_key = SecretString(got->key);
    // SecretString has taken its own copy by now, so the keystore's plain copy is wiped rather
    // than left in freed memory.
    wipe(got->key);
  }

  // 5-10: peers, STUN servers, announced endpoint, ports, queue lane.
  auto entries = checkPeers(cfg.Peers, cfg.DeviceID, *self_ip);
  if (!entries) return base::Fail(prefixed(entries.error()));
  if (auto st = ValidateSTUNServers(cfg.STUNServers); !st) return base::Fail(prefixed(st.error()));
  if (!cfg.AnnounceEndpoint.empty()) {
    if (auto ap = base::AddrPort::Parse(cfg.AnnounceEndpoint); !ap) {
      return base::Fail(base::Wrapf(ap.error(), "engine: announce_endpoint {}: {}",
                                    base::Quote(cfg.AnnounceEndpoint), ap.error()));
    }
  }
  if (!isTCPPort(cfg.BackendPort))
    return base::Failf("engine: backend_port {} is not a TCP port", cfg.BackendPort);
  for (int p : cfg.IngressPorts) {
    if (p < 1 || p > 65535) return base::Failf("engine: ingress_ports {} is not a TCP port", p);
  }
  if (auto st = checkQueueLane(cfg, o.queue.get()); !st) return base::Fail(prefixed(st.error()));

  // 11: the device text. It holds the private key: a wiping buffer.
  SecretString text;
  {
    // The raw key lives only in this block, while text is declared outside it because the device
    // reads it in step 20.
    auto raw_key = rawPrivateKey(private_key.View());
    if (!raw_key)
      return base::Fail(base::Wrapf(raw_key.error(), "engine: private_key: {}", raw_key.error()));
    // 0 is accepted, which is why the port really bound is read back from the device in step 22
    // instead of being taken from the configuration.
    if (cfg.ListenPort < 0 || cfg.ListenPort > 65535) {
      return base::Failf("engine: listen_port {} is not a UDP port", cfg.ListenPort);
    }
    std::string peer_blocks;
    for (const PeerEntry& pe : *entries) peer_blocks += peerAddBlock(pe);
    writeDeviceText(text, raw_key->View(), cfg.ListenPort, peer_blocks);
  }

  // From here on a failed return destroys an Engine. Its destructor runs Close unless finished_ is
  // set, and Close uses device_, which does not exist before step 19, so every failure path below
  // sets finished_ first.
  std::shared_ptr<Engine> e(new Engine());
  e->clock_ = &clock;
  e->deviceID_ = cfg.DeviceID;
  e->overlayIP_ = *self_ip;
  e->overlayText_ = cfg.OverlayIP;
  e->tcpBufferCap_ = o.tcpBufferCap;
  e->privateKey_ = std::move(private_key);
  e->lan_ = o.lan;
  e->queue_ = o.queue;
  e->parts_ = o.parts ? o.parts : liveParts();
  e->demand_ = std::make_shared<DemandHook>();
  e->rawDials_ = std::make_shared<LiveByAddr>();

  // 12: the overlay interface, with the one address and no DNS.
  netstack::InterfaceConfig icfg;
  icfg.Address = *self_ip;
  icfg.MTU = kOverlayMTU;
  auto iface = netstack::Interface::Create(netstack::Stack::Get(), icfg);
  if (!iface) {
    e->finished_ = true;
    return base::Fail(
        base::Wrapf(iface.error(), "engine: create the overlay interface: {}", iface.error()));
  }
  e->net_ = *iface;
  // For failures while there is no device yet: abandon would call through an empty device_.
  auto drop_interface = [&] {
    (void)e->net_->Close();
    e->finished_ = true;
  };

  // 13-14: the stack behind the interface, and its TCP tuning.
  if (!e->net_->stack()) {
    drop_interface();
    return base::Failf("engine: the overlay interface holds no TCP/IP stack");
  }
  if (auto st = netstack::tuneOverlayTCP(*e->net_->stack(), e->tcpBufferCap_); !st) {
    drop_interface();
    return base::Fail(st.error());
  }

  // 15: the device logger.
  logsink::DeviceLogger dl = logsink::LogSinkDeviceLogger(cfg.DeviceID);
  e->logger_.error = dl.error;
  e->logger_.verbose = dl.verbose;

  // 16-17: the datagram stack, and the candidate lists on its prober.
  e->binds_ = bindstack::buildBindStack(clock);
  // No lock is taken, since nothing else holds the engine at this point.
  if (auto st = e->registerCandidatesLocked({}, *entries); !st) {
    drop_interface();
    return base::Fail(prefixed(st.error()));
  }

  // 18: the STUN client, sending through the demultiplexer from the
  // WireGuard port; the demultiplexer hands it the answers.
  e->stun_ = stun::NewClient(
      [demux = e->binds_.demux](std::span<const uint8_t> payload, const base::AddrPort& to) {
        return demux->SendDatagram(payload, to.String());
      });
  // The handler keeps a bare pointer to the client, so stun_ must stay alive for as long as the
  // demultiplexer can still deliver an answer.
  e->binds_.demux->SetSTUNHandler(
      [client = e->stun_.get()](std::span<const uint8_t> message, const base::AddrPort&) {
        client->Deliver(message);
      });

  // 19: the device.
  DeviceMaker make = o.makeDevice ? o.makeDevice : realDevice(clock);
  auto dev = make(overlayTun(e->net_), e->binds_.demux, e->logger_);
  if (!dev) {
    drop_interface();
    return base::Fail(
        base::Wrapf(dev.error(), "engine: create the WireGuard device: {}", dev.error()));
  }
  // From this line on the device has to be closed on failure, so the error paths switch from
  // drop_interface to abandon.
  e->device_ = std::move(*dev);

  // 20-22: configure, bring up, read the bound port back.
  if (auto st = e->device_->IpcSet(text.View()); !st) {
    e->abandon();
    return base::Fail(base::Wrapf(st.error(), "engine: configure device: {}", st.error()));
  }
  if (auto st = e->device_->Up(); !st) {
    e->abandon();
    return base::Fail(base::Wrapf(st.error(), "engine: bring device up: {}", st.error()));
  }
  auto state = e->device_->IpcGet();
  if (!state) {
    e->abandon();
    return base::Fail(base::Wrapf(state.error(), "engine: read device state: {}", state.error()));
  }
  // The port is parsed before the state text is wiped, and its result is checked only after the
  // wipe, so the text is cleared on failure too.
  auto port = readListenPort(*state);
  wipe(*state);
  if (!port) {
    e->abandon();
    return base::Fail(prefixed(port.error()));
  }

  // 23: the loopback proxies of every checked peer.
  PartsEnv env;
  env.net = e->net_;
  env.logError = e->logger_.error;
  env.lan = e->lan_;
  {
    // The guards read the peers through the engine, which stops every
    // listener they guard before it goes.
    auto g = std::make_shared<GuardSet>();
    for (const auto& id : cfg.DeniedPeers) {
      if (!id.empty()) g->denied.insert(id);
    }
    for (const auto& id : cfg.FencedPeers) {
      if (!id.empty()) g->fenced.insert(id);
    }
    // A bare pointer on purpose: the engine owns the guard set, so a shared_ptr to the engine
    // inside it would form a cycle and the destructor would never run.
    Engine* self = e.get();
    g->peerOf = [self](std::string_view remote) { return self->CallerAt(remote); };
    g->noticed = [self](const base::IPAddr& a) { self->noticed(a); };
    g->lan = e->lan_;
    g->log = e->logger_.error;
    e->guards_ = g;
  }
  // This hook holds the DemandHook itself, not the engine, so it needs no live engine to fire.
  env.notice = [hook = e->demand_](const std::string& id) { hook->fire(id); };
  env.overlayIP = *self_ip;
  env.queue = e->queue_;
  env.guard = [g = e->guards_](std::shared_ptr<netio::Listener> l) {
    return g->guard(std::move(l));
  };
  env.guardService = [g = e->guards_](std::shared_ptr<netio::Listener> l) {
    return g->guardService(std::move(l));
  };
  env.deviceAt = [self = e.get()](const base::IPAddr& a) { return self->DeviceAt(a); };
  env.clock = &clock;
  e->parts_->Attach(env);
  std::vector<std::shared_ptr<LoopbackProxy>> started;
  // The proxies started so far are recorded only in this list and in the local entries. peers_ is
  // still unset and abandon closes only the device, so a failure has to cut them from here.
  auto cut_started = [&] {
    (void)e->parts_->CutProxies(started);
    started.clear();
  };
  for (PeerEntry& pe : *entries) {
    if (pe.config.BackendPort != 0) {
      auto p = e->parts_->StartBackendProxy(pe, 0);
      if (!p) {
        cut_started();
        e->abandon();
        return base::Fail(base::Wrapf(p.error(), "engine: start proxies: {}", p.error()));
      }
      // A null proxy without an error is allowed and is not recorded. Otherwise the one assignment
      // stores it both in the peer entry, where takeDoors finds it later, and in the list used for
      // undoing.
      if (*p) started.push_back(pe.proxy = *p);
    }
    for (int peer_port : ingressProxyPorts(pe.config)) {
      auto p = e->parts_->StartIngressProxy(pe, peer_port, 0);
      if (!p) {
        cut_started();
        e->abandon();
        return base::Fail(base::Wrapf(p.error(), "engine: start proxies: {}", p.error()));
      }
      if (*p) started.push_back(pe.ingress[peer_port] = *p);
    }
  }

  // 24-26: the refused peers, the STUN servers, the record.
  for (const auto& id : cfg.DeniedPeers) {
    if (!id.empty()) e->denied_.insert(id);
  }
  for (const auto& id : cfg.FencedPeers) {
    if (!id.empty()) e->fenced_.insert(id);
  }
  e->stunServers_ = cfg.STUNServers.empty() ? defaultSTUNServers() : cfg.STUNServers;
  e->announceEndpoint_ = cfg.AnnounceEndpoint;
  // This moves the entries out, proxies included, so nothing below may use them again.
  e->peers_ = std::make_shared<const std::vector<PeerEntry>>(std::move(*entries));
  e->listenPort_.store(*port);

  // 27: the ingress doors on the overlay address.
  auto doors = e->parts_->OpenIngress(planIngress(cfg));
  if (!doors) {
    cut_started();
    e->abandon();
    return base::Fail(prefixed(doors.error()));
  }
  e->ingress_ = std::move(*doors);
  return e;
}

// Gives up an engine that New never handed out: no drain and no closing sleep, only the device.
// device_ must be set.
void Engine::abandon() {
  device_->Close();
  finished_ = true;
}

Engine::~Engine() {
  // finished_ is true after a full Close, and also after a failed New, where Close could meet a
  // missing device.
  if (!finished_) (void)Close();
}

// Lists the peer proxies, the ingress doors and the doors opened by port, and marks the engine
// closed. It removes nothing, so StopAccepting and Drain can both call it and each get the full
// list. The two locks are taken one after the other, never nested.
drain::Doors Engine::takeDoors() {
  drain::Doors doors;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock as the peers are read, so no holder of mu_ sees the flag without the
    // list being settled, or the reverse.
    closed_ = true;
    if (peers_) {
      for (const PeerEntry& pe : *peers_) {
        if (pe.proxy) doors.push_back(pe.proxy);
        for (const auto& [port, p] : pe.ingress) doors.push_back(p);
      }
    }
  }
  for (const auto& d : ingress_) doors.push_back(d);
  std::lock_guard lk(doors_mu_);
  for (const auto& [port, d] : doors_) doors.push_back(d);
  return doors;
}

void Engine::StopAccepting() {
  for (const auto& d : takeDoors()) {
    if (d) d->StopAccepting();
  }
}

base::Status Engine::Drain(const base::Context& ctx) { return drain::Stop(ctx, takeDoors()); }

base::Status Engine::Close() {
  // A second or concurrent caller waits for the first to finish and gets the same status; the
  // teardown runs once.
  std::call_once(close_once_, [this] { close_result_ = closeOnce(); });
  return close_result_;
}

base::Status Engine::closeOnce() {
  std::vector<base::Error> errs;
  // (1) the engine as one door, within the drain window.
  {
    auto [ctx, cancel] = drain::Deadline(*clock_);
    // A handle on this engine that owns nothing: the engine outlives the stop.
    std::shared_ptr<drain::Door> self(std::shared_ptr<drain::Door>(), this);
    // A failed drain is noted, not returned, so the steps below still run. The handle owns nothing
    // because Close may come from the destructor, when no owning pointer to this engine can be
    // made any more.
    if (auto st = drain::Stop(ctx, {self}); !st) errs.push_back(st.error());
    cancel();
  }
  // (2) the doors opened by port.
  std::map<int, std::shared_ptr<IngressDoor>> doors;
  {
    // The map is emptied and the flag set in one locked step, and the doors are closed after the
    // lock is released, so a slow Close does not hold up other users of doors_mu_.
    std::lock_guard lk(doors_mu_);
    doors.swap(doors_);
    doorsClosed_ = true;
  }
  for (auto& [port, d] : doors) {
    if (auto st = d->Close(); !st) errs.push_back(st.error());
  }
  // (3)-(5): let the last packets of what drained leave before the device,
  // its sockets and the interface go.
  base::Error joined = base::Join(std::move(errs));
  (void)base::Sleep(base::Context::Background(), kCloseDrain, *clock_);
  // A discovery lookup still in the system resolver ends within the
  // resolver's own time-out; what follows it sends through the device.
  lookups_->Wait();
  device_->Close();
  finished_ = true;
  // An error here reports trouble on the way; the device is closed all the same, and calling Close
  // again only returns this status.
  if (joined) return base::Fail(prefixed(joined));
  return base::Ok();
}

base::Result<std::string> Engine::SharedSecret(std::string_view peer_public_key) const {
  // The namespace is spelled out because the plain name would find this member function instead of
  // the free one.
  return engine::SharedSecret(privateKey_.View(), peer_public_key);
}

void Engine::SetRelayDialer(bindstack::RelayDialer dialer) {
  binds_.relay->SetDialer(std::move(dialer));
}

Discovery::Found Engine::DiscoverEndpoints(const base::Context& ctx) {
  Discovery d;
  d.client = stun_.get();
  d.servers = stunServers_;
  d.announceEndpoint = announceEndpoint_;
  d.mapped = [this] { return MappedEndpoint(); };
  d.clock = clock_;
  // A lookup may go on after this call returns, still using the client and clock passed above as
  // bare pointers. Running it in lookups_ lets closeOnce wait for it before the device goes.
  d.tasks = lookups_;
  return d.DiscoverEndpoints(ctx);
}

base::Status Engine::SetMappedEndpoint(std::string_view endpoint) {
  // Empty text clears the mapping. Other text is checked before the lock is taken, so a bad
  // endpoint returns an error and leaves the previous one in place.
  if (!endpoint.empty()) {
    if (auto ap = base::AddrPort::Parse(endpoint); !ap) {
      return base::Fail(base::Wrapf(ap.error(),
                                    "engine: mapped endpoint {} is not a literal ip:port: {}",
                                    base::Quote(endpoint), ap.error()));
    }
  }
  std::lock_guard lk(mapped_mu_);
  mapped_ = std::string(endpoint);
  return base::Ok();
}

std::string Engine::MappedEndpoint() const {
  std::lock_guard lk(mapped_mu_);
  // The copy is made while the lock is held, so a caller never reads text that SetMappedEndpoint
  // is replacing.
  return mapped_;
}

base::Result<netstack::NetstackStats> Engine::NetstackStats() const {
  if (!net_ || !net_->stack())
    return base::Failf("engine: the overlay interface holds no TCP/IP stack");
  return netstack::CollectNetstackStats(*net_->stack());
}

}  // namespace engine
