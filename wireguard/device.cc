// The device's life: creation and its threads, Up and Down, the bind's
// opening and closing (port moves and transport updates), the peer set, and
// Close.
#include "wireguard/device.h"

#include <cerrno>

#include "base/sync.h"
#include "wireguard/key.h"

namespace wireguard {

int IpcErrno(const base::Error& err) {
  if (const IpcError* e = base::As<IpcError>(err)) return e->code;
  return EIO;
}

// The threads start only after the constructor has finished, so none can see a half-built device.
// The device is returned still down: the bind stays closed until Up.
std::shared_ptr<Device> Device::Create(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind,
                                       Logger logger, DeviceOptions opts) {
  std::shared_ptr<Device> d(new Device(std::move(tun), std::move(bind), std::move(logger), opts));
  d->Start();
  return d;
}

namespace {
// A positive request is taken uncapped: 12 gives 12. Otherwise the hardware count is clamped: 16
// gives 4, and the 0 the standard library may report for an unknown count gives 1.
int Workers(int asked) {
  if (asked > 0) return asked;
  int hw = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(hw, 1, 4);
}
}  // namespace

// Members are initialised in the order device.h declares them, not in this list's order: mtu_
// needs tun_, pool_ needs mtu_ and crypto_queue_ needs crypto_workers_, so moving a declaration
// can make one read an unset value.
Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger,
               DeviceOptions opts)
    : clock_(opts.clock ? opts.clock : &base::SystemClock()),
      timings_(opts.timings),
      logger_(std::move(logger)),
      tun_(std::move(tun)),
      bind_(std::move(bind)),
      mtu_(tun_->MTU()),
      crypto_workers_(Workers(opts.crypto_workers)),
      cookie_checker_(opts.timings.cookie_refresh_time),
      pool_(kElementPoolSize, ElementBufferSize(mtu_)),
      crypto_queue_(kCryptoQueueSize, crypto_workers_) {}

void Device::Start() {
  for (int i = 0; i < crypto_workers_; ++i) {
    crypto_threads_.emplace_back([this, i] {
      base::NameThisThread(fmt::format("wg-crypto-{}", i));
      CryptoLoop(i);
    });
  }
  handshake_thread_ = std::thread([this] {
    base::NameThisThread("wg-handshake");
    HandshakeLoop();
  });
  tun_thread_ = std::thread([this] {
    base::NameThisThread("wg-tun-read");
    TunReadLoop();
  });
}

Device::~Device() { Close(); }

// Stops the sources first: bind and peers, then the Tun reader, the handshake thread and the
// crypto workers; only then are the peers dropped and the identity cleared. ipc_mu_ must be
// released before RemoveAllPeers, which locks it again.
void Device::Close() {
  {
    std::lock_guard lk(ipc_mu_);
    // Set under ipc_mu_, where UpLocked tests it, so no Up can follow the DownLocked below. The
    // destructor's call after an explicit Close ends here.
    if (closed_.exchange(true)) return;
    (void)DownLocked();
  }
  (void)tun_->Close();
  if (tun_thread_.joinable()) tun_thread_.join();
  {
    std::lock_guard lk(handshake_mu_);
    handshake_closed_ = true;
    handshake_queue_.clear();
  }
  handshake_cv_.notify_all();
  if (handshake_thread_.joinable()) handshake_thread_.join();
  // The workers finish what is queued (the stopped peers drop it), then end.
  crypto_queue_.Close();
  for (auto& t : crypto_threads_) t.join();
  crypto_threads_.clear();
  RemoveAllPeers();
  std::unique_lock lk(peers_mu_);
  identity_.Clear();
}

bool Device::IsUp() const {
  std::lock_guard lk(ipc_mu_);
  return up_;
}

bool Device::IsClosed() const { return closed_.load(); }

base::Status Device::Up() {
  std::vector<std::shared_ptr<Peer>> kick;
  base::Status st;
  {
    std::lock_guard lk(ipc_mu_);
    st = UpLocked(kick);
  }
  for (auto& p : kick) p->SendKeepalive();  // no lock held across the bind
  return st;
}

base::Status Device::Down() {
  std::lock_guard lk(ipc_mu_);
  return DownLocked();
}

base::Status Device::UpLocked(std::vector<std::shared_ptr<Peer>>& kick) {
  if (closed_) return base::Fail(base::WithPayload("device is closed", IpcError{EIO}));
  if (up_) return base::Ok();
  // The bind comes first: if it cannot open, up_ is still false, no peer has been started and kick
  // is untouched, so Up can simply be tried again.
  if (auto st = OpenBindLocked(configured_port_); !st) return st;
  up_ = true;
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock plk(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) {
    p->Start();
    if (p->PersistentKeepalive() > 0) kick.push_back(p);
  }
  return base::Ok();
}

base::Status Device::DownLocked() {
  if (!up_) return base::Ok();
  up_ = false;
  // The receive threads are joined in here, before the peers are stopped, so none of them feeds a
  // peer that is stopping.
  CloseBindLocked();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock plk(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) p->Stop();
  return base::Ok();
}

base::Status Device::OpenBindLocked(uint16_t port) {
  auto opened = bind_->Open(port);
  if (!opened) {
    // The configuration protocol reports every failure to bind the port
    // as the port being in use.
    return base::Fail(
        base::WithPayload(fmt::format("open the bind on port {}: {}", port, opened.error().text()),
                          IpcError{EADDRINUSE}, opened.error()));
  }
  bind_open_ = true;
  listen_port_.store(opened->port);
  if (fwmark_ != 0) {
    if (auto st = bind_->SetMark(fwmark_); !st)
      LogError(fmt::format("set the bind's mark: {}", st.error()));
  }
  receiving_.store(true);
  int n = 0;
  for (auto& fn : opened->receivers) {
    receive_threads_.emplace_back([this, fn = std::move(fn), n] {
      base::NameThisThread(fmt::format("wg-recv-{}", n));
      ReceiveLoop(fn, n);
    });
    ++n;
  }
  return base::Ok();
}

void Device::CloseBindLocked() {
  if (!bind_open_) return;
  // A receive thread waiting for room would hold up the join for as long
  // as a peer's deliveries are stuck.
  receiving_.store(false);
  {
    std::shared_lock plk(peers_mu_);
    for (auto& [k, p] : peers_) p->inbound_.WakeWaiters();
  }
  if (auto st = bind_->Close(); !st) LogError(fmt::format("close the bind: {}", st.error()));
  // This join runs with ipc_mu_ held, so a receive thread that took ipc_mu_ would deadlock here.
  // It also relies on the bind's Close making the receive functions return.
  for (auto& t : receive_threads_) t.join();
  receive_threads_.clear();
  bind_open_ = false;
}

base::Status Device::SetListenPortLocked(uint16_t port) {
  configured_port_ = port;
  if (!up_) return base::Ok();
  // bind_open_ is tested because a failed open leaves the device up without a bind while
  // listen_port_ keeps its old value; asking for the same port again then retries the open.
  if (bind_open_ && port != 0 && port == listen_port_.load()) return base::Ok();
  CloseBindLocked();
  return OpenBindLocked(port);
}

base::Status Device::BindUpdate() {
  std::lock_guard lk(ipc_mu_);
  if (closed_) return base::Fail(base::WithPayload("device is closed", IpcError{EIO}));
  if (!up_) return base::Ok();
  // The live port wins over the configured one: with 0 configured and 40000 in use, the bind is
  // reopened on 40000, the port the peers already know.
  uint16_t port = bind_open_ ? listen_port_.load() : configured_port_;
  CloseBindLocked();
  return OpenBindLocked(port);
}

void Device::SetPrivateKeyLocked(const std::optional<Key>& key) {
  std::vector<std::shared_ptr<Peer>> peers, own;
  {
    std::unique_lock lk(peers_mu_);
    // Setting the key already in place returns early, so live sessions are not expired for
    // nothing.
    if (key && identity_.has_key && crypto::ConstantTimeEqual(*key, identity_.private_key)) return;
    if (!key && !identity_.has_key) return;
    if (key) {
      identity_.Set(*key);
    } else {
      identity_.Clear();
    }
    cookie_checker_.Init(identity_.public_key);
    for (auto& [k, p] : peers_) {
      // A peer holding this device's own key cannot be talked to.
      if (identity_.has_key && k == identity_.public_key) {
        own.push_back(p);
      } else {
        peers.push_back(p);
      }
    }
  }
  for (auto& p : own) RemovePeerLocked(p);
  // A local copy lets the loop below precompute without holding peers_mu_; it contains the private
  // key, hence the Clear at the end.
  StaticIdentity id;
  {
    std::shared_lock lk(peers_mu_);
    id = identity_;
  }
  for (auto& p : peers) {
    {
      // The precomputed handshake values depend on the private key, so they are redone before the
      // old sessions expire; a handshake that follows then uses the new identity.
      std::lock_guard hlk(p->handshake_mu_);
      p->handshake_.Precompute(id);
    }
    p->ExpireCurrentKeypairs();
  }
  id.Clear();
}

std::shared_ptr<Peer> Device::NewPeerLocked(const Key& public_key) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock lk(peers_mu_);
    // Lookup and insertion share one exclusive lock, so a key never gets two peers, and a new peer
    // becomes visible in the map only once it is initialised and precomputed. An existing peer is
    // returned as it is.
    if (auto it = peers_.find(public_key); it != peers_.end()) return it->second;
    peer = std::make_shared<Peer>(this, public_key);
    peer->Init();
    {
      std::lock_guard hlk(peer->handshake_mu_);
      peer->handshake_.Precompute(identity_);
    }
    peers_.emplace(public_key, peer);
  }
  if (up_) peer->Start();
  return peer;
}

// The pointer comparison spares a newer peer that has taken the same key. Callers pass a
// shared_ptr of their own: a reference to the map's element would dangle after the erase.
void Device::RemovePeerLocked(const std::shared_ptr<Peer>& peer) {
  {
    std::unique_lock lk(peers_mu_);
    auto it = peers_.find(peer->public_key());
    if (it == peers_.end() || it->second != peer) return;
    peers_.erase(it);
  }
  allowed_ips_.RemoveByValue(peer);
  peer->Stop();
}

void Device::RemovePeer(const Key& public_key) {
  std::lock_guard lk(ipc_mu_);
  if (auto p = PeerByKey(public_key)) RemovePeerLocked(p);
}

void Device::RemoveAllPeers() {
  std::lock_guard lk(ipc_mu_);
  RemoveAllPeersLocked();
}

void Device::RemoveAllPeersLocked() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    // Working from a copy is required: RemovePeerLocked erases from peers_ and locks peers_mu_
    // exclusively.
    std::shared_lock plk(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) RemovePeerLocked(p);
}

size_t Device::PeerCount() {
  std::shared_lock lk(peers_mu_);
  return peers_.size();
}

std::shared_ptr<Peer> Device::PeerByKey(const Key& k) {
  std::shared_lock lk(peers_mu_);
  auto it = peers_.find(k);
  return it == peers_.end() ? nullptr : it->second;
}

std::shared_ptr<Peer> Device::LookupPeer(const Key& public_key) { return PeerByKey(public_key); }

bool Device::ExpireCurrentKeypairs(const Key& public_key) {
  auto p = PeerByKey(public_key);
  if (!p) return false;
  p->ExpireCurrentKeypairs();
  return true;
}

bool Device::InitiateHandshake(const Key& public_key) {
  auto p = PeerByKey(public_key);
  if (!p) return false;
  p->InitiateHandshake();
  return true;
}

void Device::LogError(std::string_view msg) const {
  if (logger_.error) logger_.error(msg);
}

void Device::LogVerbose(std::string_view msg) const {
  if (logger_.verbose) logger_.verbose(msg);
}

}  // namespace wireguard
