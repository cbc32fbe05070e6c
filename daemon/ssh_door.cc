// The ssh door's states and their moves: window, kept open, closed, fixed
// by the command line; the remembered file; the deadline close.
#include "daemon/ssh_door.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "daemon/daemon.h"
#include "engine/engine.h"
#include "syncer/syncer.h"

namespace dovand {
namespace {

bool Has(const std::vector<int>& ports, int port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace

// cfg has been moved from by the time the other members are set, so they read cfg_, which must
// stay declared before them. by_flag_ is settled here from the configured ports.
SSHDoor::SSHDoor(SSHDoorConfig cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.clock ? *cfg_.clock : base::SystemClock()),
      by_flag_(Has(cfg_.ingress_ports, kSSHDoorPort)) {}

SSHDoor::~SSHDoor() { stopSSHDoorTimer(); }

bool SSHDoor::sshDoorAlwaysOn() const {
  std::lock_guard lock(mu_);
  return always_;
}

// Compares with the clock instead of trusting the timer, so a window reads as closed from its
// deadline on, even if the closing task has not run yet. The zero time means no window.
base::WallTime SSHDoor::sshDoorWindow() const {
  std::lock_guard lock(mu_);
  if (until_ == base::WallTime{} || clock_.WallNow() >= until_) return {};
  return until_;
}

// The order is the precedence: command line, kept open, window, closed. The helpers take mu_
// themselves, so call this without holding it.
control::SSHDoorPayload SSHDoor::sshDoorStatus() const {
  if (by_flag_) return {.Open = true, .Port = kSSHDoorPort, .By = std::string(kSSHDoorByFlag)};
  if (sshDoorAlwaysOn())
    return {
        .Open = true, .Port = kSSHDoorPort, .By = std::string(kSSHDoorByAlways), .Always = true};
  if (base::WallTime until = sshDoorWindow(); until != base::WallTime{})
    return {.Open = true,
            .Port = kSSHDoorPort,
            .Until = base::FormatRFC3339(until),
            .By = std::string(kSSHDoorByWindow)};
  return {.Open = false, .Port = kSSHDoorPort};
}

std::vector<int> SSHDoor::ingressPortsNow() const {
  std::vector<int> ports = cfg_.ingress_ports;
  // With by_flag_ set, the configured ports already contain the door's port, and adding it would
  // list it twice.
  if (!by_flag_ && (sshDoorAlwaysOn() || sshDoorWindow() != base::WallTime{}))
    ports.push_back(kSSHDoorPort);
  return ports;
}

// The caller holds mu_ and calls Stop on the result after letting go. The timer's callback takes
// mu_ as well, so a Stop that waited for it under the lock would deadlock.
std::shared_ptr<base::Timer> SSHDoor::takeTimerLocked() {
  auto t = std::move(timer_);
  timer_.reset();
  return t;
}

// A door fixed by the command line is reported and left alone. Closing ignores seconds and always,
// and the range of seconds is checked just for a new window.
base::Result<control::SSHDoorPayload> SSHDoor::setSSHDoor(const base::Context& ctx, bool open,
                                                          int seconds, bool always) {
  if (by_flag_) return sshDoorStatus();
  if (open && always) return keepSSHDoorOpen(ctx);
  if (!open) {
    closeSSHDoor();
    if (auto st = rememberSSHDoor(false); !st)
      cfg_.log(fmt::format("dovand: forget the kept-open ssh door: {}", st.error()));
    publishSSHDoor(ctx);
    return sshDoorStatus();
  }
  // A window request does not shorten a door that is kept open.
  if (sshDoorAlwaysOn()) return sshDoorStatus();
  if (seconds < 1 || seconds > control::kSSHDoorMaxSeconds)
    return base::Failf("dovand: an ssh door window is 1 to {} seconds, not {}",
                       control::kSSHDoorMaxSeconds, seconds);

  const base::WallTime until = clock_.WallNow() + base::seconds(seconds);
  std::shared_ptr<base::Timer> old;
  {
    std::lock_guard lock(mu_);
    // The new generation outdates any deadline still on its way from an earlier window. Opening
    // for 60 seconds and then for 10 leaves just the second deadline in force.
    const uint64_t gen = ++gen_;
    until_ = until;
    old = takeTimerLocked();
    if (!stopped_) {
      timer_ = clock_.AfterFunc(base::seconds(seconds), [weak = weak_from_this(), gen] {
        auto door = weak.lock();
        if (!door) return;
        // Checking stopped_ and starting the task under one lock means stopSSHDoorTimer either
        // prevents the task or finds it in deadlines_ and waits for it.
        std::lock_guard lk(door->mu_);
        if (door->stopped_) return;
        // The task gets a plain pointer because the destructor waits for deadlines_. A shared one
        // could make the task the last owner, and the destructor would then wait for the task it
        // runs on.
        SSHDoor* raw = door.get();
        // The close waits on the command loop: not on the clock's thread.
        (void)door->deadlines_.Go("ssh-door-close",
                                  [raw, gen] { raw->closeSSHDoorOnDeadline(gen); });
      });
    }
  }
  if (old) old->Stop();
  // Without doors the window is still recorded, and applySSHDoor opens the port when it is given
  // an overlay.
  if (auto doors = cfg_.doors ? cfg_.doors() : nullptr) {
    if (auto st = doors->OpenDoor(kSSHDoorPort); !st) {
      closeSSHDoor();
      return base::Fail(base::Wrap(st.error(), "dovand: open the ssh door"));
    }
    // OpenDoor may outlast the window: with 1 second asked and 2 spent opening, the deadline's
    // CloseDoor may have come first, so the port is closed again here.
    if (clock_.WallNow() >= until) (void)doors->CloseDoor(kSSHDoorPort);
  }
  cfg_.log(fmt::format("dovand: the ssh door is open until {}", base::FormatRFC3339(until)));
  publishSSHDoor(ctx);
  return sshDoorStatus();
}

// The file is written before any state changes, so a failed write leaves the door as it was. If
// opening fails afterwards, both the state and the file are taken back.
base::Result<control::SSHDoorPayload> SSHDoor::keepSSHDoorOpen(const base::Context& ctx) {
  if (auto st = rememberSSHDoor(true); !st)
    return base::Fail(base::Wrap(st.error(), "dovand: remember the kept-open ssh door"));
  std::shared_ptr<base::Timer> old;
  {
    std::lock_guard lock(mu_);
    ++gen_;
    until_ = {};
    old = takeTimerLocked();
    always_ = true;
  }
  if (old) old->Stop();
  if (auto doors = cfg_.doors ? cfg_.doors() : nullptr) {
    if (auto st = doors->OpenDoor(kSSHDoorPort); !st) {
      closeSSHDoor();
      (void)rememberSSHDoor(false);
      return base::Fail(base::Wrap(st.error(), "dovand: open the ssh door"));
    }
  }
  cfg_.log("dovand: the ssh door is kept open until closed");
  publishSSHDoor(ctx);
  return sshDoorStatus();
}

// Clears the state under mu_ and calls the timer and the doors after releasing it. The remembered
// file and the published ports are not touched here.
void SSHDoor::closeSSHDoor() {
  std::shared_ptr<base::Timer> old;
  {
    std::lock_guard lock(mu_);
    ++gen_;
    always_ = false;
    until_ = {};
    old = takeTimerLocked();
  }
  if (old) old->Stop();
  if (auto doors = cfg_.doors ? cfg_.doors() : nullptr) {
    if (auto st = doors->CloseDoor(kSSHDoorPort); !st)
      cfg_.log(fmt::format("dovand: close the ssh door: {}", st.error()));
  }
}

void SSHDoor::closeSSHDoorOnDeadline(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    // Opening, keeping open or closing the door since this timer was set has raised gen_. A
    // deadline of generation 4 arriving when gen_ is 5 does nothing.
    if (gen != gen_) return;
    ++gen_;
    until_ = {};
    timer_.reset();  // it is the one firing: nothing to stop
  }
  if (auto doors = cfg_.doors ? cfg_.doors() : nullptr) {
    if (auto st = doors->CloseDoor(kSSHDoorPort); !st)
      cfg_.log(fmt::format("dovand: close the ssh door: {}", st.error()));
  }
  cfg_.log("dovand: the ssh door closed on its deadline");
  // The port list is updated right here, without waiting for the command loop. The submitted work
  // then computes the list afresh, so it follows whatever the door's state is by then, and
  // reconciles.
  if (cfg_.set_ingress_ports) (void)cfg_.set_ingress_ports(ingressPortsNow());
  if (!cfg_.submit) return;
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kSSHDoorPublishBudget);
  (void)cfg_.submit(limited, [weak = weak_from_this()](const base::Context& ctx) -> base::Status {
    if (auto door = weak.lock()) door->publishSSHDoor(ctx);
    return base::Ok();
  });
  cancel();
}

void SSHDoor::publishSSHDoor(const base::Context& ctx) {
  // set_ingress_ports returns false when there is no daemon or syncer to take the list, and then
  // there is nothing to reconcile.
  if (!cfg_.set_ingress_ports || !cfg_.set_ingress_ports(ingressPortsNow())) return;
  if (cfg_.reconcile) cfg_.reconcile(ctx);
}

// Records just the kept-open state; windows are not written and so do not survive a restart.
// Removing a file that is not there is no error, so closing twice works. An empty data_dir turns
// remembering off.
base::Status SSHDoor::rememberSSHDoor(bool always) {
  if (cfg_.data_dir.empty()) return base::Ok();
  const auto path = cfg_.data_dir / kSSHDoorFile;
  if (always) return base::WriteFileAtomic(path, kSSHDoorKeptOpen, kSSHDoorFileMode);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return base::Fail(base::PathError("remove", path, ec.value()));
  return base::Ok();
}

// Sets the state without opening a port, which is left to applySSHDoor. An unreadable or malformed
// file is logged and the door is not marked kept open.
void SSHDoor::restoreSSHDoor() {
  if (cfg_.data_dir.empty() || by_flag_) return;
  const auto path = cfg_.data_dir / kSSHDoorFile;
  auto text = base::ReadFileCapped(path, 4096);
  if (!text) {
    if (!base::Is(text.error(), base::ErrNotExist))
      cfg_.log(fmt::format("dovand: read the ssh door state: {}", text.error()));
    return;
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  // Failed parsing gives a value that is not an object, so it lands here too. {"always": 1} is
  // refused, while {} passes and reads as false below.
  if (!j.is_object() || (j.contains("always") && !j["always"].is_boolean())) {
    cfg_.log(fmt::format("dovand: read the ssh door state: {}: not the door's state: {}",
                         path.string(), base::Quote(base::TrimSpace(*text))));
    return;
  }
  if (!j.value("always", false)) return;
  {
    std::lock_guard lock(mu_);
    always_ = true;
  }
  cfg_.log("dovand: the ssh door is kept open (remembered)");
}

// Carries the current state over to a new overlay. The state is copied under mu_ and OpenDoor runs
// without it; the last line covers a window that ended meanwhile.
void SSHDoor::applySSHDoor(const std::shared_ptr<OverlayDoors>& doors) {
  if (!doors || by_flag_) return;
  bool always = false;
  base::WallTime until{};
  {
    std::lock_guard lock(mu_);
    always = always_;
    until = until_;
  }
  if (!always && until == base::WallTime{}) return;
  if (auto st = doors->OpenDoor(kSSHDoorPort); !st)
    cfg_.log(fmt::format("dovand: reopen the ssh door on the new overlay: {}", st.error()));
  if (!always && clock_.WallNow() >= until) (void)doors->CloseDoor(kSSHDoorPort);
}

void SSHDoor::stopSSHDoorTimer() {
  std::shared_ptr<base::Timer> t;
  {
    std::lock_guard lock(mu_);
    // Setting stopped_ first keeps a callback already under way from starting a task. The wait
    // comes after mu_ is released, because closeSSHDoorOnDeadline needs that lock to finish.
    stopped_ = true;
    t = takeTimerLocked();
  }
  if (t) t->Stop();
  deadlines_.Wait();
}

// ---- the daemon's ssh door ----

void Daemon::makeSSHDoor() {
  // The daemon owns the door, so strong references in these callbacks would form a cycle and
  // neither would be freed. The daemon must already be held by a shared_ptr, or self stays empty.
  auto self = weak_from_this();
  SSHDoorConfig cfg;
  cfg.data_dir = opts_.DataDir;
  cfg.ingress_ports = WithKeeperPort(opts_);
  cfg.clock = &clock_;
  cfg.log = log_;
  // The engine is looked up on each call, so the door follows a replaced one. The daemon's mu_
  // covers just the pointer copy, not the door calls.
  cfg.doors = [self]() -> std::shared_ptr<OverlayDoors> {
    auto d = self.lock();
    if (!d) return nullptr;
    std::shared_ptr<engine::Engine> eng;
    {
      std::lock_guard lock(d->mu_);
      eng = d->eng_;
    }
    if (!eng) return nullptr;
    return std::make_shared<EngineDoors<engine::Engine>>(std::move(eng));
  };
  cfg.set_ingress_ports = [self](std::vector<int> ports) {
    auto d = self.lock();
    if (!d) return false;
    std::shared_ptr<syncer::Syncer> s;
    {
      std::lock_guard lock(d->mu_);
      s = d->syncer_;
    }
    if (!s) return false;
    s->SetIngressPorts(std::move(ports));
    return true;
  };
  cfg.reconcile = [self](const base::Context& ctx) {
    if (auto d = self.lock()) d->reconcileNow(ctx);
  };
  cfg.submit = [self](const base::Context& ctx, Work work) -> base::Status {
    auto d = self.lock();
    if (!d) return base::Fail(ErrStopping);
    return d->submit(ctx, std::move(work));
  };
  ssh_door_ = std::make_shared<SSHDoor>(std::move(cfg));
}

// This and the two forwarders below need makeSSHDoor to have run, since ssh_door_ is set there.
control::SSHDoorPayload Daemon::sshDoorStatus() const { return ssh_door_->sshDoorStatus(); }

base::Result<control::SSHDoorPayload> Daemon::setSSHDoor(const base::Context& ctx, bool open,
                                                         int seconds, bool always) {
  return ssh_door_->setSSHDoor(ctx, open, seconds, always);
}

std::vector<int> Daemon::ingressPortsNow() const { return ssh_door_->ingressPortsNow(); }

}  // namespace dovand
