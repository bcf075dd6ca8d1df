#include "tools/signer.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkgfile/curve25519.h"
#include "pkgfile/package_format.h"
#include "pkgfile/signature.h"
#include "tools/key_files.h"

namespace {

using Scalar = std::array<uint8_t, 32>;
using Digest = std::array<uint8_t, kDigestSize>;
using Signature = std::array<uint8_t, kSignatureSize>;

const char kOrderHex[] =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// A key and signature computed by an independent reference of the scheme
// (exact integer arithmetic, affine group law): d = 0x0123...bcde, which is
// not normalised (its d^-1 G has an odd y), signing the digest 0x10..0x23.
const char kPinnedPrivateKey[] =
    "debc9a78563412f0debc9a78563412f0debc9a78563412f0debc9a7856341200";
const char kPinnedPublicKey[] =
    "3fbadfdc7e2bb9015d7266079af934cc07cd9e37ceb43721d682fa8d0fd0cd10";
const char kPinnedSignature[] =
    "101112131415161718191a1b1c1d1e1f20212223"
    "f0a26018f68e451b3ea0a63a693ee37c"
    "7432e129c0055e4cce64900ea649e4fdde28f87b9f3aca0960257b74134e8208";

Scalar scalar(const std::string& hex) {
  Scalar s{};
  EXPECT_TRUE(fromHex(hex, s.data(), s.size())) << hex;
  return s;
}

PrivateKey keyFrom(const Scalar& d) {
  PrivateKey key;
  std::memcpy(key.d, d.data(), sizeof(key.d));
  return key;
}

// l - d, for d below l.
PrivateKey negated(const PrivateKey& key) {
  Scalar order = scalar(kOrderHex);
  PrivateKey r;
  int borrow = 0;
  for (size_t i = 0; i < 32; ++i) {
    int t = order[i] - key.d[i] - borrow;
    r.d[i] = static_cast<uint8_t>(t);
    borrow = t < 0;
  }
  return r;
}

bool isBelowOrder(const PrivateKey& key) {
  Scalar order = scalar(kOrderHex);
  for (size_t i = 32; i-- > 0;) {
    if (key.d[i] != order[i]) return key.d[i] < order[i];
  }
  return false;
}

std::string publicHex(const PrivateKey& key) {
  uint8_t p[kPublicKeySize];
  publicKeyOf(key, p);
  return toHex(p, sizeof(p));
}

Signature sign(const PrivateKey& key, const Digest& digest) {
  Signature s;
  signDigest(key, digest.data(), s.data());
  return s;
}

bool verifies(const PrivateKey& key, const Digest& digest,
              const Signature& signature) {
  uint8_t p[kPublicKeySize];
  publicKeyOf(key, p);
  return checkSignature(digest.data(), signature.data(), p);
}

Digest digestOf(uint8_t seed) {
  Digest d;
  for (size_t i = 0; i < d.size(); ++i) {
    d[i] = static_cast<uint8_t>(seed * 97 + i * 3);
  }
  return d;
}

TEST(SignerTest, MatchesTheIndependentReference) {
  PrivateKey asGiven = keyFrom(scalar(kPinnedPrivateKey));
  Digest digest;
  ASSERT_TRUE(fromHex("101112131415161718191a1b1c1d1e1f20212223", digest.data(),
                      digest.size()));
  // l - d names the inverse public point: the same x, the other y. Signing
  // with either must pick the scalar whose point has the even y.
  for (const PrivateKey& key : {asGiven, negated(asGiven)}) {
    EXPECT_EQ(kPinnedPublicKey, publicHex(key));
    Signature s = sign(key, digest);
    EXPECT_EQ(kPinnedSignature, toHex(s.data(), s.size()));
  }
}

// The stored d must satisfy d * P = G for the P the verifier lifts from x
// (the even y); with the odd y it would be -G and every signature would
// fail.
TEST(SignerTest, GeneratedKeysAreNormalisedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    PrivateKey key;
    ASSERT_TRUE(generateKey(&key));
    EXPECT_TRUE(isBelowOrder(key));
    EXPECT_TRUE(seen.insert(toHex(key.d, sizeof(key.d))).second);

    uint8_t x[kPublicKeySize];
    publicKeyOf(key, x);
    curve25519::Point p;
    ASSERT_TRUE(curve25519::pointFromX(x, &p));
    curve25519::Point dp = curve25519::multiply(key.d, p);
    curve25519::Point g = curve25519::basePoint();
    EXPECT_FALSE(dp.isInfinity);
    EXPECT_EQ(toHex(g.x, 32) + toHex(g.y, 32),
              toHex(dp.x, 32) + toHex(dp.y, 32));
  }
}

TEST(SignerTest, SignaturesVerifyWhetherOrNotTheKeyIsNormalised) {
  PrivateKey key;
  ASSERT_TRUE(generateKey(&key));
  PrivateKey other = negated(key);
  EXPECT_EQ(publicHex(key), publicHex(other));
  for (uint8_t seed = 0; seed < 3; ++seed) {
    Digest digest = digestOf(seed);
    Signature s = sign(key, digest);
    EXPECT_TRUE(verifies(key, digest, s));
    Signature t = sign(other, digest);
    EXPECT_EQ(toHex(s.data(), s.size()), toHex(t.data(), t.size()));
  }
}

// A reused nonce would give away d; one per digest, and the same digest
// signs the same way every time.
TEST(SignerTest, NonceIsDeterministicPerDigestAndNeverShared) {
  PrivateKey key = developmentKey();
  std::set<std::string> rs;
  for (uint8_t seed = 0; seed < 6; ++seed) {
    Digest digest = digestOf(seed);
    Signature s = sign(key, digest);
    Signature again = sign(key, digest);
    EXPECT_EQ(toHex(s.data(), s.size()), toHex(again.data(), again.size()));
    EXPECT_TRUE(
        rs.insert(toHex(s.data() + kSignatureROffset, kSignatureRSize)).second)
        << "r repeated for digest " << int{seed};
  }
  // The same digest under another key gets another nonce.
  PrivateKey other;
  ASSERT_TRUE(generateKey(&other));
  Signature s = sign(other, digestOf(0));
  EXPECT_EQ(0u, rs.count(toHex(s.data() + kSignatureROffset, kSignatureRSize)));
}

// The range every private key must lie in: [1, l).
TEST(SignerTest, SecretsMustLieBelowTheGroupOrder) {
  EXPECT_TRUE(isSecretInRange(keyFrom(scalar(kPinnedPrivateKey))));
  EXPECT_FALSE(isSecretInRange(PrivateKey{}));
  EXPECT_FALSE(isSecretInRange(keyFrom(scalar(kOrderHex))));
  Scalar below = scalar(kOrderHex);
  below[0] -= 1;
  EXPECT_TRUE(isSecretInRange(keyFrom(below)));
}

// Keys across [1, l): the smallest, whose short numbers take other paths
// through the big-number code; l - 1 and l - 2; the halves of l, inverses
// of -2 and 2; both sides of 2^252; and fresh keys. For each, d times the
// lifted public point is G or -G (both have G's x), every signature
// verifies with v reduced below l, and l - d signs the same way.
TEST(SignerTest, KeysAcrossTheRangeInvertBackToGAndSignVerifiably) {
  struct Case {
    std::string name;
    PrivateKey key;
  };
  std::vector<Case> cases = {
      {"1", keyFrom(scalar("01000000000000000000000000000000"
                           "00000000000000000000000000000000"))},
      {"2", keyFrom(scalar("02000000000000000000000000000000"
                           "00000000000000000000000000000000"))},
      {"2^64 + 1", keyFrom(scalar("01000000000000000100000000000000"
                                  "00000000000000000000000000000000"))},
      {"l - 1", keyFrom(scalar("ecd3f55c1a631258d69cf7a2def9de14"
                               "00000000000000000000000000000010"))},
      {"l - 2", keyFrom(scalar("ebd3f55c1a631258d69cf7a2def9de14"
                               "00000000000000000000000000000010"))},
      {"(l - 1) / 2", keyFrom(scalar("f6e97a2e8d31092c6bce7b51ef7c6f0a"
                                     "00000000000000000000000000000008"))},
      {"(l + 1) / 2", keyFrom(scalar("f7e97a2e8d31092c6bce7b51ef7c6f0a"
                                     "00000000000000000000000000000008"))},
      {"2^252 - 1", keyFrom(scalar("ffffffffffffffffffffffffffffffff"
                                   "ffffffffffffffffffffffffffffff0f"))},
      {"2^252", keyFrom(scalar("00000000000000000000000000000000"
                               "00000000000000000000000000000010"))},
  };
  for (int i = 0; i < 12; ++i) {
    PrivateKey key;
    ASSERT_TRUE(generateKey(&key));
    cases.push_back({"generated " + std::to_string(i), key});
  }

  const curve25519::Point g = curve25519::basePoint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t x[kPublicKeySize];
    publicKeyOf(c.key, x);
    curve25519::Point p;
    ASSERT_TRUE(curve25519::pointFromX(x, &p));
    curve25519::Point dp = curve25519::multiply(c.key.d, p);
    EXPECT_FALSE(dp.isInfinity);
    EXPECT_EQ(toHex(g.x, 32), toHex(dp.x, 32));

    PrivateKey other = negated(c.key);
    for (uint8_t seed = 0; seed < 2; ++seed) {
      Digest digest = digestOf(seed);
      Signature s = sign(c.key, digest);
      EXPECT_TRUE(verifies(c.key, digest, s));
      // The verifier would accept v + l too; only the signer keeps v below l.
      PrivateKey v;
      std::memcpy(v.d, s.data() + kSignatureVOffset, sizeof(v.d));
      EXPECT_TRUE(isBelowOrder(v)) << toHex(v.d, sizeof(v.d));
      Signature t = sign(other, digest);
      EXPECT_EQ(toHex(s.data(), s.size()), toHex(t.data(), t.size()));
    }
  }
}

// Numbers where a lower byte decides the range check, or where the top
// byte must win over lower ones that are larger than l's.
TEST(SignerTest, RangeCheckWeighsEveryByte) {
  struct Case {
    const char* name;
    const char* hex;
    bool inRange;
  };
  const Case cases[] = {
      {"1", "0100000000000000000000000000000000000000000000000000000000000000",
       true},
      {"l - 2^120",
       "edd3f55c1a631258d69cf7a2def9de1300000000000000000000000000000010",
       true},
      {"2^252 - 1",
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0f",
       true},
      {"l + 1",
       "eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
       false},
      {"l + 2^128",
       "edd3f55c1a631258d69cf7a2def9de1401000000000000000000000000000010",
       false},
      {"2^256 - 1",
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.inRange, isSecretInRange(keyFrom(scalar(c.hex)))) << c.name;
  }
}

}  // namespace
