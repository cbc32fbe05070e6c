// The protocol's primitives on OpenSSL 3 (BLAKE2s digest and MAC) and
// libsodium (X25519, the one-shot AEADs, random, constant-time compare).
//
// The fetched OpenSSL algorithms are looked up once per process; each
// thread keeps one digest context for the hashes.
#include "wireguard/crypto.h"

#include <cstring>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

namespace wireguard::crypto {
namespace {

// Wraps OpenSSL's BLAKE2s and libsodium's curve, AEAD and random functions behind byte spans.
// Everything that touches library state goes through Algos(), which sets up both libraries on
// first use and aborts the process if either is unusable. Hashing builds in layers: Blake2s and
// Hmac share one digest context per thread, and the KDFs chain Hmac calls. Sealing and opening
// report failure only through the open functions' results, so callers must check those before
// using the output.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
};

// The local static is initialised once even when threads race here. Functions that use only
// libsodium call this and drop the result, just to be sure sodium_init has run.
const Algorithms& Algos() {
  static const Algorithms algos = [] {
    Algorithms a;
    if (sodium_init() < 0) abort();
    a.blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    a.blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!a.blake2s || !a.blake2s_mac) abort();  // OpenSSL 3 without BLAKE2s: unusable
    return a;
  }();
  return algos;
}

// One digest context per thread, reused for every hash.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// A second hash started on this thread resets the context, so one hash must be finished before the
// next begins.
EVP_MD_CTX* ThreadDigest() {
  thread_local DigestContext dc;
  return dc.ctx;
}

constexpr size_t kBlake2sBlock = 64;

}  // namespace

Hash Blake2s(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = ThreadDigest();
  Hash out{};
  EVP_DigestInit_ex(ctx, Algos().blake2s, nullptr);
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}

Mac KeyedBlake2s128(Bytes key, std::initializer_list<Bytes> parts) {
  Mac out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Algos().blake2s_mac);
  // BLAKE2s mixes the output length into its initial state, so a 16-byte MAC is not a truncated
  // 32-byte one.
  size_t size = kMacSize;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end(),
  };
  // An empty key or one over 32 bytes fails the init and ends the process.
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) abort();
  for (Bytes p : parts) EVP_MAC_update(ctx, p.data(), p.size());
  size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Hash Hmac(Bytes key, std::initializer_list<Bytes> parts) {
  std::array<uint8_t, kBlake2sBlock> block{};
  // HMAC hashes a key longer than one block; a shorter one is padded with zeros, which block
  // already holds.
  if (key.size() > kBlake2sBlock) {
    Hash k = Blake2s({key});
    std::memcpy(block.data(), k.data(), k.size());
  } else {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<uint8_t, kBlake2sBlock> pad;
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;

  // The inner hash is streamed by hand because the pad must precede a caller's list of parts. It
  // is finished before Blake2s below reuses the same context.
  EVP_MD_CTX* ctx = ThreadDigest();
  Hash inner{};
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, Algos().blake2s, nullptr);
  EVP_DigestUpdate(ctx, pad.data(), pad.size());
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, inner.data(), &len);

  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
  Hash out = Blake2s({pad, inner});
  // These buffers derive from the key and would otherwise linger on the stack.
  Wipe(block);
  Wipe(pad);
  Wipe(inner);
  return out;
}

void Kdf1(Bytes ck, Bytes input, Hash& t1) {
  // ck and input are fully consumed here, before an output is written, so t1 may be the same
  // storage as ck. Kdf2 and Kdf3 keep this order too.
  Hash t0 = Hmac(ck, {input});
  const uint8_t one = 1;
  t1 = Hmac(t0, {Bytes(&one, 1)});
  Wipe(t0);
}

void Kdf2(Bytes ck, Bytes input, Hash& t1, Hash& t2) {
  Hash t0 = Hmac(ck, {input});
  const uint8_t one = 1, two = 2;
  t1 = Hmac(t0, {Bytes(&one, 1)});
  // Each further output hashes the previous one plus its index byte, so the outputs must be
  // separate objects.
  t2 = Hmac(t0, {t1, Bytes(&two, 1)});
  Wipe(t0);
}

void Kdf3(Bytes ck, Bytes input, Hash& t1, Hash& t2, Hash& t3) {
  Hash t0 = Hmac(ck, {input});
  const uint8_t one = 1, two = 2, three = 3;
  t1 = Hmac(t0, {Bytes(&one, 1)});
  t2 = Hmac(t0, {t1, Bytes(&two, 1)});
  t3 = Hmac(t0, {t2, Bytes(&three, 1)});
  Wipe(t0);
}

bool X25519(Key& out, const Key& private_key, const Key& public_key) {
  Algos();
  // libsodium returns nonzero for an all-zero shared secret; out is cleared so that no caller can
  // use a partial result.
  if (crypto_scalarmult(out.data(), private_key.data(), public_key.data()) != 0) {
    Wipe(out);
    return false;
  }
  return true;
}

Key PublicKey(const Key& private_key) {
  Algos();
  Key pub{};
  crypto_scalarmult_base(pub.data(), private_key.data());
  return pub;
}

void Clamp(Key& k) {
  // Clearing the low three bits makes the scalar a multiple of 8; the top byte then gets bit 7
  // cleared and bit 6 set. For example, a last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

Key GeneratePrivateKey() {
  Key k{};
  RandomBytes(k);
  Clamp(k);
  return k;
}

namespace {
void Nonce96(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  // Counter 0x0102 gives four zero bytes, then 02 01 and six more zeros.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}
}  // namespace

// The nonce is just the counter, so a counter must not repeat under the same key.
void AeadSeal(MutableBytes out, const Key& key, uint64_t counter, Bytes plaintext, Bytes ad) {
  Algos();
  uint8_t nonce[12];
  Nonce96(nonce, counter);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, nonce, key.data());
}

bool AeadOpen(MutableBytes out, const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad) {
  Algos();
  // Anything shorter than the tag cannot authenticate; exactly 16 bytes can open to an empty
  // plaintext.
  if (ciphertext.size() < kAeadTagSize) return false;
  uint8_t nonce[12];
  Nonce96(nonce, counter);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                   ciphertext.size(), ad.data(), ad.size(), nonce,
                                                   key.data()) == 0;
}

// Unlike AeadSeal, the caller supplies the nonce; 24 bytes are enough to draw it at random.
void XAeadSeal(MutableBytes out, const Key& key, std::span<const uint8_t, kCookieNonceSize> nonce,
               Bytes plaintext, Bytes ad) {
  Algos();
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(),
                                             key.data());
}

bool XAeadOpen(MutableBytes out, const Key& key, std::span<const uint8_t, kCookieNonceSize> nonce,
               Bytes ciphertext, Bytes ad) {
  Algos();
  if (ciphertext.size() < kAeadTagSize) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                    ciphertext.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

Timestamp Tai64n(base::WallTime t) {
  auto since = t.time_since_epoch();
  // Rounding down keeps the nanoseconds non-negative before 1970: -0.25 s becomes second -1 plus
  // 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  uint64_t s = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(secs.count());
  uint32_t n = static_cast<uint32_t>(nanos.count());
  Timestamp ts{};
  // With big-endian fields, comparing two timestamps byte by byte orders them by time.
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) ts[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return ts;
}

void RandomBytes(MutableBytes out) {
  Algos();
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomUint32() {
  Algos();
  return randombytes_random();
}

base::Duration RandomDuration(base::Duration max) {
  // Also keeps the modulo below from dividing by zero. With a max of 10 ticks, a draw of 37 gives
  // 7.
  if (max <= base::Duration::zero()) return base::Duration::zero();
  Algos();
  uint64_t r = 0;
  randombytes_buf(&r, sizeof r);
  return base::Duration(static_cast<int64_t>(r % static_cast<uint64_t>(max.count())));
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  Algos();
  // Unequal lengths return early, so timing can reveal the length but not the contents.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(Bytes a) {
  Algos();
  return sodium_is_zero(a.data(), a.size()) == 1;
}

// Needs no library setup, hence no Algos() call.
void Wipe(MutableBytes b) { sodium_memzero(b.data(), b.size()); }

}  // namespace wireguard::crypto
