#include "tools/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "pkgfile/curve25519.h"
#include "pkgfile/key_hex.h"
#include "pkgfile/package_format.h"
#include "pkgfile/sig_hash.h"

#ifndef INSTALLER_DEV_PRIVATE_KEY_HEX
#error "INSTALLER_DEV_PRIVATE_KEY_HEX must give the development key"
#endif

namespace {

constexpr size_t kScalarSize = kSignatureScalarSize;

// Arithmetic modulo l = 2^252 + 27742317777372353535851937790883648493, the
// order of G. Numbers are eight 32-bit limbs, least significant first.
// Plain shift-and-add multiplication is fast enough for one product per
// signature; the inverse uses the binary Euclidean algorithm.
struct Scalar {
  uint32_t w[8];
};

constexpr Scalar kOrder = {{0x5cf5d3ed, 0x5812631a, 0xa2f79cd6, 0x14def9de,
                            0x00000000, 0x00000000, 0x00000000, 0x10000000}};

Scalar scalarFromBytes(const uint8_t bytes[kScalarSize]) {
  Scalar s;
  for (int i = 0; i < 8; ++i) {
    s.w[i] = static_cast<uint32_t>(bytes[4 * i]) |
             static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
             static_cast<uint32_t>(bytes[4 * i + 2]) << 16 |
             static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  }
  return s;
}

void scalarToBytes(const Scalar& s, uint8_t bytes[kScalarSize]) {
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      bytes[4 * i + j] = static_cast<uint8_t>(s.w[i] >> (8 * j));
    }
  }
}

bool isZero(const Scalar& a) {
  uint32_t any = 0;
  for (uint32_t limb : a.w) any |= limb;
  return any == 0;
}

bool isLess(const Scalar& a, const Scalar& b) {
  for (int i = 7; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
  }
  return false;
}

// a - b modulo 2^256.
Scalar subtract(const Scalar& a, const Scalar& b) {
  Scalar r;
  uint64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t t = static_cast<uint64_t>(a.w[i]) - b.w[i] - borrow;
    r.w[i] = static_cast<uint32_t>(t);
    borrow = (t >> 32) & 1;
  }
  return r;
}

// a + b for a + b below 2^256.
Scalar sum(const Scalar& a, const Scalar& b) {
  Scalar r;
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t t = static_cast<uint64_t>(a.w[i]) + b.w[i] + carry;
    r.w[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  return r;
}

// Any 256-bit number modulo l; it is below 16 l.
Scalar reduce(const Scalar& a) {
  Scalar r = a;
  while (!isLess(r, kOrder)) r = subtract(r, kOrder);
  return r;
}

// For a, b below l (so a + b is below 2^254).
Scalar addMod(const Scalar& a, const Scalar& b) { return reduce(sum(a, b)); }

Scalar subMod(const Scalar& a, const Scalar& b) {
  return isLess(a, b) ? sum(subtract(kOrder, b), a) : subtract(a, b);
}

Scalar mulMod(const Scalar& a, const Scalar& b) {
  Scalar r = {};
  for (int i = 255; i >= 0; --i) {
    r = addMod(r, r);
    if ((b.w[i / 32] >> (i % 32)) & 1) r = addMod(r, a);
  }
  return r;
}

bool isOdd(const Scalar& a) { return (a.w[0] & 1) != 0; }

Scalar halved(const Scalar& a) {
  Scalar r;
  for (int i = 0; i < 8; ++i) {
    r.w[i] = a.w[i] >> 1 | (i < 7 ? a.w[i + 1] << 31 : 0);
  }
  return r;
}

// a / 2 modulo l, for a below l: an odd a becomes even by adding l.
Scalar halvedMod(const Scalar& a) {
  return halved(isOdd(a) ? sum(a, kOrder) : a);
}

// The inverse of a modulo l by the binary extended Euclidean algorithm:
// throughout, u = x1 a and v = x2 a modulo l, and gcd(u, v) = 1 since l is
// prime. Zero, which has no inverse, gives zero.
Scalar invertMod(const Scalar& a) {
  if (isZero(a)) return a;
  const Scalar one = {{1}};
  Scalar u = a, v = kOrder;
  Scalar x1 = one, x2 = {};
  auto isOne = [&one](const Scalar& s) {
    return std::memcmp(s.w, one.w, sizeof(s.w)) == 0;
  };
  while (!isOne(u) && !isOne(v)) {
    while (!isOdd(u)) {
      u = halved(u);
      x1 = halvedMod(x1);
    }
    while (!isOdd(v)) {
      v = halved(v);
      x2 = halvedMod(x2);
    }
    if (isLess(u, v)) {
      v = subtract(v, u);
      x2 = subMod(x2, x1);
    } else {
      u = subtract(u, v);
      x1 = subMod(x1, x2);
    }
  }
  return isOne(u) ? x1 : x2;
}

// d^-1 * G as a whole point, y included.
curve25519::Point inversePoint(const Scalar& d) {
  uint8_t inverse[kScalarSize];
  scalarToBytes(invertMod(d), inverse);
  return curve25519::multiply(inverse, curve25519::basePoint());
}

bool hasOddY(const curve25519::Point& point) { return (point.y[0] & 1) != 0; }

// The verifier rebuilds P from its x alone and takes the even y. When
// d^-1 * G has the odd one, the verifier's P is -(d^-1 * G) = (l - d)^-1 * G,
// so l - d is the scalar that matches the published key.
Scalar normalised(const Scalar& d) {
  if (hasOddY(inversePoint(d))) return subtract(kOrder, d);
  return d;
}

// Clears the bits above 2^253 so that about half of all candidates fall
// below l; taking them only then keeps the result uniform.
bool takeBelowOrder(uint8_t bytes[kScalarSize], Scalar* out) {
  bytes[31] &= 0x1F;
  Scalar s = scalarFromBytes(bytes);
  if (isZero(s) || !isLess(s, kOrder)) return false;
  *out = s;
  return true;
}

// The nonce k: HMAC-SHA256 keyed with d over D and a counter, taken when it
// falls in [1, l), so a digest always gets the same nonce and two digests
// get unrelated ones.
Scalar deriveNonce(const Scalar& d, const uint8_t digest[kDigestSize]) {
  uint8_t key[kScalarSize];
  scalarToBytes(d, key);
  uint8_t message[kDigestSize + 4];
  std::memcpy(message, digest, kDigestSize);
  Scalar k = {};
  for (uint32_t counter = 0;; ++counter) {
    for (int i = 0; i < 4; ++i) {
      message[kDigestSize + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    }
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    HMAC(EVP_sha256(), key, sizeof(key), message, sizeof(message), mac,
         &macSize);
    if (macSize >= kScalarSize && takeBelowOrder(mac, &k)) break;
  }
  OPENSSL_cleanse(key, sizeof(key));
  return k;
}

constexpr PrivateKey decodeKey(const char* text) {
  keyhex::KeyBytes bytes = keyhex::decode(text);
  PrivateKey key{};
  for (size_t i = 0; i < kScalarSize; ++i) key.d[i] = bytes.bytes[i];
  return key;
}

static_assert(kScalarSize == keyhex::kKeyBytes, "key size");
static_assert(sizeof(INSTALLER_DEV_PRIVATE_KEY_HEX) == 2 * kScalarSize + 1 &&
                  keyhex::isKey(INSTALLER_DEV_PRIVATE_KEY_HEX),
              "keys/development.key must hold 64 hex digits after its kind");

constexpr PrivateKey kDevelopmentKey = decodeKey(INSTALLER_DEV_PRIVATE_KEY_HEX);

}  // namespace

bool generateKey(PrivateKey* key) {
  uint8_t bytes[kScalarSize];
  Scalar d;
  do {
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
  } while (!takeBelowOrder(bytes, &d));
  scalarToBytes(normalised(d), key->d);
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return true;
}

void publicKeyOf(const PrivateKey& key, uint8_t publicKey[kPublicKeySize]) {
  // x is the same for d^-1 * G and its inverse, so any d in [1, l) works
  // here whether or not it is normalised.
  curve25519::Point p = inversePoint(reduce(scalarFromBytes(key.d)));
  std::memcpy(publicKey, p.x, kPublicKeySize);
}

void signDigest(const PrivateKey& key, const uint8_t digest[kDigestSize],
                uint8_t signature[kSignatureSize]) {
  // Normalised again here so that a key made elsewhere signs correctly too.
  Scalar d = normalised(reduce(scalarFromBytes(key.d)));
  Scalar k = deriveNonce(d, digest);

  uint8_t kBytes[kScalarSize];
  scalarToBytes(k, kBytes);
  curve25519::Point w = curve25519::multiply(kBytes, curve25519::basePoint());
  uint8_t wHash[kSigHashSize];
  sigHash(w.x, curve25519::kElementSize, wHash);
  const uint8_t* r = wHash;

  uint8_t h[kScalarSize];
  signatureChallenge(digest, r, h);

  // The verifier computes v * P + h * G with P = d^-1 * G, which for
  // v = d (k - h) is (k - h) * G + h * G = k * G = W: the point r hashes.
  Scalar v = mulMod(d, subMod(k, reduce(scalarFromBytes(h))));

  std::memcpy(signature, digest, kDigestSize);
  std::memcpy(signature + kSignatureROffset, r, kSignatureRSize);
  scalarToBytes(v, signature + kSignatureVOffset);
  OPENSSL_cleanse(kBytes, sizeof(kBytes));
}

bool isSecretInRange(const PrivateKey& key) {
  Scalar d = scalarFromBytes(key.d);
  return !isZero(d) && isLess(d, kOrder);
}

const PrivateKey& developmentKey() { return kDevelopmentKey; }
