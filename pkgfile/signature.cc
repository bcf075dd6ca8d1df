#include "pkgfile/signature.h"

#include <cstring>

#include "pkgfile/curve25519.h"
#include "pkgfile/key_hex.h"
#include "pkgfile/package_format.h"
#include "pkgfile/sha1.h"
#include "pkgfile/sig_hash.h"

#ifndef INSTALLER_PUBLIC_KEY_HEX
#error "INSTALLER_PUBLIC_KEY_HEX must give the trusted public key"
#endif

namespace {

// Where r is mixed into the hash of the digest.
constexpr size_t kRMixOffset = 8;

// A malformed key is a build error, not a check that fails at run time.
static_assert(kPublicKeySize == keyhex::kKeyBytes, "key size");
static_assert(sizeof(INSTALLER_PUBLIC_KEY_HEX) == 2 * kPublicKeySize + 1 &&
                  keyhex::isKey(INSTALLER_PUBLIC_KEY_HEX),
              "INSTALLER_PUBLIC_KEY_HEX must be 64 hex digits");

constexpr keyhex::KeyBytes kTrustedKey =
    keyhex::decode(INSTALLER_PUBLIC_KEY_HEX);

}  // namespace

const uint8_t* trustedPublicKey() { return kTrustedKey.bytes; }

bool checkSignature(const uint8_t digest[kDigestSize],
                    const uint8_t signature[kSignatureSize],
                    const uint8_t publicKey[kPublicKeySize]) {
  // The cheap comparison first: a package changed in transit fails here
  // without any curve arithmetic.
  if (std::memcmp(signature, digest, kDigestSize) != 0) {
    return false;
  }
  const uint8_t* r = signature + kSignatureROffset;
  uint8_t h[kSignatureScalarSize];
  signatureChallenge(digest, r, h);

  // A key that names no point of the curve verifies nothing.
  curve25519::Point p;
  if (!curve25519::pointFromX(publicKey, &p)) return false;

  // Infinity comes back with x all zero, which is the encoding the check
  // hashes for it.
  curve25519::Point commitment = curve25519::multiplyAndAdd(
      signature + kSignatureVOffset, p, h, curve25519::basePoint());
  uint8_t t[kSigHashSize];
  sigHash(commitment.x, curve25519::kElementSize, t);
  return std::memcmp(t, r, kSignatureRSize) == 0;
}

void signatureChallenge(const uint8_t digest[kDigestSize],
                        const uint8_t r[kSignatureRSize],
                        uint8_t h[kSignatureScalarSize]) {
  static_assert(kSigHashSize == kSignatureScalarSize, "h is one hash");
  sigHash(digest, kDigestSize, h);
  for (size_t i = 0; i < kSignatureRSize; ++i) h[kRMixOffset + i] ^= r[i];
  h[0] &= 0xF8;
  h[31] &= 0x7F;
  h[31] |= 0x40;
}

std::string keyFingerprint(const uint8_t publicKey[kPublicKeySize]) {
  static const char kHex[] = "0123456789abcdef";
  SHA1 hash;
  hash.update(publicKey, kPublicKeySize);
  uint8_t digest[kDigestSize];
  hash.digest(digest);
  std::string text;
  for (size_t i = 0; i < 8; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}
