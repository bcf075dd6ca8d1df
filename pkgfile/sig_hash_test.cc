#include "pkgfile/sig_hash.h"

#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Just enough of an arbitrary-size unsigned integer to compare k-th powers
// of 40-bit numbers with p * 2^(32k), exactly: little-endian 32-bit limbs.
class BigNat {
 public:
  explicit BigNat(uint64_t value) {
    limbs_.push_back(static_cast<uint32_t>(value));
    limbs_.push_back(static_cast<uint32_t>(value >> 32));
    trim();
  }

  BigNat times(const BigNat& other) const {
    std::vector<uint32_t> product(limbs_.size() + other.limbs_.size(), 0);
    for (size_t i = 0; i < limbs_.size(); ++i) {
      uint64_t carry = 0;
      for (size_t j = 0; j < other.limbs_.size(); ++j) {
        uint64_t t = static_cast<uint64_t>(limbs_[i]) * other.limbs_[j] +
                     product[i + j] + carry;
        product[i + j] = static_cast<uint32_t>(t);
        carry = t >> 32;
      }
      product[i + other.limbs_.size()] = static_cast<uint32_t>(carry);
    }
    BigNat result(0);
    result.limbs_ = product;
    result.trim();
    return result;
  }

  BigNat shiftedLeft32(int words) const {
    BigNat result(0);
    result.limbs_.assign(words, 0);
    result.limbs_.insert(result.limbs_.end(), limbs_.begin(), limbs_.end());
    result.trim();
    return result;
  }

  bool isAtMost(const BigNat& other) const {
    if (limbs_.size() != other.limbs_.size()) {
      return limbs_.size() < other.limbs_.size();
    }
    for (size_t i = limbs_.size(); i-- > 0;) {
      if (limbs_[i] != other.limbs_[i]) return limbs_[i] < other.limbs_[i];
    }
    return true;
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }

  std::vector<uint32_t> limbs_;  // empty for zero
};

// floor(p^(1/k) * 2^32) mod 2^32: the first 32 bits of the fractional part
// of the k-th root of p, found bit by bit as the largest r with
// r^k <= p * 2^(32k).
uint32_t rootFractionBits(uint32_t p, int k) {
  BigNat target = BigNat(p).shiftedLeft32(k);
  uint64_t root = 0;
  for (int bit = 40; bit >= 0; --bit) {
    uint64_t candidate = root | uint64_t{1} << bit;
    BigNat power(candidate);
    for (int i = 1; i < k; ++i) power = power.times(BigNat(candidate));
    if (power.isAtMost(target)) root = candidate;
  }
  return static_cast<uint32_t>(root);
}

std::vector<uint32_t> firstPrimes(size_t count) {
  std::vector<uint32_t> primes;
  for (uint32_t n = 2; primes.size() < count; ++n) {
    bool prime = true;
    for (uint32_t p : primes) {
      if (n % p == 0) {
        prime = false;
        break;
      }
    }
    if (prime) primes.push_back(n);
  }
  return primes;
}

// Constants of the SHA-256 kind from primes [first, first + 8) for the
// state and [firstRound, firstRound + 64) for the rounds (0-based).
SigHashConstants deriveConstants(size_t first, size_t firstRound) {
  std::vector<uint32_t> primes = firstPrimes(firstRound + 64);
  SigHashConstants c;
  for (size_t i = 0; i < 8; ++i) {
    c.initialState[i] = rootFractionBits(primes[first + i], 2);
  }
  for (size_t i = 0; i < 64; ++i) {
    c.roundConstants[i] = rootFractionBits(primes[firstRound + i], 3);
  }
  return c;
}

std::string hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

TEST(SigHashTest, CompiledConstantsAreTheRootsOfTheirPrimes) {
  std::vector<uint32_t> primes = firstPrimes(128);
  ASSERT_EQ(23u, primes[8]);
  ASSERT_EQ(53u, primes[15]);
  ASSERT_EQ(313u, primes[64]);
  ASSERT_EQ(719u, primes[127]);

  SigHashConstants derived = deriveConstants(8, 64);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(derived.initialState[i], kSigHashConstants.initialState[i])
        << "initial state word " << i;
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(derived.roundConstants[i], kSigHashConstants.roundConstants[i])
        << "round constant " << i;
  }
}

// With the constants of the first primes the construction is SHA-256, so
// comparing with an independent SHA-256 checks padding, schedule, rounds
// and output order, and the root derivation above along the way.
TEST(SigHashTest, ConstructionIsSha256WithStandardConstants) {
  SigHashConstants sha256 = deriveConstants(0, 0);
  ASSERT_EQ(0x6a09e667u, sha256.initialState[0]);
  ASSERT_EQ(0x428a2f98u, sha256.roundConstants[0]);

  std::vector<uint8_t> message(300);
  for (size_t i = 0; i < message.size(); ++i) {
    message[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  // Around each point where the padding needs a second block or the
  // message fills whole blocks.
  for (size_t size : {0, 1, 20, 32, 55, 56, 63, 64, 65, 119, 120, 128, 300}) {
    SCOPED_TRACE(size);
    uint8_t ours[kSigHashSize];
    uint8_t reference[SHA256_DIGEST_LENGTH];
    hashWithConstants(sha256, message.data(), size, ours);
    SHA256(message.data(), size, reference);
    EXPECT_EQ(hex(reference, sizeof(reference)), hex(ours, sizeof(ours)));
  }
}

// The two message sizes a signature hashes: 20-byte digests, 32-byte points.
TEST(SigHashTest, SigHashRunsTheConstructionWithTheInstallerConstants) {
  SigHashConstants derived = deriveConstants(8, 64);
  uint8_t message[32];
  for (size_t i = 0; i < sizeof(message); ++i) {
    message[i] = static_cast<uint8_t>(0xA5 ^ i);
  }
  for (size_t size : {20, 32}) {
    SCOPED_TRACE(size);
    uint8_t ours[kSigHashSize];
    uint8_t expected[kSigHashSize];
    uint8_t sha[SHA256_DIGEST_LENGTH];
    sigHash(message, size, ours);
    hashWithConstants(derived, message, size, expected);
    SHA256(message, size, sha);
    EXPECT_EQ(hex(expected, sizeof(expected)), hex(ours, sizeof(ours)));
    EXPECT_NE(hex(sha, sizeof(sha)), hex(ours, sizeof(ours)));
  }
}

}  // namespace
