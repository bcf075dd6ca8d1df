#include "pkgfile/signature.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "pkgfile/curve25519.h"
#include "pkgfile/package_format.h"
#include "pkgfile/sig_hash.h"
#include "tools/key_files.h"
#include "tools/signer.h"

namespace {

using Digest = std::array<uint8_t, kDigestSize>;
using Signature = std::array<uint8_t, kSignatureSize>;
using Key = std::array<uint8_t, kPublicKeySize>;

// A signature made outside this code base, by an independent reference of
// the scheme: private key 0x0123...bcde, digest bytes 0x10..0x23.
const char kPinnedKey[] =
    "3fbadfdc7e2bb9015d7266079af934cc07cd9e37ceb43721d682fa8d0fd0cd10";
const char kPinnedSignature[] =
    "101112131415161718191a1b1c1d1e1f20212223"
    "f0a26018f68e451b3ea0a63a693ee37c"
    "7432e129c0055e4cce64900ea649e4fdde28f87b9f3aca0960257b74134e8208";

// The order of G and p = 2^255 - 19, little-endian.
const char kOrderHex[] =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
const char kPrimeHex[] =
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

template <size_t N>
std::array<uint8_t, N> decode(const std::string& hex) {
  std::array<uint8_t, N> bytes{};
  EXPECT_TRUE(fromHex(hex, bytes.data(), N)) << hex;
  return bytes;
}

Digest digestOf(uint8_t seed) {
  Digest d;
  for (size_t i = 0; i < d.size(); ++i) {
    d[i] = static_cast<uint8_t>(seed * 37 + i * 11);
  }
  return d;
}

// a + b and a - b of 256-bit little-endian numbers, modulo 2^256.
void addInto(uint8_t* a, const uint8_t* b) {
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned t = a[i] + b[i] + carry;
    a[i] = static_cast<uint8_t>(t);
    carry = t >> 8;
  }
}

void subtractFrom(uint8_t* a, const uint8_t* b) {
  int borrow = 0;
  for (size_t i = 0; i < 32; ++i) {
    int t = a[i] - b[i] - borrow;
    a[i] = static_cast<uint8_t>(t);
    borrow = t < 0;
  }
}

bool isBelow(const uint8_t* a, const uint8_t* b) {
  for (size_t i = 32; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

class SignatureTest : public ::testing::Test {
 protected:
  SignatureTest() {
    EXPECT_TRUE(generateKey(&key_));
    publicKeyOf(key_, publicKey_.data());
  }

  Signature sign(const Digest& digest) const {
    Signature s;
    signDigest(key_, digest.data(), s.data());
    return s;
  }

  bool check(const Digest& digest, const Signature& signature) const {
    return checkSignature(digest.data(), signature.data(), publicKey_.data());
  }

  PrivateKey key_;
  Key publicKey_;
};

TEST_F(SignatureTest, AcceptsSignaturesOfEveryDigest) {
  Digest zeros{};
  Digest ones;
  ones.fill(0xFF);
  for (const Digest& digest : {zeros, ones, digestOf(1), digestOf(2)}) {
    SCOPED_TRACE(toHex(digest.data(), digest.size()));
    EXPECT_TRUE(check(digest, sign(digest)));
  }
}

TEST_F(SignatureTest, AcceptsTheIndependentlyMadeSignature) {
  Key key = decode<kPublicKeySize>(kPinnedKey);
  Signature signature = decode<kSignatureSize>(kPinnedSignature);
  Digest digest;
  std::memcpy(digest.data(), signature.data(), kDigestSize);
  EXPECT_TRUE(checkSignature(digest.data(), signature.data(), key.data()));
  EXPECT_FALSE(check(digest, signature));  // another key
}

TEST_F(SignatureTest, RejectsAnyChangedByte) {
  Digest digest = digestOf(3);
  Signature good = sign(digest);
  ASSERT_TRUE(check(digest, good));
  // D (bytes 0..19) fails the digest comparison; r and v fail the curve
  // check. One bit per byte, a different bit each time.
  for (size_t i = 0; i < kSignatureSize; ++i) {
    Signature bad = good;
    bad[i] ^= static_cast<uint8_t>(1 << (i % 8));
    EXPECT_FALSE(check(digest, bad)) << "byte " << i;
  }
  // The payload intact but the package's digest different.
  Digest other = digest;
  other[19] ^= 0x80;
  EXPECT_FALSE(check(other, good));
}

TEST_F(SignatureTest, RejectsAnotherKey) {
  Digest digest = digestOf(4);
  Signature signature = sign(digest);
  PrivateKey otherKey;
  ASSERT_TRUE(generateKey(&otherKey));
  Key other;
  publicKeyOf(otherKey, other.data());
  EXPECT_FALSE(checkSignature(digest.data(), signature.data(), other.data()));
}

TEST_F(SignatureTest, RejectsDegenerateSignatures) {
  Digest digest = digestOf(5);
  Signature zeroV = sign(digest);
  std::memset(zeroV.data() + kSignatureVOffset, 0, 32);
  EXPECT_FALSE(check(digest, zeroV));

  Digest zeroDigest{};
  Signature zeros{};
  EXPECT_FALSE(check(zeroDigest, zeros));
}

// v is used as read, all 256 bits: v + l names the same multiple of P.
TEST_F(SignatureTest, UsesVAsReadWithoutReduction) {
  Digest digest = digestOf(6);
  Signature signature = sign(digest);
  auto order = decode<32>(kOrderHex);
  addInto(signature.data() + kSignatureVOffset, order.data());
  EXPECT_TRUE(check(digest, signature));
}

// With P = G (x = 9) and v = l - (h mod l), v P + h G is infinity, which is
// hashed as 32 zero bytes: choosing r from that hash makes a valid
// signature, and so pins the rule for infinity without the signer.
TEST_F(SignatureTest, InfinityCommitmentHashesAsZeroBytes) {
  Digest digest = digestOf(7);
  uint8_t zeros[32] = {};
  uint8_t t[kSigHashSize];
  sigHash(zeros, sizeof(zeros), t);

  Signature signature{};
  std::memcpy(signature.data(), digest.data(), kDigestSize);
  std::memcpy(signature.data() + kSignatureROffset, t, 16);

  uint8_t h[kSigHashSize];
  sigHash(digest.data(), kDigestSize, h);
  for (size_t i = 0; i < 16; ++i) h[8 + i] ^= t[i];
  h[0] &= 0xF8;
  h[31] &= 0x7F;
  h[31] |= 0x40;
  auto order = decode<32>(kOrderHex);
  while (!isBelow(h, order.data())) subtractFrom(h, order.data());
  uint8_t* v = signature.data() + kSignatureVOffset;
  std::memcpy(v, order.data(), 32);
  subtractFrom(v, h);

  Key g{};
  g[0] = 9;
  EXPECT_TRUE(checkSignature(digest.data(), signature.data(), g.data()));
  // Any other r breaks it.
  signature[kSignatureROffset] ^= 1;
  EXPECT_FALSE(checkSignature(digest.data(), signature.data(), g.data()));
}

TEST_F(SignatureTest, KeysThatNameNoCurvePointFail) {
  Digest digest = digestOf(8);
  Signature signature = sign(digest);
  auto prime = decode<32>(kPrimeHex);
  Key withTopBit = publicKey_;
  withTopBit[31] |= 0x80;
  Key unreduced = publicKey_;
  addInto(unreduced.data(), prime.data());  // below 2^256 while x < 2^255
  Key twist{};
  twist[0] = 2;
  Key zero{};  // the point (0, 0), of order 2
  struct {
    const char* name;
    Key key;
  } cases[] = {{"bit 255 set", withTopBit},
               {"x + p", unreduced},
               {"x on the twist", twist},
               {"x = 0", zero}};
  for (const auto& c : cases) {
    EXPECT_FALSE(checkSignature(digest.data(), signature.data(), c.key.data()))
        << c.name;
  }
}

TEST(TrustedKeyTest, NamesACurvePointAndVerifiesTheMatchingSigner) {
  curve25519::Point p;
  EXPECT_TRUE(curve25519::pointFromX(trustedPublicKey(), &p));

  Key development;
  publicKeyOf(developmentKey(), development.data());
  if (std::memcmp(development.data(), trustedPublicKey(), kPublicKeySize) !=
      0) {
    GTEST_SKIP() << "built with a trusted key other than the development key";
  }
  Digest digest = digestOf(9);
  Signature signature;
  signDigest(developmentKey(), digest.data(), signature.data());
  EXPECT_TRUE(
      checkSignature(digest.data(), signature.data(), trustedPublicKey()));
}

}  // namespace
