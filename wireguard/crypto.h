// The cryptographic primitives of the protocol, as the handshake, the
// cookies and the transport use them: BLAKE2s-256 (HASH), keyed
// BLAKE2s-128 (MAC), HMAC over BLAKE2s-256 and the HKDF built on it, X25519,
// ChaCha20-Poly1305 for the handshake's sealed fields, XChaCha20-Poly1305
// for cookie replies, TAI64N timestamps, and the secure random source.
//
// OpenSSL and libsodium stay in crypto.cc; this header holds only byte
// arrays and spans. The transport's per-keypair ciphers are in keypair.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/clock.h"
#include "wireguard/constants.h"

namespace wireguard {

// A 32-byte key: public, private, preshared, or a symmetric session key.
using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Timestamp = std::array<uint8_t, kTimestampSize>;

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

namespace crypto {

// HASH(parts...): BLAKE2s-256 of the parts' concatenation.
Hash Blake2s(std::initializer_list<Bytes> parts);

// MAC(key, parts...): keyed BLAKE2s with a 16-byte output. The key is 1 to
// 32 bytes.
Mac KeyedBlake2s128(Bytes key, std::initializer_list<Bytes> parts);

// HMAC(key, parts...) over BLAKE2s-256 (64-byte blocks).
Hash Hmac(Bytes key, std::initializer_list<Bytes> parts);

// KDFn(chaining key, input): the HKDF of the protocol. Each writes its
// outputs in order.
void Kdf1(Bytes ck, Bytes input, Hash& t1);
void Kdf2(Bytes ck, Bytes input, Hash& t1, Hash& t2);
void Kdf3(Bytes ck, Bytes input, Hash& t1, Hash& t2, Hash& t3);

// DH(private, public): X25519. False when the result is all zero (a
// low-order public key), in which case out is zeroed.
bool X25519(Key& out, const Key& private_key, const Key& public_key);
// The public key of a private key (X25519 with the base point).
Key PublicKey(const Key& private_key);
// A fresh private key from the secure random source, clamped.
Key GeneratePrivateKey();
// Clamps a private key as X25519 requires.
void Clamp(Key& k);

// AEAD(key, counter, plaintext, ad): ChaCha20-Poly1305 with a 96-bit nonce
// of four zero bytes and the 64-bit little-endian counter. out holds
// plaintext.size() + 16 bytes.
void AeadSeal(MutableBytes out, const Key& key, uint64_t counter, Bytes plaintext, Bytes ad);
// The inverse; out holds ciphertext.size() - 16 bytes. False when the
// ciphertext does not authenticate.
bool AeadOpen(MutableBytes out, const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad);

// XAEAD(key, nonce, plaintext, ad): XChaCha20-Poly1305 with a 24-byte nonce.
void XAeadSeal(MutableBytes out, const Key& key, std::span<const uint8_t, kCookieNonceSize> nonce,
               Bytes plaintext, Bytes ad);
bool XAeadOpen(MutableBytes out, const Key& key, std::span<const uint8_t, kCookieNonceSize> nonce,
               Bytes ciphertext, Bytes ad);

// TAI64N of a wall time: 8 bytes of big-endian seconds from 1970 plus
// 2^62 + 10, then 4 bytes of big-endian nanoseconds.
Timestamp Tai64n(base::WallTime t);

// Fills out from the secure random source.
void RandomBytes(MutableBytes out);
uint32_t RandomUint32();
// A random duration in [0, max).
base::Duration RandomDuration(base::Duration max);

// Compares in time independent of the contents.
bool ConstantTimeEqual(Bytes a, Bytes b);
bool IsZero(Bytes a);
// Zeroes memory the compiler may not elide.
void Wipe(MutableBytes b);

}  // namespace crypto
}  // namespace wireguard
