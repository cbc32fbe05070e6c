// The daemon record: New, Start, Close and the small reads other parts use.
#include "daemon/daemon.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "control/engine_reads.h"
#include "daemon/commander.h"
#include "daemon/saved_networks.h"
#include "daemon/ssh_door.h"
#include "drain/drain.h"
#include "engine/engine.h"
#include "keystore/keystore.h"
#include "syncer/syncer.h"
#include "upstream/lane.h"

namespace dovand {

// Builds the daemon, brings it up in a fixed order and takes it down again. New completes the
// options and makes the peer-stamp token; Start takes the socket lock, adopts the saved network,
// opens the doors and then launches the supervising task and the watchers. Close cancels the
// shared context, waits for the supervising task, drains the doors and joins the rest. In between,
// small readers copy state under mu_ for other threads. The control server reaches the daemon
// through callbacks that hold weak pointers.
base::Status SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  // The kernel may fill less than was asked for, so the loop goes on from where it stopped. A
  // signal that interrupts the call is retried, not reported.
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("read the secure random source: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Result<std::string> NewPeerStampToken(const RandomSource& random) {
  std::vector<uint8_t> bytes(kPeerStampBytes);
  // An injected source replaces the system one when it is set. The token is the hex form of the
  // bytes, two characters for each.
  if (auto st = (random ? random : RandomSource(SystemRandom))(bytes); !st)
    return base::Fail(base::Wrap(st.error(), "dovand: make the peer-stamp token"));
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

base::Result<std::shared_ptr<Daemon>> Daemon::New(Options opts, Seams seams) {
  auto completed = WithDefaults(std::move(opts));
  if (!completed) return base::Fail(completed.error());
  // The steps that can fail run before construction, because the constructor has no way to return
  // an error.
  auto token = NewPeerStampToken(seams.random);
  if (!token) return base::Fail(token.error());
  auto d = std::shared_ptr<Daemon>(new Daemon(std::move(*completed), seams, std::move(*token)));
  // By now a shared_ptr owns the daemon. Inside the constructor weak_from_this would still be
  // empty.
  d->makeSSHDoor();
  return d;
}

Daemon::Daemon(Options opts, Seams seams, std::string peer_stamp)
    : opts_(std::move(opts)),
      log_(opts_.Logger),
      peer_stamp_(std::move(peer_stamp)),
      clock_(seams.clock ? *seams.clock : base::SystemClock()),
      born_at_(clock_.WallNow()) {
  if (opts_.QueuePort != 0) {
    // The log function is captured by value, so the lane can log without reaching into the daemon.
    queue_ = upstream::Lane::New(static_cast<int>(opts_.QueuePort), opts_.QueuePrefixes,
                                 [log = log_](std::string line) { log(line); });
  }
  // Two separate signals: ctx_ asks the daemon's work to stop, and stopped_ is what closeOnce
  // waits on before it joins the supervising task. The command queue is built after ctx_ because
  // it watches it.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  std::tie(stopped_, mark_stopped_) = base::WithCancel(base::Context::Background());
  commands_ = std::make_unique<CommandQueue>(ctx_, clock_);
  if (!opts_.LinkAddr.empty()) makeLinkWatches();
}

// Close does its work once, so an earlier explicit Close makes this a no-op. An error has nobody
// to go to here and is dropped.
Daemon::~Daemon() { (void)Close(); }

std::string Daemon::DeviceID() const {
  std::lock_guard lock(mu_);
  return device_id_;
}

std::string Daemon::currentState() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Daemon::setState(std::string_view state) {
  std::lock_guard lock(mu_);
  state_ = std::string(state);
}

bool Daemon::overlayDown() const {
  std::lock_guard lock(mu_);
  return syncer_ == nullptr;
}

// The membership is loaded between two short holds of mu_, not under it. Without a membership the
// role becomes empty, and the chain-dial door then refuses.
void Daemon::publishRole() {
  std::shared_ptr<membership::SharedMembership> member;
  {
    std::lock_guard lock(mu_);
    member = member_;
  }
  std::string role = member ? member->Load()->self.role : std::string();
  std::lock_guard lock(mu_);
  role_ = std::move(role);
}

std::string Daemon::role() const {
  std::lock_guard lock(mu_);
  return role_;
}

std::string Daemon::selfLabelName() const {
  std::lock_guard lock(mu_);
  return network_name_.empty() ? opts_.DeviceName : network_name_;
}

std::shared_ptr<control::Engine> Daemon::currentEngine() const {
  std::shared_ptr<engine::Engine> eng;
  {
    std::lock_guard lock(mu_);
    eng = eng_;
  }
  if (!eng) return nullptr;
  // The wrapper shares ownership, so a caller can go on using this engine after the daemon has
  // dropped or replaced its own pointer.
  return std::make_shared<control::EngineOf<engine::Engine>>(std::move(eng));
}

std::vector<syncer::PeerTier> Daemon::currentTiers() const {
  std::shared_ptr<syncer::Syncer> s;
  {
    std::lock_guard lock(mu_);
    // The pointer is copied so that PeerTiers runs without mu_ held, and the syncer stays alive
    // for the call.
    s = syncer_;
  }
  if (!s) return {};
  return s->PeerTiers();
}

std::string Daemon::activeSlotID() const {
  std::lock_guard lock(mu_);
  return active_slot_id_;
}

std::string Daemon::slotDataDir() const {
  std::string slot = activeSlotID();
  // Without an active slot there is no directory, and callers get an empty string. Data directory
  // /data and slot a1 give /data/networks/a1.
  if (slot.empty()) return "";
  return (std::filesystem::path(opts_.DataDir) / "networks" / slot).string();
}

base::Status Daemon::adoptSlot(std::string_view slot_id) {
  const std::filesystem::path dir = SlotDir(opts_.DataDir, slot_id);
  if (auto st = base::MkdirAll(dir, kDataDirMode); !st)
    return base::Fail(base::Wrapf(st.error(), "dovand: create {}: {}", dir.string(), st.error()));
  auto id = DeviceIDIn(dir);
  if (!id) return base::Fail(id.error());
  auto ks = keystore::Open(dir / kKeysDirName);
  // The directory and the device id, whose failures return early, are dealt with first. The three
  // fields then change under one lock, so a failed adoption leaves the previous slot intact and a
  // reader never sees one slot's id with another's device.
  std::lock_guard lock(mu_);
  active_slot_id_ = std::string(slot_id);
  device_id_ = std::move(*id);
  ks_ = std::move(ks);
  return base::Ok();
}

base::Status Daemon::startWatcher(std::string name, std::function<void()> fn) {
  return watchers_.Go(std::move(name), std::move(fn));
}

base::Status Daemon::Start() {
  if (auto st = base::MkdirAll(opts_.DataDir, kDataDirMode); !st)
    return base::Fail(base::Wrap(st.error(), "dovand: create the data directory"));

  ssh_door_->restoreSSHDoor();

  // The socket lock first: a second daemon on this directory stops here,
  // before it could migrate or adopt anything.
  auto lock = control::TakeSocketLock(opts_.SocketPath);
  if (!lock) return base::Fail(lock.error());

  // The saved networks: migrate an old single-network layout, then adopt
  // the active one.
  auto active = MigrateLegacyLayout(opts_.DataDir, log_);
  if (!active) return base::Fail(active.error());
  // With no saved network the state is left alone, and the control server still starts, so a
  // network can be joined later.
  if (!active->empty()) {
    if (auto st = adoptSlot(*active); !st) return st;
    setState(kStateStarting);
  }

  bool front_door_failed = false;
  if (opts_.FrontDoorPort != 0) {
    // A port in use does not stop the daemon. The failure is noted, and a watcher started further
    // down retries the bind.
    if (auto st = bindFrontDoor(); !st) {
      logf(fmt::format("front door: {}; running without it until the port frees", st.error()));
      front_door_failed = true;
    }
  }

  if (auto st = serveControl(std::move(*lock)); !st) return st;

  // The supervising task: resume, then polls and commands.
  if (auto st = supervisor_.Go("supervise", [this] { supervise(); }); !st) return st;
  // Set after the task has really started. Close reads it, so that it does not wait for a
  // supervising task that never ran.
  supervising_ = true;

  // Watchers, each joined by Close: the queue lane's health probe, the
  // front door's retry and the network-path watch.
  if (queue_) {
    // The probe gets its own copies of the lane and the context, and ends when the context is
    // cancelled.
    auto lane = queue_;
    auto ctx = ctx_;
    if (auto st = startWatcher("queue-probe", [lane, ctx] { lane->Probe(ctx); }); !st) return st;
  }
  if (front_door_failed) {
    if (auto st = startWatcher("front-door-retry", [this] { retryFrontDoor(); }); !st) return st;
  }
  if (opts_.PathWatch > base::Duration::zero()) {
    if (auto st = startWatcher("path-watch", [this] { watchPath(opts_.PathWatch, path_read_); });
        !st)
      return st;
  }
  return base::Ok();
}

base::Status Daemon::serveControl(control::SocketLock lock) {
  control::Config cfg;
  // Callbacks that need the daemon lock this pointer on each call. When the daemon is gone they
  // answer an empty or default value, or an error where the signature allows one.
  auto self = weak_from_this();
  cfg.SocketPath = opts_.SocketPath;
  cfg.Build = opts_.Build;
  cfg.Engine = [self]() -> std::shared_ptr<control::Engine> {
    auto d = self.lock();
    return d ? d->currentEngine() : nullptr;
  };
  cfg.Tiers = [self] {
    auto d = self.lock();
    return d ? d->currentTiers() : std::vector<syncer::PeerTier>{};
  };
  cfg.Commands = NewCommander(self);
  cfg.State = [self] {
    auto d = self.lock();
    return d ? d->currentState() : std::string();
  };
  cfg.SSHDoor = [self] {
    auto d = self.lock();
    return d ? d->sshDoorStatus() : control::SSHDoorPayload{.Open = false, .Port = kSSHDoorPort};
  };
  cfg.FrontDoor = [self] {
    auto d = self.lock();
    return d ? d->frontDoorAddr() : std::string();
  };
  cfg.ListenPort = [self] {
    auto d = self.lock();
    return d ? d->listenPortInfo() : control::ListenPortInfo{};
  };
  cfg.SavedNetworks = [self] {
    auto d = self.lock();
    return d ? d->savedNetworks() : std::vector<control::SavedNetwork>{};
  };
  cfg.FrontDoorPeers = [self] {
    auto d = self.lock();
    return d ? d->frontDoorPeers() : std::vector<frontdoor::Peer>{};
  };
  // The token is fixed at construction, so the callback carries a copy and needs neither the
  // daemon nor its lock.
  cfg.PeerStamp = [token = peer_stamp_] { return token; };
  cfg.Dial = [self](const base::Context& ctx, const std::string& host,
                    int port) -> base::Result<std::shared_ptr<netio::Conn>> {
    auto d = self.lock();
    if (!d) return base::Failf("dovan is not running on this device");
    return d->dialPeer(ctx, host, port);
  };
  cfg.Info = [self] {
    auto d = self.lock();
    return d ? d->netInfo() : control::NetInfo{};
  };
  cfg.Admissions = [self] {
    auto d = self.lock();
    return d ? d->admissions() : control::RawJSON{"{}"};
  };
  cfg.AdmissionOwner = [self](const control::AdmissionOwnerRequest& req) -> base::Status {
    auto d = self.lock();
    if (!d) return base::Failf("the daemon is gone");
    return d->admissionOwner(req);
  };
  cfg.AdmissionStatement = [self](const control::RawJSON& statement) -> base::Status {
    auto d = self.lock();
    if (!d) return base::Failf("the daemon is gone");
    return d->admissionStatement(statement);
  };
  // clock_ is a reference, so this is the address of the injected clock or the system one. An
  // injected clock must outlive the server.
  cfg.Clock = &clock_;
  auto server = control::ServeConfig(std::move(cfg), std::move(lock));
  if (!server) return base::Fail(server.error());
  control_ = *server;
  return base::Ok();
}

control::ListenPortInfo Daemon::listenPortInfo() const {
  // The four values are copied under one lock, so the reported source and fallback reason belong
  // to the same moment.
  std::lock_guard lock(mu_);
  return control::ListenPortInfo{.Home = listen_port_.Home,
                                 .Source = listen_port_.Source,
                                 .FallbackSince = listen_port_.Since,
                                 .FallbackReason = listen_port_.Reason};
}

std::vector<control::SavedNetwork> Daemon::savedNetworks() const {
  return SavedNetworks(opts_.DataDir, log_);
}

base::Status Daemon::Close() {
  // Concurrent callers block until the first has finished, and every caller gets the same stored
  // result.
  std::call_once(close_once_, [this] { close_err_ = base::ErrorOf(closeOnce()); });
  if (close_err_) return base::Fail(close_err_);
  return base::Ok();
}

base::Status Daemon::closeOnce() {
  // Cancelling comes first: it wakes the command queue's wait, makes new submissions answer
  // ErrStopping and cancels a command that is running. The waits below depend on it.
  cancel_();
  // Every command and sync in flight has returned once the supervising
  // task has ended; only then are the doors drained.
  if (supervising_) {
    stopped_.Wait();
    supervisor_.Wait();
  }
  // One deadline is shared by all doors, so several slow ones do not add up their waits.
  auto [deadline, release] = drain::Deadline(clock_);
  ssh_door_->stopSSHDoorTimer();
  // The extra doors (the control server, the local front door) stop
  // accepting together with the overlay's doors, then all drain
  // concurrently until the deadline.
  drain::Doors doors;
  if (control_) doors.push_back(control_);
  std::shared_ptr<frontdoor::Server> front;
  {
    std::lock_guard lock(front_door_mu_);
    // The server is moved out under the lock, so other threads find no front door from here on,
    // and the drain runs without holding front_door_mu_.
    front = std::move(front_door_);
    front_door_.reset();
  }
  if (front) doors.push_back(front);
  // Each door keeps its drain's result, which its Close gives back.
  stopOverlayWith(deadline, std::move(doors));
  base::Error err;
  if (control_) err = base::ErrorOf(control_->Close());
  // Both errors are joined, so a failure in the control server does not hide one in the front
  // door.
  if (front) err = base::Join({err, base::ErrorOf(front->Close())});
  // Some watchers run on this object, so they must be joined before it can be destroyed.
  watchers_.Wait();
  routes_.Wait();
  closeLinkWatches();
  closeStatusMirror();
  release();
  if (err) return base::Fail(err);
  return base::Ok();
}

}  // namespace dovand
