// The key helpers against the reference tool and the X25519 test vectors,
// and their error texts; the wiping buffer that holds key material.
#include "engine/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "engine/device_text.h"
#include "engine/secret_string.h"

namespace engine {
namespace {

// Checks the key helpers on base64 text from several sides: fresh pairs, the wg tool, published
// vectors and exact error texts. The second half tests the wiping string by placing a logging
// allocator beneath its wiping one, so each block is inspected at the moment it is freed. That log
// is a global which each such test resets first and reads in full only after an inner scope has
// destroyed the strings.
std::string B64FromHex(std::string_view hex) { return base::Base64Encode(*base::HexDecode(hex)); }

// The public key that `wg pubkey` prints for a private key, or "" when the
// tool cannot be run. The private key goes in through a pipe, never a file.
std::string WgPubkey(const std::string& private_key) {
  const std::filesystem::path out_path =
      std::filesystem::temp_directory_path() / ("keys_test_" + std::to_string(::getpid()));
  // A popen stream runs one way only, so with stdin taken by the private key the tool's output
  // needs a file. Only the public key lands there, under a name made unique by the process id.
  FILE* p = ::popen(("wg pubkey > " + out_path.string() + " 2>/dev/null").c_str(), "w");
  if (p == nullptr) return "";
  const std::string line = private_key + "\n";
  std::fwrite(line.data(), 1, line.size(), p);
  // pclose waits for the child to exit, so the output file is complete only from here on and must
  // not be read earlier.
  const int status = ::pclose(p);
  std::ifstream in(out_path);
  std::string out;
  std::getline(in, out);
  std::filesystem::remove(out_path);
  // A non-zero status covers both a missing tool and a rejected key, and partial output is then
  // dropped.
  return status == 0 ? out : "";
}

TEST(Keys, GeneratedPairsAreClampedFreshAndConsistent) {
  auto a = GenerateKeypair();
  auto b = GenerateKeypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  for (const Keypair* k : {&*a, &*b}) {
    auto raw = base::Base64Decode(k->private_key);
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), kKeyLen);
    // Clamping clears the low three bits of the first byte, and in the last byte clears the top
    // bit and sets the next. A last byte of 0xff becomes 0x7f, and 0x7f & 0xc0 is 0x40.
    EXPECT_EQ(static_cast<uint8_t>((*raw)[0]) & 7, 0);
    EXPECT_EQ(static_cast<uint8_t>((*raw)[31]) & 0xC0, 0x40);
    EXPECT_EQ(base::Base64Decode(k->public_key)->size(), kKeyLen);
    EXPECT_EQ(PublicKeyFromPrivate(k->private_key).value(), k->public_key);
  }
}

TEST(Keys, PublicKeyMatchesTheReferenceTool) {
  // Without this check a missing tool would make WgPubkey return "" and look like a wrong public
  // key.
  if (std::system("command -v wg >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "wg (wireguard-tools) cannot be run here";
  }
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(GenerateKeypair()->private_key);
  // Unclamped bytes: both sides must clamp the same way.
  for (int i = 0; i < 3; ++i) keys.push_back(base::Base64Encode(base::RandomBytes(kKeyLen)));
  // Every bit that clamping clears is set here: the first byte must go from 0xff to 0xf8 and the
  // last from 0xff to 0x7f.
  keys.push_back(base::Base64Encode(std::string(kKeyLen, '\xff')));
  for (const std::string& priv : keys) {
    auto pub = PublicKeyFromPrivate(priv);
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(*pub, WgPubkey(priv));
  }
}

TEST(Keys, SharedSecretFollowsTheX25519VectorsAndIsSymmetric) {
  // The Diffie-Hellman example of RFC 7748, section 6.1.
  const std::string alice =
      B64FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob =
      B64FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(PublicKeyFromPrivate(alice).value(),
            B64FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  // Bob's public key is derived and checked against the vector before it is used, so a later
  // mismatch points at the shared secret step.
  const std::string bob_pub = PublicKeyFromPrivate(bob).value();
  EXPECT_EQ(bob_pub,
            B64FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));

  auto ab = SharedSecret(alice, bob_pub);
  auto ba = SharedSecret(bob, PublicKeyFromPrivate(alice).value());
  ASSERT_TRUE(ab && ba);
  // SharedSecret takes base64 keys but returns raw bytes, hence the hex encoding for the
  // comparison.
  EXPECT_EQ(base::HexEncode(*ab),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);

  auto x = GenerateKeypair().value();
  auto y = GenerateKeypair().value();
  EXPECT_EQ(SharedSecret(x.private_key, y.public_key).value(),
            SharedSecret(y.private_key, x.public_key).value());
}

TEST(Keys, ErrorTexts) {
  const std::string good = GenerateKeypair()->private_key;
  // Valid base64 of the wrong length: it gets past decoding and must fail on the 16-byte size.
  const std::string short_key = base::Base64Encode(std::string(16, 'k'));
  const std::string zero_point = base::Base64Encode(std::string(kKeyLen, '\0'));

  struct Case {
    std::string name;
    base::Error err;
    std::string text;
  };
  // The offset counts from zero, so the asterisk in "not*base64" is byte 3. Errors about our own
  // key give no detail of its content, while a peer key is quoted with its tab escaped.
  const Case cases[] = {
      {"not base64", PublicKeyFromPrivate("not*base64").error(),
       "private key is not valid base64: illegal base64 data at input byte 3"},
      {"short", PublicKeyFromPrivate(short_key).error(),
       "private key decodes to 16 bytes, want 32"},
      {"own key not a key", SharedSecret(short_key, good).error(),
       "engine: this device's private key is not a key"},
      {"own key not base64", SharedSecret("%%", good).error(),
       "engine: this device's private key is not a key"},
      {"peer not a key", SharedSecret(good, "peer\tkey").error(),
       "engine: peer key \"peer\\tkey\" is not a key"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.text(), c.text) << c.name;

  auto low = SharedSecret(good, zero_point);
  ASSERT_FALSE(low);
  // Only the prefix is pinned, not the cause that follows it. The private key must not appear
  // anywhere in the message.
  EXPECT_THAT(low.error().text(), ::testing::StartsWith("engine: shared secret: "));
  EXPECT_THAT(low.error().text(), ::testing::Not(::testing::HasSubstr(good)));
}

// Every block a wiping buffer allocates and frees, with whether each held
// only zeros when it was freed. Read while the block is still allocated.
struct BlockLog {
  int allocated = 0;
  std::vector<bool> freedZeroed;
};
// Global because containers create and copy allocators freely, so a log inside one would be
// scattered among the copies.
BlockLog blocks;

template <class T>
struct CheckingAllocator {
  using value_type = T;
  // The allocator has no state. The converting constructor lets containers rebind it to another
  // element type.
  CheckingAllocator() = default;
  template <class U>
  CheckingAllocator(const CheckingAllocator<U>&) {}
  T* allocate(size_t n) {
    ++blocks.allocated;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    // The scan covers all n elements of the block, not just the part in use, so leftovers beyond
    // the current length are caught too.
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    bool zero = true;
    for (size_t i = 0; i < n * sizeof(T); ++i) zero = zero && bytes[i] == 0;
    blocks.freedZeroed.push_back(zero);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CheckingAllocator<U>&) const {
    // Equal allocators let a container take over another's block on a move instead of copying its
    // contents.
    return true;
  }
};

using CheckedSecret = BasicSecretString<WipingAllocator<char, CheckingAllocator<char>>>;

TEST(SecretString, EveryBlockItLetsGoOfIsZeroed) {
  blocks = {};
  {
    // The strings live in this inner scope so that their last blocks are freed before the log is
    // judged.
    CheckedSecret s;
    // 40 appends of 25 characters give the 1000 checked below; the steps are small so that growth
    // leaves outgrown blocks behind, each holding key characters.
    for (int i = 0; i < 40; ++i) s.Append(std::string(25, 'k'));  // grows through several blocks
    EXPECT_EQ(s.size(), 1000u);
    CheckedSecret moved(std::move(s));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(moved.View(), std::string(1000, 'k'));
    moved.Clear();
    EXPECT_TRUE(moved.empty());
    moved.Append("k");
    CheckedSecret assigned;
    assigned.Append(std::string(100, 'k'));
    assigned = std::move(moved);  // the block it held goes
    EXPECT_EQ(assigned.View(), "k");
  }
  // Guards against an empty pass: with no blocks logged, the loop over them would succeed without
  // checking anything.
  EXPECT_GE(blocks.freedZeroed.size(), 3u) << "the growth reallocated";
  EXPECT_EQ(static_cast<int>(blocks.freedZeroed.size()), blocks.allocated)
      << "every block was freed";
  for (size_t i = 0; i < blocks.freedZeroed.size(); ++i)
    EXPECT_TRUE(blocks.freedZeroed[i]) << "block " << i;
}

TEST(SecretString, TheDeviceTextIsWrittenIntoOneBlock) {
  blocks = {};
  // Raw key bytes, not text: 32 bytes of 0xab must come out as "ab" repeated 32 times.
  const std::string key(kKeyLen, '\xab');
  const std::string peers = "public_key=" + std::string(64, '1') + "\nallowed_ip=100.83.0.2/32\n";
  {
    CheckedSecret text;
    writeDeviceText(text, key, 51820, peers);
    std::string hex;
    for (size_t i = 0; i < kKeyLen; ++i) hex += "ab";
    EXPECT_EQ(text.View(), "private_key=" + hex + "\nlisten_port=51820\n" + peers);
    // Checked while the text is still alive. The whole text is 196 characters, 95 for the key and
    // port lines and 101 for the peers, so the room must be obtained before the key is written;
    // growing later would raise the count to 2.
    EXPECT_EQ(blocks.allocated, 1) << "no reallocation copied the key";
  }
  ASSERT_EQ(blocks.freedZeroed.size(), 1u);
  EXPECT_TRUE(blocks.freedZeroed[0]);
}

}  // namespace
}  // namespace engine
