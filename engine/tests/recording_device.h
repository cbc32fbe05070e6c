// A recording double of the engine's device: every set text in order, the
// keys whose sessions were expired or that were asked for a handshake, and
// failures on demand. Scripted, it answers the get operation with a text the
// test writes and opens nothing; forwarding, it drives a real
// wireguard::Device (sockets, threads) and only records and injects
// failures.
#pragma once

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "engine/device.h"
#include "wireguard/device.h"

namespace engine::testing {

struct DeviceScript {
  std::mutex mu;                              // guards every field
  std::vector<std::string> sets;              // every set text, in order
  std::vector<std::string> expired;           // hex keys whose sessions were expired
  std::vector<std::string> initiated;         // hex keys asked for a handshake
  std::string state = "listen_port=51820\n";  // the scripted get answer
  int failSet = -1;                           // index of the set call that fails
  bool failUp = false;
  bool failGet = false;
  bool made = false;
  bool closed = false;

  std::vector<std::string> Sets() {
    std::lock_guard lk(mu);
    return sets;
  }
  std::vector<std::string> Expired() {
    std::lock_guard lk(mu);
    return expired;
  }
  std::vector<std::string> Initiated() {
    std::lock_guard lk(mu);
    return initiated;
  }
  void SetState(std::string s) {
    std::lock_guard lk(mu);
    state = std::move(s);
  }
  bool Closed() {
    std::lock_guard lk(mu);
    return closed;
  }
};

class RecordingDevice final : public WgDevice {
 public:
  RecordingDevice(std::shared_ptr<DeviceScript> script, std::shared_ptr<wireguard::Tun> tun,
                  std::shared_ptr<wireguard::Device> real)
      : script_(std::move(script)), tun_(std::move(tun)), real_(std::move(real)) {}
  ~RecordingDevice() override { Close(); }

  base::Status IpcSet(std::string_view text) override {
    {
      std::lock_guard lk(script_->mu);
      int n = static_cast<int>(script_->sets.size());
      script_->sets.emplace_back(text);
      if (n == script_->failSet) return base::Failf("boom");
    }
    return real_ ? real_->IpcSet(text) : base::Ok();
  }
  base::Result<std::string> IpcGet() override {
    {
      std::lock_guard lk(script_->mu);
      if (script_->failGet) return base::Failf("boom");
      if (!real_) return script_->state;
    }
    return real_->IpcGet();
  }
  base::Status Up() override {
    {
      std::lock_guard lk(script_->mu);
      if (script_->failUp) return base::Failf("boom");
    }
    return real_ ? real_->Up() : base::Ok();
  }
  base::Status BindUpdate() override { return real_ ? real_->BindUpdate() : base::Ok(); }
  bool ExpireSession(const wireguard::Key& k) override {
    std::string hex =
        base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    std::lock_guard lk(script_->mu);
    script_->expired.push_back(hex);
    if (real_) return real_->ExpireCurrentKeypairs(k);
    return script_->state.find("public_key=" + hex) != std::string::npos;
  }
  bool InitiateHandshake(const wireguard::Key& k) override {
    std::string hex =
        base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    std::lock_guard lk(script_->mu);
    script_->initiated.push_back(hex);
    if (real_) return real_->InitiateHandshake(k);
    return script_->state.find("public_key=" + hex) != std::string::npos;
  }
  void Close() override {
    {
      std::lock_guard lk(script_->mu);
      if (script_->closed) return;
      script_->closed = true;
    }
    if (real_) {
      real_->Close();
    } else {
      (void)tun_->Close();  // as the real device does
    }
  }

 private:
  std::shared_ptr<DeviceScript> script_;
  std::shared_ptr<wireguard::Tun> tun_;
  std::shared_ptr<wireguard::Device> real_;
};

// A maker of recording devices; forward drives a real device.
inline DeviceMaker RecordingMaker(std::shared_ptr<DeviceScript> script, bool forward = false) {
  return
      [script, forward](std::shared_ptr<wireguard::Tun> tun, std::shared_ptr<wireguard::Bind> bind,
                        wireguard::Logger logger) -> base::Result<std::unique_ptr<WgDevice>> {
        std::shared_ptr<wireguard::Device> real;
        if (forward) real = wireguard::Device::Create(tun, bind, logger);
        {
          std::lock_guard lk(script->mu);
          script->made = true;
        }
        return std::unique_ptr<WgDevice>(std::make_unique<RecordingDevice>(script, tun, real));
      };
}

// Threads of this process now, as /proc lists them.
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// A joined thread may still be listed for a moment: the kernel wakes the
// joiner as the thread lets go of its memory, and drops it from
// /proc/self/task a little later (longer on a loaded machine). So a count
// is awaited, never read once.

// The count once it is back to want (or below), waiting at most limit;
// what it reads then otherwise.
inline int ThreadCountBackTo(int want, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int n = ThreadCount();
  while (n > want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ThreadCount();
  }
  return n;
}

// The count at rest after joins: the fewest listed over a short settling
// time, so a thread that was joined just before is not counted.
inline int SettledThreadCount(std::chrono::milliseconds settle = std::chrono::milliseconds(100)) {
  const auto until = std::chrono::steady_clock::now() + settle;
  int n = ThreadCount();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = std::min(n, ThreadCount());
  }
  return n;
}

}  // namespace engine::testing
