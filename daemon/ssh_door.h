// The ssh door: port 22 of this device opened to the other devices of the
// network over the overlay. It is open in one of three ways: fixed by the
// command line (22 among the ingress ports), kept open until closed and
// remembered in "ssh-door.json", or for a window of 1 to 86400 seconds that
// closes itself on its deadline and never survives a restart.
//
// The daemon owns one SSHDoor and hands it what it reaches through hooks:
// the running engine's doors, the running syncer's ingress ports and sync
// pass, and the command loop. Every change adds one to a generation, so a
// timer armed for an older window finds its generation gone and does
// nothing.
//
// Threads: set runs on the command loop; the window's timer starts a task
// of the door's own (the clock's timer thread is shared) that closes the
// door and hands the publication back to the command loop. status and
// ingressPortsNow run on any thread.
//
// Lock: mu_ guards the state fields only; engine, syncer and file calls
// are made outside it, and timers are stopped outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "control/command_api.h"
#include "control/records.h"
#include "logsink/sink.h"

namespace dovand {

inline constexpr int kSSHDoorPort = 22;
// The limit of the publication after a window's deadline, queueing included.
inline constexpr base::Duration kSSHDoorPublishBudget = base::seconds(30);
// The kept-open door's file in the data directory and its content.
inline constexpr std::string_view kSSHDoorFile = "ssh-door.json";
inline constexpr std::string_view kSSHDoorKeptOpen = "{\"always\":true}\n";
inline constexpr mode_t kSSHDoorFileMode = 0600;

// How "by" reads in the status.
inline constexpr std::string_view kSSHDoorByFlag = "flag";
inline constexpr std::string_view kSSHDoorByAlways = "always";
inline constexpr std::string_view kSSHDoorByWindow = "window";

// The running engine's overlay doors, as the ssh door uses them.
class OverlayDoors {
 public:
  virtual ~OverlayDoors() = default;
  virtual base::Status OpenDoor(int port) = 0;
  virtual base::Status CloseDoor(int port) = 0;
};

struct SSHDoorConfig {
  std::filesystem::path data_dir;  // empty: nothing is remembered
  std::vector<int> ingress_ports;  // the option's, with the keeper port
  base::Clock* clock = nullptr;    // SystemClock() when null
  logsink::LogFunc log;
  // The running engine's doors; null while no engine runs.
  std::function<std::shared_ptr<OverlayDoors>()> doors;
  // The running syncer's SetIngressPorts; false when no syncer runs.
  std::function<bool(std::vector<int>)> set_ingress_ports;
  // A sync pass, so the device document and the peers learn at once.
  std::function<void(const base::Context&)> reconcile;
  // Runs work on the command loop and waits for it.
  std::function<base::Status(const base::Context&,
                             std::function<base::Status(const base::Context&)>)>
      submit;
};

class SSHDoor : public std::enable_shared_from_this<SSHDoor> {
 public:
  explicit SSHDoor(SSHDoorConfig cfg);
  ~SSHDoor();
  SSHDoor(const SSHDoor&) = delete;
  SSHDoor& operator=(const SSHDoor&) = delete;

  // True when 22 is among the ingress ports: nothing below changes it.
  bool byFlag() const { return by_flag_; }

  control::SSHDoorPayload sshDoorStatus() const;
  // Opens (kept open with always, else for seconds) or closes the door;
  // answers the status afterwards. On the command loop.
  base::Result<control::SSHDoorPayload> setSSHDoor(const base::Context& ctx, bool open, int seconds,
                                                   bool always);
  // The ingress ports to publish now: 22 added while the door is open.
  std::vector<int> ingressPortsNow() const;

  // At start: a remembered kept-open door is kept open again.
  void restoreSSHDoor();
  // At overlay bring-up: the new engine opens the door when it should be.
  void applySSHDoor(const std::shared_ptr<OverlayDoors>& doors);
  // At the daemon's Close: the window's timer stops and its task ends.
  void stopSSHDoorTimer();

 private:
  base::Result<control::SSHDoorPayload> keepSSHDoorOpen(const base::Context& ctx);
  void closeSSHDoor();
  void closeSSHDoorOnDeadline(uint64_t gen);
  base::Status rememberSSHDoor(bool always);
  void publishSSHDoor(const base::Context& ctx);
  bool sshDoorAlwaysOn() const;
  // The window's end while it lies in the future, else zero.
  base::WallTime sshDoorWindow() const;
  // Takes the timer out under mu_; the caller stops it outside.
  std::shared_ptr<base::Timer> takeTimerLocked();

  const SSHDoorConfig cfg_;
  base::Clock& clock_;
  const bool by_flag_;

  mutable std::mutex mu_;  // guards the fields below
  base::WallTime until_{};
  std::shared_ptr<base::Timer> timer_;
  bool always_ = false;
  uint64_t gen_ = 0;
  bool stopped_ = false;  // the process is ending: no new deadline task

  base::TaskGroup deadlines_;  // the deadline closes, joined by stopSSHDoorTimer
};

// The engine's doors as OverlayDoors.
template <class E>
class EngineDoors final : public OverlayDoors {
 public:
  explicit EngineDoors(std::shared_ptr<E> e) : e_(std::move(e)) {}
  base::Status OpenDoor(int port) override { return e_->OpenDoor(port); }
  base::Status CloseDoor(int port) override { return e_->CloseDoor(port); }

 private:
  std::shared_ptr<E> e_;
};

}  // namespace dovand
