// The Noise_IKpsk2 handshake of the protocol: creating and consuming the
// initiation and the response, and turning a finished handshake into the
// two session keys.
//
// A Handshake belongs to one peer and is guarded by that peer's handshake
// lock (see peer.h); nothing here locks or allocates indices. The messages
// are built without their MACs, which cookie.h adds and checks.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "wireguard/crypto.h"

namespace wireguard {

// This device's static key pair. has_key is false until a private key is set.
struct StaticIdentity {
  bool has_key = false;
  Key private_key{};
  Key public_key{};

  void Set(const Key& private_key);
  void Clear();
};

enum class HandshakeState : uint8_t {
  kZeroed,
  kInitiationCreated,
  kInitiationConsumed,
  kResponseCreated,
  kResponseConsumed,
};

// What a finished handshake yields.
struct SessionKeys {
  Key send{};
  Key receive{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys() {
    crypto::Wipe(send);
    crypto::Wipe(receive);
  }
};

// The responder's first look at an initiation: the initiator's static key,
// found before the peer is known, and the transcript so far.
struct InitiationOpening {
  Key remote_static{};
  Key remote_ephemeral{};
  Hash hash{};
  Hash chain_key{};
  uint32_t sender_index = 0;

  ~InitiationOpening();
};

// Decrypts an initiation's static field (msg is kInitiationSize bytes).
// False when it does not authenticate or a DH result is zero.
bool OpenInitiation(const StaticIdentity& id, const uint8_t* msg, InitiationOpening& out);

enum class ConsumeResult { kOk, kBadSeal, kReplayedTimestamp, kFlood };

class Handshake {
 public:
  ~Handshake();

  // The peer's facts. precomputed_ss is DH(our private, remote_static),
  // valid when ss_ok; Precompute recalculates it when either key changes.
  Key remote_static{};
  Key preshared_key{};
  Key precomputed_ss{};
  bool ss_ok = false;

  // The greatest initiation timestamp taken from this peer, and when the
  // last initiation was taken (flood check).
  Timestamp latest_timestamp{};
  base::SteadyTime last_initiation_consumed{};
  bool consumed_any = false;
  // When this side last sent an initiation (the retry and rate rules).
  base::SteadyTime last_sent_initiation{};
  bool sent_any = false;

  HandshakeState state = HandshakeState::kZeroed;
  Hash hash{};
  Hash chain_key{};
  Key local_ephemeral{};  // private
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  void Precompute(const StaticIdentity& id);
  // Back to zeroed: forgets the transcript and ephemeral keys (not the
  // peer's facts or the timestamps).
  void Clear();

  // Initiator: writes the initiation (without MACs) into msg, which holds
  // kInitiationSize bytes. False when this device has no key or a DH fails.
  bool CreateInitiation(const StaticIdentity& id, uint32_t sender_index, base::WallTime now,
                        uint8_t* msg);
  // Responder: finishes an initiation whose static key named this peer.
  // Refuses a timestamp not above the greatest seen and an initiation that
  // comes sooner than min_interval after the last one taken.
  ConsumeResult ConsumeInitiation(const InitiationOpening& opening, const uint8_t* msg,
                                  base::SteadyTime now, base::Duration min_interval);
  // Responder: writes the response (without MACs) into msg (kResponseSize).
  bool CreateResponse(uint32_t sender_index, uint8_t* msg);
  // Initiator: takes a response addressed to local_index in the
  // kInitiationCreated state. False when it does not authenticate.
  bool ConsumeResponse(const StaticIdentity& id, const uint8_t* msg);

  // After kResponseCreated (responder) or kResponseConsumed (initiator): the
  // session keys; the handshake is cleared.
  std::optional<SessionKeys> BeginSession();
};

}  // namespace wireguard
