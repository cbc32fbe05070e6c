// One configured peer: its keys, endpoint, handshake and keypairs, its
// timers, its counters, the packets staged while it has no session, and its
// two in-order queues.
//
// Owned by the Device (shared with packets in flight and timer callbacks,
// which hold weak references). Locks, each a leaf except as noted:
//   handshake_mu_  guards handshake_ (taken after the device's peers_mu_
//                  when both are held, never before it)
//   keypairs_mu_   guards keypairs_
//   endpoint_mu_   guards endpoint_
//   staged_mu_     guards staged_
// No peer lock is held across a call into the bind or the packet interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wireguard/bind.h"
#include "wireguard/cookie.h"
#include "wireguard/keypair.h"
#include "wireguard/noise.h"
#include "wireguard/queue.h"
#include "wireguard/timers.h"

namespace wireguard {

class Device;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Made by Device::NewPeerLocked, which calls Init.
  Peer(Device* device, const Key& public_key);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const Key& public_key() const { return public_key_; }
  // A short name for log lines: the first characters of the key's base64.
  const std::string& Name() const { return name_; }

  // Drops the current and next session keys for sending, so the next packet
  // to the peer starts a handshake at once (and not after the retry wait).
  void ExpireCurrentKeypairs();
  // Starts a handshake with the peer at its current endpoint, also while a
  // session is live: that session keeps carrying packets until the new one
  // completes. Within the rate limit of the last initiation (the rekey
  // timeout) the initiation goes out when the limit ends instead.
  void InitiateHandshake();

  // Configuration (under the device's configuration lock).
  void SetPresharedKey(const Key& psk);
  Key PresharedKey();
  void SetEndpoint(const Endpoint& ep);
  std::optional<Endpoint> GetEndpoint();
  void SetPersistentKeepalive(uint16_t seconds);
  uint16_t PersistentKeepalive() const { return persistent_keepalive_interval_.load(); }

  uint64_t TxBytes() const { return tx_bytes_.load(); }
  uint64_t RxBytes() const { return rx_bytes_.load(); }
  // Wall time of the last completed handshake in nanoseconds since 1970, 0
  // for none.
  int64_t LastHandshakeNanos() const { return last_handshake_ns_.load(); }
  bool IsRunning() const { return running_.load(); }

 private:
  friend class Device;

  void Init();
  // Start: packets flow and timers run. Stop: timers stopped, sessions and
  // staged packets dropped; in-flight packets are dropped as they finish,
  // and a reader waiting for room in the outbound queue gives up at once.
  void Start();
  void Stop();
  void ZeroKeyMaterial();
  // With the device's identity changed: recompute DH(s, S) and drop
  // sessions made with the old key.
  void RekeyIdentity();

  // send.cc
  void StagePacket(std::unique_ptr<Element> e);
  void SendStagedPackets();
  void DropStagedPackets();
  void SendKeepalive();
  void SendHandshakeInitiation(bool is_retry);
  void SendHandshakeResponse();
  void KeepKeyFreshSending();
  void DeliverOutbound(std::vector<Element*>& batch);

  // receive.cc
  void DeliverInbound(std::vector<Element*>& batch);
  // Whether transport messages in this peer's name were lately forged or
  // replayed (see authentic_run_).
  bool Suspect() const { return authentic_run_.load(std::memory_order_relaxed) < kPeerQueueLimit; }
  // Counts authentic transport messages; a forged or replayed one (forged
  // set) starts the count again from those after it.
  void NoteInbound(size_t authentic, bool forged);
  void KeepKeyFreshReceiving();
  // A transport message arrived with keypair kp; confirms a responder's
  // next keypair. True when that happened.
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);
  // Turns the finished handshake into a keypair. False when it could not.
  bool BeginSymmetricSession(const SessionKeys& keys);

  // timers.cc
  void InitTimers();
  void StartTimers();
  void StopTimers();
  std::vector<LazyTimer*> AllTimers();
  base::Duration Jitter() const;
  void OnRetransmitHandshake();
  void OnSendKeepalive();
  void OnNewHandshake();
  void OnRequestedHandshake();
  void OnZeroKeyMaterial();
  void OnPersistentKeepalive();
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void TimersAnyAuthenticatedPacketTraversal();

  Device* const device_;
  const Key public_key_;
  const std::string name_;

  std::mutex handshake_mu_;
  Handshake handshake_;
  CookieGenerator cookies_;

  std::mutex keypairs_mu_;
  Keypairs keypairs_;

  std::mutex endpoint_mu_;
  std::optional<Endpoint> endpoint_;

  std::mutex staged_mu_;
  std::deque<std::unique_ptr<Element>> staged_;

  OrderedQueue outbound_;
  OrderedQueue inbound_;

  std::atomic<bool> running_{false};
  std::atomic<uint64_t> tx_bytes_{0};
  std::atomic<uint64_t> rx_bytes_{0};
  // Transport messages authenticated in a row since the last one that was
  // forged or replayed, counted up to kPeerQueueLimit (where it starts).
  // Below that the peer is suspect: its inbound queue is kept short, its
  // datagrams are opened only in the crypto workers' idle time, and a
  // receive thread drops rather than waits for it.
  std::atomic<size_t> authentic_run_{kPeerQueueLimit};
  std::atomic<int64_t> last_handshake_ns_{0};
  std::atomic<uint16_t> persistent_keepalive_interval_{0};
  std::atomic<int> handshake_attempts_{0};
  std::atomic<bool> need_another_keepalive_{false};
  std::atomic<bool> sent_last_minute_handshake_{false};

  std::unique_ptr<LazyTimer> retransmit_handshake_;
  std::unique_ptr<LazyTimer> send_keepalive_;
  std::unique_ptr<LazyTimer> new_handshake_;
  std::unique_ptr<LazyTimer> zero_key_material_;
  std::unique_ptr<LazyTimer> persistent_keepalive_;
  // An initiation asked for by InitiateHandshake within the rate limit. Not
  // the retransmission timer: a handshake completing meanwhile (at another
  // endpoint) must not cancel it.
  std::unique_ptr<LazyTimer> requested_handshake_;
};

}  // namespace wireguard
