// A peer's state outside the data path: creation, start and stop, key
// material, configuration, and the keypair slots' rotation.
#include "wireguard/peer.h"

#include "wireguard/device.h"
#include "wireguard/key.h"

namespace wireguard {
namespace {
std::string ShortName(const Key& k) {
  std::string b64 = Base64Key(k);
  return fmt::format("peer({}…{})", b64.substr(0, 4), b64.substr(39, 4));
}
}  // namespace

Peer::Peer(Device* device, const Key& public_key)
    : device_(device),
      public_key_(public_key),
      name_(ShortName(public_key)),
      cookies_(device->timings().cookie_refresh_time) {}

// The device stops a peer before it lets it go, and a peer may outlive its
// device (a caller kept it): the destructor touches nothing of the device.
// The timers stop as they are destroyed.
Peer::~Peer() = default;

void Peer::Init() {
  handshake_.remote_static = public_key_;
  cookies_.Init(public_key_);
  InitTimers();
  StopTimers();  // nothing fires until Start
}

void Peer::Start() {
  if (running_.exchange(true)) return;
  {
    std::lock_guard lk(handshake_mu_);
    // A fresh start may handshake at once.
    handshake_.sent_any = false;
  }
  handshake_attempts_.store(0);
  StartTimers();
}

void Peer::Stop() {
  if (!running_.exchange(false)) return;
  // Neither the interface's reader nor a receive thread waits for room any
  // longer.
  outbound_.WakeWaiters();
  inbound_.WakeWaiters();
  StopTimers();
  ZeroKeyMaterial();
  DropStagedPackets();
}

void Peer::ZeroKeyMaterial() {
  Keypairs old;
  {
    std::lock_guard lk(keypairs_mu_);
    old = std::move(keypairs_);
    keypairs_ = {};
  }
  for (auto* kp : {&old.previous, &old.current, &old.next}) {
    if (*kp) device_->DeleteIndex((*kp)->local_index);
  }
  std::lock_guard lk(handshake_mu_);
  device_->DeleteIndex(handshake_.local_index);
  handshake_.Clear();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard lk(handshake_mu_);
    device_->DeleteIndex(handshake_.local_index);
    handshake_.Clear();
    // As if the last initiation went out long enough ago that the next one
    // may go at once.
    handshake_.last_sent_initiation =
        device_->clock().Now() - device_->timings().rekey_timeout - std::chrono::seconds(1);
    handshake_.sent_any = true;
  }
  std::lock_guard lk(keypairs_mu_);
  if (keypairs_.current) keypairs_.current->send_nonce.store(kRejectAfterMessages);
  if (keypairs_.next) keypairs_.next->send_nonce.store(kRejectAfterMessages);
}

void Peer::SetPresharedKey(const Key& psk) {
  std::lock_guard lk(handshake_mu_);
  handshake_.preshared_key = psk;
}

Key Peer::PresharedKey() {
  std::lock_guard lk(handshake_mu_);
  return handshake_.preshared_key;
}

void Peer::SetEndpoint(const Endpoint& ep) {
  std::lock_guard lk(endpoint_mu_);
  endpoint_ = ep;
}

std::optional<Endpoint> Peer::GetEndpoint() {
  std::lock_guard lk(endpoint_mu_);
  return endpoint_;
}

void Peer::SetPersistentKeepalive(uint16_t seconds) {
  persistent_keepalive_interval_.store(seconds);
}

bool Peer::BeginSymmetricSession(const SessionKeys& keys) {
  auto kp = std::make_shared<Keypair>(keys, device_->clock().Now(), device_->CryptoSlots());
  if (!device_->indices_.SwapIndexForKeypair(keys.local_index, kp)) return false;
  std::vector<uint32_t> retired;
  {
    std::lock_guard lk(keypairs_mu_);
    if (keys.initiator) {
      // The initiator may send at once: the new keypair becomes current.
      if (keypairs_.next) {
        if (keypairs_.previous) retired.push_back(keypairs_.previous->local_index);
        keypairs_.previous = std::move(keypairs_.next);
        keypairs_.next = nullptr;
        if (keypairs_.current) retired.push_back(keypairs_.current->local_index);
      } else {
        if (keypairs_.previous) retired.push_back(keypairs_.previous->local_index);
        keypairs_.previous = std::move(keypairs_.current);
      }
      keypairs_.current = kp;
    } else {
      // The responder waits for the initiator's first message under the new
      // keys before sending with them.
      if (keypairs_.next) retired.push_back(keypairs_.next->local_index);
      keypairs_.next = kp;
    }
  }
  for (uint32_t i : retired) device_->DeleteIndex(i);
  return true;
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  uint32_t retired = 0;
  {
    std::lock_guard lk(keypairs_mu_);
    if (keypairs_.next != kp) return false;
    if (keypairs_.previous) retired = keypairs_.previous->local_index;
    keypairs_.previous = std::move(keypairs_.current);
    keypairs_.current = std::move(keypairs_.next);
    keypairs_.next = nullptr;
  }
  device_->DeleteIndex(retired);
  return true;
}

}  // namespace wireguard
