// MAC1, MAC2 and cookie replies: the protocol's defence against handshake
// floods.
//
// CookieChecker is this device's side as a responder: it checks MAC1 (keyed
// by our public key) on every handshake message, checks MAC2 (keyed by a
// cookie only this device can compute for the sender's address) when the
// device is under load, and writes cookie replies. Its random secret is
// replaced every Cookie-Refresh-Time.
//
// CookieGenerator is one peer's side as an initiator: it adds MAC1 and, while
// a cookie from that peer is fresh, MAC2 to the handshake messages sent to
// it, and takes the cookie replies it sends back.
//
// Both lock internally; they may be called from any device thread.
#pragma once

#include <mutex>
#include <span>

#include "base/clock.h"
#include "wireguard/crypto.h"

namespace wireguard {

class CookieChecker {
 public:
  explicit CookieChecker(base::Duration refresh = std::chrono::seconds(120));

  // Rekeys MAC1 and the reply key for this device's public key.
  void Init(const Key& public_key);

  // msg is a whole initiation or response; size is its length.
  bool CheckMac1(Bytes msg) const;
  // source is the sender's address bytes (address and port).
  bool CheckMac2(Bytes msg, Bytes source, base::SteadyTime now);
  // Writes a cookie reply (kCookieReplySize bytes) to msg, whose sender
  // index is receiver.
  void CreateReply(Bytes msg, uint32_t receiver, Bytes source, base::SteadyTime now,
                   uint8_t* reply);

 private:
  Mac CookieFor(Bytes source, base::SteadyTime now);  // with mu_ held

  const base::Duration refresh_;
  mutable std::mutex mu_;  // guards every field below
  Key mac1_key_{};
  Key cookie_key_{};
  Key secret_{};
  base::SteadyTime secret_set_{};
  bool secret_valid_ = false;
};

class CookieGenerator {
 public:
  explicit CookieGenerator(base::Duration refresh = std::chrono::seconds(120));

  // Rekeys for the peer's public key (drops any cookie).
  void Init(const Key& peer_public_key);

  // Fills MAC1 and MAC2 of msg (an initiation or response, whole).
  void AddMacs(MutableBytes msg, base::SteadyTime now);
  // Takes a cookie reply (kCookieReplySize bytes). False when it does not
  // answer the last message sent.
  bool ConsumeReply(Bytes reply, base::SteadyTime now);

 private:
  const base::Duration refresh_;
  std::mutex mu_;  // guards every field below
  Key mac1_key_{};
  Key cookie_key_{};
  Mac cookie_{};
  base::SteadyTime cookie_set_{};
  bool have_cookie_ = false;
  Mac last_mac1_{};
  bool mac1_sent_ = false;
};

}  // namespace wireguard
