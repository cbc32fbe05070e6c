// Transport sealing and opening with per-slot OpenSSL contexts.
#include "wireguard/keypair.h"

#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

namespace wireguard {
namespace {

const EVP_CIPHER* ChaChaPoly() {
  // Fetched once and kept for the life of the process; the static's initialisation is thread-safe,
  // so workers may race to the first call.
  static EVP_CIPHER* c = [] {
    EVP_CIPHER* f = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!f) abort();  // OpenSSL 3 without ChaCha20-Poly1305: unusable
    return f;
  }();
  return c;
}

// Four zero bytes, then the counter in little-endian order: 258 gives 00 00 00 00 02 01 and six
// more zero bytes.
void Nonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

EVP_CIPHER_CTX* NewContext(const Key& key, bool seal) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  // Only the key is set here; Seal and Open later pass a null key with each nonce, which keeps the
  // key schedule.
  if (EVP_CipherInit_ex(ctx, ChaChaPoly(), nullptr, key.data(), nullptr, seal ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// One slot is added for OpenSpare: 4 workers give 5 slots, with index 4 the spare, and 0 or less
// still gives 2.
Keypair::Keypair(const SessionKeys& keys, base::SteadyTime created_at, int slots)
    : created(created_at),
      initiator(keys.initiator),
      local_index(keys.local_index),
      remote_index(keys.remote_index),
      send_key_(keys.send),
      receive_key_(keys.receive),
      slots_(static_cast<size_t>(slots < 1 ? 1 : slots) + 1) {}

Keypair::~Keypair() {
  for (Slot& s : slots_) {
    EVP_CIPHER_CTX_free(s.seal);  // frees the key schedule with it
    EVP_CIPHER_CTX_free(s.open);
  }
  crypto::Wipe(send_key_);
  crypto::Wipe(receive_key_);
}

bool Keypair::OpenSpare(uint64_t counter, Bytes ciphertext, uint8_t* out) {
  std::lock_guard lk(spare_mu_);
  return Open(static_cast<int>(slots_.size() - 1), counter, ciphertext, out);
}

bool Keypair::Seal(int slot, uint64_t counter, Bytes plaintext, uint8_t* out) {
  // at() throws for a slot out of range; a negative slot becomes a huge index and throws too.
  Slot& s = slots_.at(static_cast<size_t>(slot));
  if (!s.seal && !(s.seal = NewContext(send_key_, true))) return false;
  uint8_t nonce[12];
  Nonce(nonce, counter);
  int len = 0, fin = 0;
  if (EVP_CipherInit_ex(s.seal, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
  // An empty plaintext skips the update, and the output is the 16-byte tag alone.
  if (!plaintext.empty() && EVP_CipherUpdate(s.seal, out, &len, plaintext.data(),
                                             static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  if (EVP_CipherFinal_ex(s.seal, out + len, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(s.seal, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + plaintext.size()) ==
         1;
}

bool Keypair::Open(int slot, uint64_t counter, Bytes ciphertext, uint8_t* out) {
  // Without this test a ciphertext of 10 bytes would make the subtraction below wrap around.
  if (ciphertext.size() < kAeadTagSize) return false;
  Slot& s = slots_.at(static_cast<size_t>(slot));
  if (!s.open && !(s.open = NewContext(receive_key_, false))) return false;
  uint8_t nonce[12];
  Nonce(nonce, counter);
  size_t n = ciphertext.size() - kAeadTagSize;
  int len = 0, fin = 0;
  if (EVP_CipherInit_ex(s.open, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  // Plaintext is written to out before the Final call checks the tag, so after a false result out
  // must not be used.
  if (n > 0 && EVP_CipherUpdate(s.open, out, &len, ciphertext.data(), static_cast<int>(n)) != 1) {
    return false;
  }
  // The tag is set after the data: OpenSSL reads it only at Final.
  if (EVP_CIPHER_CTX_ctrl(s.open, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                          const_cast<uint8_t*>(ciphertext.data() + n)) != 1) {
    return false;
  }
  return EVP_CipherFinal_ex(s.open, out + len, &fin) == 1;
}

}  // namespace wireguard
