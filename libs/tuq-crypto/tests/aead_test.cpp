/*
 * Tests the ChaCha20-Poly1305 seal and open functions, first against the Wycheproof vectors and
 * then with one fixed key, nonce, associated data and message shared through a fixture. The
 * fixture tests cover the edges of the interface: empty and too short input, sealing and opening
 * within one buffer, and what a refused call leaves behind. The last test reads the processor's
 * own record of register use after each call.
 */
#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <functional>
#include <optional>

#include "tuq/crypto/aead.hpp"
#include "vectors.hpp"

namespace tuq::crypto {
namespace {

using vectors::hex;
using vectors::Value;
namespace aead = chacha20poly1305;

constexpr const char* chacha20_poly1305_vectors = "wycheproof/chacha20_poly1305_test.json";

// The copy is bounded only by the input, so the caller must have checked that it is no longer than
// a nonce.
aead::Nonce nonce_of(ByteView bytes) {
  aead::Nonce nonce{};
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

// Nonces of other lengths cannot be expressed in the interface at all; those
// cases are all expected to be invalid.
TEST(ChaCha20Poly1305, WycheproofEveryCase) {
  const vectors::File file(chacha20_poly1305_vectors);
  file.for_each_case([&](const Value&, const Value& test) {
    const bool valid = vectors::text(test, "result") == "valid";
    const Bytes iv = hex(test, "iv");
    const Bytes key_bytes = hex(test, "key");
    // Key and Nonce have fixed sizes, so a case of another size ends here, and the vector itself
    // must call it invalid.
    if (iv.size() != aead::nonce_size || key_bytes.size() != aead::key_size) {
      EXPECT_FALSE(valid);
      return;
    }
    const aead::Key key(key_bytes);
    const aead::Nonce nonce = nonce_of(iv);
    const Bytes aad = hex(test, "aad");
    const Bytes message = hex(test, "msg");
    // The vectors keep ciphertext and tag apart, while open expects the tag right behind the
    // ciphertext.
    const Bytes sealed = concat({hex(test, "ct"), hex(test, "tag")});

    const std::optional<SecretBytes> opened = aead::open(key, nonce, aad, sealed);
    if (valid) {
      // A failed ASSERT returns from this lambda only, which ends the current case and not the
      // whole run.
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(to_bytes(opened->view()), message);
      const std::optional<Bytes> encrypted = aead::seal(key, nonce, aad, message);
      ASSERT_TRUE(encrypted.has_value());
      EXPECT_EQ(*encrypted, sealed);
    } else {
      EXPECT_FALSE(opened.has_value());
    }
  });
}

// With key and nonce fixed, sealing the same input twice gives the same bytes, which lets tests
// compare two separate seals.
class ChaCha20Poly1305Message : public testing::Test {
 protected:
  const aead::Key key{Bytes(32, 0x42)};
  const aead::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes aad = Bytes{0xaa, 0xbb};
  const Bytes message = Bytes(100, 0x5a);
};

TEST_F(ChaCha20Poly1305Message, ShorterThanTagIsRefused) {
  // One byte less than the 16-byte tag, so there is no complete tag to check.
  EXPECT_FALSE(aead::open(key, nonce, aad, Bytes(15, 0)).has_value());
}

TEST_F(ChaCha20Poly1305Message, EmptyPlaintextRoundTrips) {
  const std::optional<Bytes> sealed = aead::seal(key, nonce, aad, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), aead::tag_size);
  const std::optional<SecretBytes> opened = aead::open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

// The buffer holds 100 message bytes plus 16 for the tag. Sealing reads its first 100 bytes and
// overwrites all 116; opening writes the plaintext back over the ciphertext. The separate seal in
// between shows that the overlap did not alter the result.
TEST_F(ChaCha20Poly1305Message, InPlaceSealAndOpen) {
  Bytes buffer = message;
  buffer.resize(message.size() + aead::tag_size);
  ASSERT_TRUE(aead::seal(key, nonce, aad, ByteView(buffer).first(message.size()), buffer));
  EXPECT_EQ(buffer, *aead::seal(key, nonce, aad, message));
  ASSERT_TRUE(aead::open(key, nonce, aad, buffer, MutableByteView(buffer).first(message.size())));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(message.size())), message);
}

TEST_F(ChaCha20Poly1305Message, FailedOpenWipesOutput) {
  Bytes sealed = *aead::seal(key, nonce, aad, message);
  sealed[3] ^= 1;
  // Filled with 0xff so that the zeros expected below can only come from the refused open.
  Bytes output(message.size(), 0xff);
  EXPECT_FALSE(aead::open(key, nonce, aad, sealed, output));
  EXPECT_EQ(output, Bytes(message.size(), 0));
}

TEST_F(ChaCha20Poly1305Message, WrongOutputSizeIsRefused) {
  // Sized for the message alone, 16 bytes short of what the tag needs.
  Bytes output(message.size(), 0);
  EXPECT_FALSE(aead::seal(key, nonce, aad, message, output));
}

// Whether the processor counts the upper halves of the 256-bit registers as
// in use (XGETBV with ECX = 1, bit 2); nothing where it cannot tell.
std::optional<bool> upper_vector_state_in_use() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // XGETBV is an invalid instruction unless the system has enabled it, which OSXSAVE reports, so
  // this check must come first.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return std::nullopt;
  // Bit 2 of this leaf says whether XGETBV accepts ECX = 1, the form used below.
  if (__get_cpuid_count(0xd, 1, &eax, &ebx, &ecx, &edx) == 0 || (eax & (1U << 2)) == 0) return std::nullopt;
  unsigned low = 0, high = 0;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
  return (low & (1U << 2)) != 0;
#else
  return std::nullopt;
#endif
}

// The payload hash runs on the threads that seal and open chunks, and its
// 128-bit instructions run slower while those halves are in use.
TEST_F(ChaCha20Poly1305Message, LeavesTheUpperVectorStateUnused) {
  if (!upper_vector_state_in_use()) GTEST_SKIP() << "this processor does not say which register states are in use";
  const Bytes chunk(65536, 0x5a);
  Bytes tampered = *aead::seal(key, nonce, aad, chunk);
  tampered[7] ^= 1;
  struct Case {
    const char* name;
    std::function<bool()> run;
  };
  // Each entry returns true when the call ended as intended, so the refused open negates its
  // result. The tampered input is sealed beforehand, leaving the open as the only call that entry
  // makes.
  const Case cases[] = {
      {"seal of nothing", [&] { return aead::seal(key, nonce, aad, {}).has_value(); }},
      {"seal of 15 bytes", [&] { return aead::seal(key, nonce, aad, ByteView(message).first(15)).has_value(); }},
      {"seal of a chunk", [&] { return aead::seal(key, nonce, aad, chunk).has_value(); }},
      {"open of a chunk", [&] { return aead::open(key, nonce, aad, *aead::seal(key, nonce, aad, chunk)).has_value(); }},
      {"refused open", [&] { return !aead::open(key, nonce, aad, tampered).has_value(); }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.run()) << c.name;
    // Read straight after the call. An empty optional does not equal false, so losing the answer
    // midway would fail too.
    EXPECT_EQ(upper_vector_state_in_use(), false) << c.name;
  }
}

}  // namespace
}  // namespace tuq::crypto
