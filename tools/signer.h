#ifndef INSTALLER_TOOLS_SIGNER_H_
#define INSTALLER_TOOLS_SIGNER_H_

#include <cstdint>
#include <string>

#include "pkgfile/signature.h"

// The signer's side of the package signature, shared by qpk and the tests.
// A private key is the scalar d; the public key is the x-coordinate of
// d^-1 * G, with d normalised so that the public point's y is even.
struct PrivateKey {
  uint8_t d[32];  // little-endian scalar, below the group order
};

// Makes a fresh key from the system's random source; false when none.
bool generateKey(PrivateKey* key);

// The 32-byte public key (little-endian x-coordinate) of a private key.
void publicKeyOf(const PrivateKey& key, uint8_t publicKey[kPublicKeySize]);

// Signs a 20-byte digest: D, r, v. The nonce is derived deterministically
// from d and the digest with HMAC-SHA256, so it never repeats across
// different digests and is not guessable. Any d in [1, l) signs correctly:
// one that is not normalised is replaced by l - d first.
void signDigest(const PrivateKey& key, const uint8_t digest[kDigestSize],
                uint8_t signature[kSignatureSize]);

// Whether d is in [1, l), as every private key must be.
bool isSecretInRange(const PrivateKey& key);

// The development key pair in keys/, used by the default build.
const PrivateKey& developmentKey();

#endif  // INSTALLER_TOOLS_SIGNER_H_
