// Known answers for the primitives where our glue could go wrong (byte
// order, nonce layout, tag placement), and cross-checks of our own HMAC and
// transport cipher against independent implementations.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "wireguard/crypto.h"
#include "wireguard/key.h"
#include "wireguard/keypair.h"

namespace wireguard {
namespace {

// Compares the crypto wrappers and the per-keypair transport cipher with published vectors or with
// a second implementation fed the same input, and checks that bad points, altered messages and
// malformed keys are refused. Results are mostly compared as lowercase hex, so a mismatch prints
// readably. The tests share no state; where a random key is used, the expected result holds for
// any key.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : a) {
    // High nibble first, so 0x0b becomes "0b".
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The result only points into s, so the text must outlive its use; a temporary string lasts until
// the end of the full expression it appears in.
Bytes Text(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Crypto, Blake2sMatchesRfc7693) {
  EXPECT_EQ(Hex(crypto::Blake2s({Text("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as their concatenation.
  EXPECT_EQ(crypto::Blake2s({Text("a"), Text("bc")}), crypto::Blake2s({Text("abc")}));
}

TEST(Crypto, X25519MatchesRfc7748) {
  // The scalar is not clamped (0xa5 has its low three bits set to 101), so the vector matches only
  // if X25519 clamps it.
  Key scalar = *ParseHexKey("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  Key u = *ParseHexKey("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  Key out;
  ASSERT_TRUE(crypto::X25519(out, scalar, u));
  EXPECT_EQ(HexKey(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  Key alice = *ParseHexKey("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(HexKey(crypto::PublicKey(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Crypto, X25519RefusesLowOrderPoints) {
  Key priv = crypto::GeneratePrivateKey();
  Key zero{};
  Key one{};
  one[0] = 1;
  Key out;
  // A non-zero fill, so the IsZero check below shows that the refusal cleared the output rather
  // than left it untouched.
  out.fill(0xaa);
  EXPECT_FALSE(crypto::X25519(out, priv, zero));
  EXPECT_TRUE(crypto::IsZero(out));
  EXPECT_FALSE(crypto::X25519(out, priv, one));
}

TEST(Crypto, HmacMatchesOpenSslHmacOverBlake2s) {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
  std::string msg(200, 'x');

  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ASSERT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A writable array because the OSSL_PARAM constructor takes a char*; the size 0 passed with it
  // makes OpenSSL use strlen.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  Hash want{};
  size_t len = 0;
  EVP_MAC_final(ctx, want.data(), &len, want.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);

  // Split at 50, off BLAKE2s's 64-byte block boundary, so the parts must be joined as one stream.
  EXPECT_EQ(crypto::Hmac(key, {Text(msg.substr(0, 50)), Text(msg.substr(50))}), want);
}

TEST(Crypto, Tai64nIsBigEndianFromTheTaiEpoch) {
  // The seconds field is 2^62 plus 10 plus the Unix seconds: 1 s gives 0x400000000000000b,
  // followed by the nanoseconds, 00000002.
  auto t = base::WallTime(std::chrono::seconds(1) + std::chrono::nanoseconds(2));
  EXPECT_EQ(Hex(crypto::Tai64n(t)), "400000000000000b00000002");
  auto later = t + std::chrono::nanoseconds(1);
  // Strings of equal length in lowercase hex sort as their bytes do, so this shows that later
  // stamps compare greater bytewise.
  EXPECT_LT(Hex(crypto::Tai64n(t)), Hex(crypto::Tai64n(later)));
}

// The transport cipher (OpenSSL contexts kept per keypair) must produce what
// the one-shot libsodium AEAD produces for the same key and counter: the
// nonce is four zero bytes and the little-endian counter, the tag follows.
TEST(Crypto, TransportCipherAgreesWithOneShotAead) {
  SessionKeys keys;
  crypto::RandomBytes(keys.send);
  // Equal keys both ways let one keypair open what it sealed itself.
  keys.receive = keys.send;
  Keypair kp(keys, base::SteadyTime{}, 2);

  // The last counter has eight different bytes, so a misplaced byte in the nonce shows.
  for (uint64_t counter : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}}) {
    for (size_t size : {size_t{0}, size_t{16}, size_t{1400}}) {
      std::vector<uint8_t> plain(size, 0x5a);
      std::vector<uint8_t> ours(size + kAeadTagSize), theirs(size + kAeadTagSize);
      ASSERT_TRUE(kp.Seal(1, counter, plain, ours.data()));
      crypto::AeadSeal(theirs, keys.send, counter, plain, Bytes());
      EXPECT_EQ(ours, theirs) << "counter " << counter << " size " << size;

      std::vector<uint8_t> back(size);
      ASSERT_TRUE(kp.Open(0, counter, ours, back.data()));
      EXPECT_EQ(back, plain);
      // The counter is part of the nonce, so the tag fails under any other value.
      EXPECT_FALSE(kp.Open(0, counter + 1, ours, back.data()));
      // With size 0 this byte belongs to the tag, otherwise to the ciphertext; a change to either
      // must be refused.
      ours[0] ^= 1;
      EXPECT_FALSE(kp.Open(1, counter, ours, back.data()));
    }
  }
}

TEST(Crypto, HexKeysRoundTripAndRefuseBadText) {
  Key k;
  // Runs 0xf0 to 0xff, then wraps to 0x00 to 0x0f, so both letter digits and leading zeros are
  // covered.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xf0 + i);
  std::string hex = HexKey(k);
  EXPECT_EQ(ParseHexKey(hex), k);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(ParseHexKey(upper), k);
  EXPECT_FALSE(ParseHexKey(hex.substr(1)));
  EXPECT_FALSE(ParseHexKey(hex + "0"));
  // Still 64 characters, so only the digit check can refuse it, unlike the two wrong lengths
  // above.
  EXPECT_FALSE(ParseHexKey("g" + hex.substr(1)));
}

}  // namespace
}  // namespace wireguard
