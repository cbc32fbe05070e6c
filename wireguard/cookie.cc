// MAC1/MAC2 computation and the sealed cookie of cookie replies.
#include "wireguard/cookie.h"

#include <cstring>

#include "wireguard/messages.h"

namespace wireguard {
namespace {

// Authenticates handshake messages with two trailing MACs and moves the cookie that keys the
// second one. The checker derives a cookie from a random secret and the sender's address bytes, so
// it stores nothing per sender, and seals it into a reply. The generator opens that reply against
// the MAC1 it last sent, then uses the cookie for MAC2 until it ages out. Both sides derive the
// same two keys from the responder's public key, so Init must run first.
Bytes LabelBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The label keeps the MAC1 key and the cookie-sealing key distinct although both come from one
// public key.
Key LabelKey(std::string_view label, const Key& pub) {
  Hash h = crypto::Blake2s({LabelBytes(label), pub});
  Key k;
  std::memcpy(k.data(), h.data(), k.size());
  return k;
}

// MAC1 covers the message up to itself; MAC2 covers it up to MAC2.
size_t Mac1Offset(Bytes msg) { return msg.size() - 2 * kMacSize; }
// In a 148-byte initiation MAC1 starts at 116 and MAC2 at 132, so MAC2 also covers MAC1.
size_t Mac2Offset(Bytes msg) { return msg.size() - kMacSize; }

}  // namespace

CookieChecker::CookieChecker(base::Duration refresh) : refresh_(refresh) {}

void CookieChecker::Init(const Key& public_key) {
  std::lock_guard lk(mu_);
  mac1_key_ = LabelKey(kLabelMac1, public_key);
  cookie_key_ = LabelKey(kLabelCookie, public_key);
  // Cookies made with the old secret stop matching; the next reply draws a new one.
  secret_valid_ = false;
}

bool CookieChecker::CheckMac1(Bytes msg) const {
  // Keeps the unsigned offset subtraction from wrapping on a short message.
  if (msg.size() < 2 * kMacSize) return false;
  Key key;
  {
    // The key is copied so that hashing runs outside the lock.
    std::lock_guard lk(mu_);
    key = mac1_key_;
  }
  size_t off = Mac1Offset(msg);
  Mac want = crypto::KeyedBlake2s128(key, {msg.first(off)});
  return crypto::ConstantTimeEqual(want, msg.subspan(off, kMacSize));
}

Mac CookieChecker::CookieFor(Bytes source, base::SteadyTime now) {
  // The secret is replaced lazily, when a reply needs it; CheckMac2 never renews it.
  if (!secret_valid_ || now - secret_set_ >= refresh_) {
    crypto::RandomBytes(secret_);
    secret_set_ = now;
    secret_valid_ = true;
  }
  return crypto::KeyedBlake2s128(secret_, {source});
}

bool CookieChecker::CheckMac2(Bytes msg, Bytes source, base::SteadyTime now) {
  if (msg.size() < 2 * kMacSize) return false;
  Mac cookie;
  {
    std::lock_guard lk(mu_);
    // A secret past its refresh time has expired: every cookie made with it
    // is stale, so nothing can match until a reply hands out a new one.
    if (!secret_valid_ || now - secret_set_ >= refresh_) return false;
    cookie = crypto::KeyedBlake2s128(secret_, {source});
  }
  size_t off = Mac2Offset(msg);
  Mac want = crypto::KeyedBlake2s128(cookie, {msg.first(off)});
  return crypto::ConstantTimeEqual(want, msg.subspan(off, kMacSize));
}

void CookieChecker::CreateReply(Bytes msg, uint32_t receiver, Bytes source, base::SteadyTime now,
                                uint8_t* reply) {
  Mac cookie;
  Key key;
  {
    std::lock_guard lk(mu_);
    cookie = CookieFor(source, now);
    key = cookie_key_;
  }
  wire::PutType(reply, kMessageCookieReply);
  wire::Put32(reply + wire::cookie_reply::kReceiver, receiver);
  std::span<uint8_t, kCookieNonceSize> nonce(reply + wire::cookie_reply::kNonce, kCookieNonceSize);
  crypto::RandomBytes(nonce);
  // The message's MAC1 is the associated data, tying the reply to that one message. The message
  // must hold at least both MACs.
  Bytes mac1 = msg.subspan(Mac1Offset(msg), kMacSize);
  crypto::XAeadSeal(MutableBytes(reply + wire::cookie_reply::kCookie, kCookieSize + kAeadTagSize),
                    key, nonce, cookie, mac1);
}

CookieGenerator::CookieGenerator(base::Duration refresh) : refresh_(refresh) {}

void CookieGenerator::Init(const Key& peer_public_key) {
  std::lock_guard lk(mu_);
  mac1_key_ = LabelKey(kLabelMac1, peer_public_key);
  cookie_key_ = LabelKey(kLabelCookie, peer_public_key);
  have_cookie_ = false;
  mac1_sent_ = false;
}

void CookieGenerator::AddMacs(MutableBytes msg, base::SteadyTime now) {
  std::lock_guard lk(mu_);
  size_t off1 = Mac1Offset(msg), off2 = Mac2Offset(msg);
  Mac mac1 = crypto::KeyedBlake2s128(mac1_key_, {msg.first(off1)});
  // MAC1 has to be in the buffer before MAC2 is computed, because MAC2 hashes over it.
  std::memcpy(msg.data() + off1, mac1.data(), kMacSize);
  last_mac1_ = mac1;
  mac1_sent_ = true;
  if (have_cookie_ && now - cookie_set_ < refresh_) {
    Mac mac2 = crypto::KeyedBlake2s128(cookie_, {msg.first(off2)});
    std::memcpy(msg.data() + off2, mac2.data(), kMacSize);
  } else {
    std::memset(msg.data() + off2, 0, kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(Bytes reply, base::SteadyTime now) {
  if (reply.size() != kCookieReplySize) return false;
  std::lock_guard lk(mu_);
  // Before the first AddMacs there is no MAC1 that a reply could answer.
  if (!mac1_sent_) return false;
  std::span<const uint8_t, kCookieNonceSize> nonce(reply.data() + wire::cookie_reply::kNonce,
                                                   kCookieNonceSize);
  Mac cookie;
  // Opening into a local leaves the current cookie in place when authentication fails.
  if (!crypto::XAeadOpen(cookie, cookie_key_, nonce,
                         reply.subspan(wire::cookie_reply::kCookie, kCookieSize + kAeadTagSize),
                         last_mac1_)) {
    return false;
  }
  cookie_ = cookie;
  cookie_set_ = now;
  have_cookie_ = true;
  return true;
}

}  // namespace wireguard
