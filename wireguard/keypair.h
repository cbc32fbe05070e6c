// One session's keys, counters and replay window, and the three slots a
// peer keeps them in (previous, current, next).
//
// The transport cipher is ChaCha20-Poly1305 through OpenSSL, with one
// initialised context per direction per crypto worker, made on first use and
// kept for the keypair's life: a packet costs a nonce change, not a key
// schedule. A slot is only ever used by its worker, so contexts need no lock;
// one more, the spare slot, is for threads without a slot of their own (a
// receive thread authenticating a datagram itself) and is taken under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

struct evp_cipher_ctx_st;

namespace wireguard {

class Keypair {
 public:
  // slots: how many threads may seal or open at once (each with its own
  // slot number below slots).
  Keypair(const SessionKeys& keys, base::SteadyTime created, int slots);
  ~Keypair();
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;

  // Seals plaintext into out (plaintext.size() + 16 bytes). False only when
  // the cipher library fails.
  bool Seal(int slot, uint64_t counter, Bytes plaintext, uint8_t* out);
  // Opens ciphertext (tag last) into out (ciphertext.size() - 16 bytes).
  bool Open(int slot, uint64_t counter, Bytes ciphertext, uint8_t* out);
  // Open on the spare slot, one caller at a time.
  bool OpenSpare(uint64_t counter, Bytes ciphertext, uint8_t* out);

  // The next counter to send with; set to kRejectAfterMessages to retire
  // the keypair for sending.
  std::atomic<uint64_t> send_nonce{0};
  // Checked on the peer's in-order receive path only.
  ReplayFilter replay;

  const base::SteadyTime created;
  const bool initiator;
  const uint32_t local_index;
  const uint32_t remote_index;

 private:
  struct Slot {
    evp_cipher_ctx_st* seal = nullptr;
    evp_cipher_ctx_st* open = nullptr;
  };
  Key send_key_;
  Key receive_key_;
  std::vector<Slot> slots_;  // the workers' slots, then the spare one
  std::mutex spare_mu_;      // guards the spare slot (slots_.back())
};

// A peer's keypairs. next is a responder's keypair not yet confirmed by the
// initiator's first data message. Guarded by the peer's keypair lock.
struct Keypairs {
  std::shared_ptr<Keypair> previous;
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> next;
};

}  // namespace wireguard
