// Attempts to get a package past the signature check without the private
// key, and the limits of what a valid signature vouches for. The tamper
// tables of the reader and signature tests change bytes of a genuine
// package; these build whole signatures the way an attacker could.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "pkgfile/curve25519.h"
#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "pkgfile/sig_hash.h"
#include "pkgfile/signature.h"
#include "tests/package_fixtures.h"
#include "tools/package_builder.h"
#include "tools/key_files.h"
#include "tools/signer.h"

namespace {

using Scalar = std::array<uint8_t, kSignatureScalarSize>;

// l, the order of G, little-endian.
const char kOrderHex[] =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

Scalar order() {
  Scalar l{};
  EXPECT_TRUE(fromHex(kOrderHex, l.data(), l.size()));
  return l;
}

// a + b modulo 2^256; true when the sum did not wrap.
bool addInto(Scalar* a, const Scalar& b) {
  unsigned carry = 0;
  for (size_t i = 0; i < a->size(); ++i) {
    unsigned t = (*a)[i] + b[i] + carry;
    (*a)[i] = static_cast<uint8_t>(t);
    carry = t >> 8;
  }
  return carry == 0;
}

std::string bytesOf(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

Scalar scalarAt(const std::string& signature) {
  Scalar v;
  std::memcpy(v.data(), signature.data() + kSignatureVOffset, v.size());
  return v;
}

// A Signature payload from its three fields.
std::string payloadOf(const std::string& digest, const std::string& r,
                      const Scalar& v) {
  return digest + r + bytesOf(v.data(), v.size());
}

PackageRecipe targetPackage(const std::string& name, const std::string& data) {
  PackageRecipe recipe;
  recipe.name = name;
  recipe.version = makeVersion(2, 0, 'f', 0);
  recipe.buildTime = 1700000000;
  recipe.filesPayload = compressFiles({{"bin/" + name, data}});
  return recipe;
}

class SignatureSoundnessTest : public ::testing::Test {
 protected:
  SignatureSoundnessTest() : target_(targetPackage("target", "payload")) {
    const std::string body = buildPackageBody(target_);
    genuine_ = body.substr(body.size() - kSignatureSize);
    digest_ = sha1Of(body.substr(0, body.size() - kSignatureSize));
  }

  // The results of every Signature part of a file, in order, checked the
  // way the installation reads a file, against the key the builder signs
  // with.
  static std::vector<bool> verifyAll(const std::string& bytes) {
    std::istringstream source(bytes);
    PackageReader reader(source, true, nullptr);
    for (int32_t id : {1, 18, 20, 16, 3, 19, 17, 21, 4, 9}) reader.want(id);
    std::vector<bool> results;
    while (reader.nextPart() >= 0) {
      if (reader.atPart(PartType::Signature)) {
        results.push_back(reader.verifySignature(developmentPublicKey()));
      }
    }
    return results;
  }

  // Whether the target package carrying this Signature payload passes.
  bool verifiesWith(const std::string& payload) const {
    PackageRecipe recipe = target_;
    recipe.signaturePayload = payload;
    return verifyAll(buildPackage(recipe)) == std::vector<bool>{true};
  }

  // A signature that would pass a check which leaves r out of h: with r
  // not bound into h, anyone picks v, computes the commitment v P + h G
  // from public values and takes r from its hash.
  std::string forgeWithRLeftOut(const Scalar& v) const {
    const uint8_t* digest = reinterpret_cast<const uint8_t*>(digest_.data());
    const uint8_t noR[kSignatureRSize] = {};
    uint8_t h[kSignatureScalarSize];
    signatureChallenge(digest, noR, h);
    curve25519::Point p;
    EXPECT_TRUE(curve25519::pointFromX(developmentPublicKey(), &p));
    curve25519::Point commitment =
        curve25519::multiplyAndAdd(v.data(), p, h, curve25519::basePoint());
    uint8_t t[kSigHashSize];
    sigHash(commitment.x, curve25519::kElementSize, t);
    return payloadOf(digest_, bytesOf(t, kSignatureRSize), v);
  }

  std::string genuineR() const {
    return genuine_.substr(kSignatureROffset, kSignatureRSize);
  }

  PackageRecipe target_;
  std::string genuine_;  // the target's Signature payload
  std::string digest_;   // D of the target's covered bytes
};

TEST_F(SignatureSoundnessTest, SignaturesMadeWithoutTheKeyFail) {
  const Scalar zero{};
  const Scalar l = order();
  Scalar one{};
  one[0] = 1;
  Scalar allOnes;
  allOnes.fill(0xFF);
  const Scalar genuineV = scalarAt(genuine_);
  Scalar topBitFlipped = genuineV;
  topBitFlipped[31] ^= 0x80;

  // r and v that the key made for another package's bytes.
  std::string otherBody = buildPackageBody(targetPackage("other", "other"));
  std::string otherSignature =
      otherBody.substr(otherBody.size() - kSignatureSize);

  // The private key 1, whose public key is G itself: a check that put G in
  // place of the trusted key would take its signatures.
  PrivateKey unit{};
  unit.d[0] = 1;
  uint8_t unitSignature[kSignatureSize];
  signDigest(unit, reinterpret_cast<const uint8_t*>(digest_.data()),
             unitSignature);

  struct Case {
    const char* label;
    std::string payload;
  };
  const Case cases[] = {
      {"all 68 bytes zero", std::string(kSignatureSize, '\0')},
      {"own digest, r and v zero",
       payloadOf(digest_, std::string(kSignatureRSize, '\0'), zero)},
      {"own digest, genuine v, r zero",
       payloadOf(digest_, std::string(kSignatureRSize, '\0'), genuineV)},
      {"own digest, genuine v, r all ones",
       payloadOf(digest_, std::string(kSignatureRSize, '\xff'), genuineV)},
      {"own digest, genuine r, v = l", payloadOf(digest_, genuineR(), l)},
      {"own digest, r zero, v = l",
       payloadOf(digest_, std::string(kSignatureRSize, '\0'), l)},
      {"genuine signature with bit 255 of v flipped",
       payloadOf(digest_, genuineR(), topBitFlipped)},
      {"r and v of another package, own digest",
       digest_ + otherSignature.substr(kSignatureROffset)},
      {"signed with the key whose public point is G",
       bytesOf(unitSignature, kSignatureSize)},
      {"r left out of h, v = 0", forgeWithRLeftOut(zero)},
      {"r left out of h, v = l", forgeWithRLeftOut(l)},
      {"r left out of h, v = 1", forgeWithRLeftOut(one)},
      {"r left out of h, v = 2^256 - 1", forgeWithRLeftOut(allOnes)},
  };
  ASSERT_TRUE(verifiesWith(genuine_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(kSignatureSize, c.payload.size());
    EXPECT_FALSE(verifiesWith(c.payload));
  }

  // The key-1 signature is a real one, for the other key: what fails above
  // is the key, not a malformed signature.
  uint8_t g[kPublicKeySize] = {9};
  EXPECT_TRUE(checkSignature(reinterpret_cast<const uint8_t*>(digest_.data()),
                             unitSignature, g));
}

// v counts with all its 256 bits: v + k l names the same multiple of P for
// every k that keeps it below 2^256, also once bit 255 is set, where a
// check that masked v's top bit like a key exchange would go wrong.
TEST_F(SignatureSoundnessTest, EveryRepresentativeOfVBelow2To256Passes) {
  const Scalar l = order();
  Scalar v = scalarAt(genuine_);
  for (int k = 1; k <= 15; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(addInto(&v, l)) << "v + k l must stay below 2^256";
    EXPECT_TRUE(verifiesWith(payloadOf(digest_, genuineR(), v)));
  }
  EXPECT_NE(0, v[31] & 0x80) << "the last case must have bit 255 set";
}

// A signature vouches for the package's bytes from its Header part header
// through its Signature part header, and for nothing around them: the same
// signed bytes verify in any container. What the container says (magic,
// bundle header, parts after the signature) the installation has to treat
// as unsigned.
TEST_F(SignatureSoundnessTest, SignatureVouchesForThePackageNotItsContainer) {
  const std::string body = buildPackageBody(target_);
  auto wrap = [](uint32_t magic, const std::string& parts) {
    return fileHeaderBytes(magic, static_cast<uint32_t>(parts.size())) + parts;
  };
  HeaderRecipe strangerHeader;
  strangerHeader.name = "stranger";
  strangerHeader.version = makeVersion(9, 9, 'f', 9);
  const std::string strangerBundle =
      partBytes(PartType::BundleHeader, headerPayload(strangerHeader));
  const std::string otherMember =
      buildPackageBody(targetPackage("other", "other"));

  struct Case {
    const char* label;
    std::string bytes;
    std::vector<bool> results;
  };
  const Case cases[] = {
      {"as signed", wrap(kMagicA, body), {true}},
      {"relabelled magic B", wrap(kMagicB, body), {true}},
      {"sole member of a bundle header made up around it",
       wrap(kMagicA, strangerBundle + body),
       {true}},
      {"second member after another package",
       wrap(kMagicA, strangerBundle + otherMember + body),
       {true, true}},
      {"followed by a part the signature does not cover",
       wrap(kMagicA, body + partBytes(PartType::Conflicts,
                                      entryListPayload({{"victim", 0, 0, 0}}))),
       {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.results, verifyAll(c.bytes));
  }
}

}  // namespace
