// The handshake's transcript: the chaining key and hash advanced through
// each message as the protocol's Noise_IKpsk2 pattern describes.
#include "wireguard/noise.h"

#include <cstring>

#include "wireguard/messages.h"

namespace wireguard {
namespace {

// Ci = HASH(CONSTRUCTION) and Hi = HASH(Ci || IDENTIFIER), the same for
// every handshake.
struct InitialTranscript {
  Hash chain_key;
  Hash hash;
};

// Built on the first call, which C++ runs once even when threads race to it. Callers copy both
// fields before mixing anything in.
const InitialTranscript& Initial() {
  static const InitialTranscript t = [] {
    InitialTranscript r;
    auto c = reinterpret_cast<const uint8_t*>(kConstruction.data());
    auto i = reinterpret_cast<const uint8_t*>(kIdentifier.data());
    r.chain_key = crypto::Blake2s({Bytes(c, kConstruction.size())});
    r.hash = crypto::Blake2s({r.chain_key, Bytes(i, kIdentifier.size())});
    return r;
  }();
  return t;
}

// The old hash goes in before the new data, so h depends on the order of every step. Both sides
// must mix the same bytes in the same order, because h is also the associated data of each seal.
void MixHash(Hash& h, Bytes data) { h = crypto::Blake2s({h, data}); }

void MixKey(Hash& ck, Bytes data) {
  Hash next;
  crypto::Kdf1(ck, data, next);
  ck = next;
  crypto::Wipe(next);
}

// (ck, key) = KDF2(ck, dh)
void MixKeyAndDerive(Hash& ck, Bytes input, Key& key) {
  Hash next, k;
  crypto::Kdf2(ck, input, next, k);
  ck = next;
  // The second KDF output is a full Hash, and key takes its first key.size() bytes.
  std::memcpy(key.data(), k.data(), key.size());
  crypto::Wipe(next);
  crypto::Wipe(k);
}

}  // namespace

// No Handshake is updated here: each precomputed_ss still comes from the earlier private key until
// Precompute runs.
void StaticIdentity::Set(const Key& k) {
  private_key = k;
  public_key = crypto::PublicKey(k);
  has_key = true;
}

void StaticIdentity::Clear() {
  crypto::Wipe(private_key);
  public_key = Key{};
  has_key = false;
}

InitiationOpening::~InitiationOpening() {
  crypto::Wipe(hash);
  crypto::Wipe(chain_key);
}

// out is filled as parsing goes on, so after a false return its sender index and ephemeral may
// hold unauthenticated bytes. Use it only on true.
bool OpenInitiation(const StaticIdentity& id, const uint8_t* msg, InitiationOpening& out) {
  if (!id.has_key) return false;
  out.sender_index = wire::Get32(msg + wire::initiation::kSender);
  Hash ck = Initial().chain_key;
  Hash h = Initial().hash;
  // The responder mixes in its own public key where CreateInitiation mixes in remote_static. Both
  // are the responder's static key, so the transcripts agree.
  MixHash(h, id.public_key);
  std::memcpy(out.remote_ephemeral.data(), msg + wire::initiation::kEphemeral, kKeySize);
  MixKey(ck, out.remote_ephemeral);
  MixHash(h, out.remote_ephemeral);

  Key es, k;
  if (!crypto::X25519(es, id.private_key, out.remote_ephemeral)) return false;
  MixKeyAndDerive(ck, es, k);
  crypto::Wipe(es);
  Bytes sealed_static(msg + wire::initiation::kStatic, kKeySize + kAeadTagSize);
  bool ok = crypto::AeadOpen(out.remote_static, k, 0, sealed_static, h);
  crypto::Wipe(k);
  if (!ok) return false;
  // The hash takes the ciphertext, and only after the open, which needs h as it stood when the
  // field was sealed.
  MixHash(h, sealed_static);
  out.hash = h;
  out.chain_key = ck;
  crypto::Wipe(ck);
  return true;
}

// Clear keeps the preshared key and precomputed_ss because they outlast a single handshake, so
// they are wiped separately here.
Handshake::~Handshake() {
  Clear();
  crypto::Wipe(preshared_key);
  crypto::Wipe(precomputed_ss);
}

void Handshake::Precompute(const StaticIdentity& id) {
  // Without a private key the && stops before the DH and ss_ok becomes false, which makes
  // CreateInitiation and ConsumeInitiation refuse.
  ss_ok = id.has_key && crypto::X25519(precomputed_ss, id.private_key, remote_static);
}

void Handshake::Clear() {
  state = HandshakeState::kZeroed;
  crypto::Wipe(hash);
  crypto::Wipe(chain_key);
  crypto::Wipe(local_ephemeral);
  crypto::Wipe(remote_ephemeral);
  // The index is only forgotten here, not released. An owner that must free it reads local_index
  // first, as Peer::ZeroKeyMaterial does.
  local_index = 0;
  remote_index = 0;
}

bool Handshake::CreateInitiation(const StaticIdentity& id, uint32_t sender_index,
                                 base::WallTime now, uint8_t* msg) {
  // Checked before Clear, so a refusal here leaves a handshake already in progress untouched.
  if (!id.has_key || !ss_ok) return false;
  Clear();
  chain_key = Initial().chain_key;
  hash = Initial().hash;
  MixHash(hash, remote_static);

  local_ephemeral = crypto::GeneratePrivateKey();
  Key epub = crypto::PublicKey(local_ephemeral);
  wire::PutType(msg, kMessageInitiation);
  wire::Put32(msg + wire::initiation::kSender, sender_index);
  std::memcpy(msg + wire::initiation::kEphemeral, epub.data(), kKeySize);
  MixKey(chain_key, epub);
  MixHash(hash, epub);

  Key es, k;
  if (!crypto::X25519(es, local_ephemeral, remote_static)) {
    // The transcript is already partly advanced and msg partly written. Clearing returns the state
    // to kZeroed, and msg must not be sent.
    Clear();
    return false;
  }
  MixKeyAndDerive(chain_key, es, k);
  crypto::Wipe(es);
  MutableBytes sealed_static(msg + wire::initiation::kStatic, kKeySize + kAeadTagSize);
  crypto::AeadSeal(sealed_static, k, 0, id.public_key, hash);
  MixHash(hash, sealed_static);

  // Derives a fresh k from the static-static secret. Both seals use counter 0, so reusing the
  // previous k would repeat a nonce under one key.
  MixKeyAndDerive(chain_key, precomputed_ss, k);
  Timestamp ts = crypto::Tai64n(now);
  MutableBytes sealed_ts(msg + wire::initiation::kTimestamp, kTimestampSize + kAeadTagSize);
  crypto::AeadSeal(sealed_ts, k, 0, ts, hash);
  MixHash(hash, sealed_ts);
  crypto::Wipe(k);

  local_index = sender_index;
  state = HandshakeState::kInitiationCreated;
  return true;
}

ConsumeResult Handshake::ConsumeInitiation(const InitiationOpening& opening, const uint8_t* msg,
                                           base::SteadyTime now, base::Duration min_interval) {
  if (!ss_ok) return ConsumeResult::kBadSeal;
  // The checks run on copies, so a forged, replayed or too early initiation changes no member.
  Hash ck = opening.chain_key;
  Hash h = opening.hash;
  Key k;
  MixKeyAndDerive(ck, precomputed_ss, k);
  Timestamp ts;
  Bytes sealed_ts(msg + wire::initiation::kTimestamp, kTimestampSize + kAeadTagSize);
  bool ok = crypto::AeadOpen(ts, k, 0, sealed_ts, h);
  crypto::Wipe(k);
  if (!ok) {
    crypto::Wipe(ck);
    return ConsumeResult::kBadSeal;
  }
  MixHash(h, sealed_ts);

  // TAI64N compares as a big-endian byte string.
  if (std::memcmp(ts.data(), latest_timestamp.data(), ts.size()) <= 0) {
    crypto::Wipe(ck);
    return ConsumeResult::kReplayedTimestamp;
  }
  // consumed_any keeps the first initiation from being measured against an unset time. With a
  // min_interval of 20 ms, one arriving 19 ms after the last accepted is refused and one at 20 ms
  // passes. A refusal does not restart the interval.
  if (consumed_any && now - last_initiation_consumed < min_interval) {
    crypto::Wipe(ck);
    return ConsumeResult::kFlood;
  }

  // Must precede the assignments below, since it zeroes the transcript, the remote ephemeral and
  // the index they set.
  Clear();
  latest_timestamp = ts;
  last_initiation_consumed = now;
  consumed_any = true;
  chain_key = ck;
  hash = h;
  remote_ephemeral = opening.remote_ephemeral;
  remote_index = opening.sender_index;
  state = HandshakeState::kInitiationConsumed;
  crypto::Wipe(ck);
  return ConsumeResult::kOk;
}

bool Handshake::CreateResponse(uint32_t sender_index, uint8_t* msg) {
  if (state != HandshakeState::kInitiationConsumed) return false;
  local_ephemeral = crypto::GeneratePrivateKey();
  Key epub = crypto::PublicKey(local_ephemeral);
  wire::PutType(msg, kMessageResponse);
  wire::Put32(msg + wire::response::kSender, sender_index);
  wire::Put32(msg + wire::response::kReceiver, remote_index);
  std::memcpy(msg + wire::response::kEphemeral, epub.data(), kKeySize);
  MixKey(chain_key, epub);
  MixHash(hash, epub);

  Key dh;
  // The ephemeral-ephemeral secret is mixed first, then ephemeral-static. ConsumeResponse computes
  // the same two from its own private keys and must keep this order.
  if (!crypto::X25519(dh, local_ephemeral, remote_ephemeral)) return false;
  MixKey(chain_key, dh);
  if (!crypto::X25519(dh, local_ephemeral, remote_static)) return false;
  MixKey(chain_key, dh);
  crypto::Wipe(dh);

  Hash next, tau, kappa;
  // One call yields the next chaining key, tau for the hash and kappa for the seal. If the two
  // sides hold different preshared keys, the initiator's AeadOpen fails.
  crypto::Kdf3(chain_key, preshared_key, next, tau, kappa);
  chain_key = next;
  MixHash(hash, tau);
  Key k;
  std::memcpy(k.data(), kappa.data(), k.size());
  // The payload is empty, so the field is just the tag, which authenticates the whole transcript
  // so far.
  MutableBytes sealed_empty(msg + wire::response::kEmpty, kAeadTagSize);
  crypto::AeadSeal(sealed_empty, k, 0, Bytes(), hash);
  MixHash(hash, sealed_empty);
  crypto::Wipe(next);
  crypto::Wipe(tau);
  crypto::Wipe(kappa);
  crypto::Wipe(k);

  local_index = sender_index;
  state = HandshakeState::kResponseCreated;
  return true;
}

bool Handshake::ConsumeResponse(const StaticIdentity& id, const uint8_t* msg) {
  if (state != HandshakeState::kInitiationCreated || !id.has_key) return false;
  // Work on copies: a forged response must leave the pending initiation
  // intact so the real one can still complete it.
  Hash ck = chain_key;
  Hash h = hash;
  Key repub;
  std::memcpy(repub.data(), msg + wire::response::kEphemeral, kKeySize);
  MixKey(ck, repub);
  MixHash(h, repub);

  Key dh;
  bool ok = crypto::X25519(dh, local_ephemeral, repub);
  if (ok) {
    MixKey(ck, dh);
    ok = crypto::X25519(dh, id.private_key, repub);
  }
  // Mixes in the second secret, and must come before the wipe below, which runs on success and
  // failure alike.
  if (ok) MixKey(ck, dh);
  crypto::Wipe(dh);
  if (!ok) {
    crypto::Wipe(ck);
    return false;
  }

  Hash next, tau, kappa;
  crypto::Kdf3(ck, preshared_key, next, tau, kappa);
  MixHash(h, tau);
  Key k;
  std::memcpy(k.data(), kappa.data(), k.size());
  Bytes sealed_empty(msg + wire::response::kEmpty, kAeadTagSize);
  uint8_t nothing[1];
  // The output span has length zero; the array only supplies a pointer for it.
  ok = crypto::AeadOpen(MutableBytes(nothing, 0), k, 0, sealed_empty, h);
  crypto::Wipe(tau);
  crypto::Wipe(kappa);
  crypto::Wipe(k);
  if (!ok) {
    crypto::Wipe(ck);
    crypto::Wipe(next);
    return false;
  }
  MixHash(h, sealed_empty);

  // Members change only from here on, once the tag has verified.
  chain_key = next;
  hash = h;
  remote_ephemeral = repub;
  remote_index = wire::Get32(msg + wire::response::kSender);
  state = HandshakeState::kResponseConsumed;
  crypto::Wipe(ck);
  crypto::Wipe(next);
  return true;
}

std::optional<SessionKeys> Handshake::BeginSession() {
  bool initiator;
  if (state == HandshakeState::kResponseConsumed) {
    initiator = true;
  } else if (state == HandshakeState::kResponseCreated) {
    initiator = false;
  } else {
    return std::nullopt;
  }
  Hash first, second;
  crypto::Kdf2(chain_key, Bytes(), first, second);
  SessionKeys keys;
  keys.initiator = initiator;
  // The two outputs swap roles by side: the initiator sends with first and the responder receives
  // with first, so each send key matches the other's receive key.
  std::memcpy(keys.send.data(), initiator ? first.data() : second.data(), kKeySize);
  std::memcpy(keys.receive.data(), initiator ? second.data() : first.data(), kKeySize);
  keys.local_index = local_index;
  keys.remote_index = remote_index;
  crypto::Wipe(first);
  crypto::Wipe(second);
  // Runs after the indices are copied into keys. It resets the state, so a second call returns
  // nullopt, and the index now belongs to the session alone.
  Clear();
  return keys;
}

}  // namespace wireguard
