#ifndef INSTALLER_PKGFILE_SIGNATURE_H_
#define INSTALLER_PKGFILE_SIGNATURE_H_

#include <cstddef>
#include <cstdint>

// A package signature: D (20-byte SHA-1 of the covered bytes), r (16 bytes)
// and v (32-byte little-endian scalar).
constexpr size_t kSignatureSize = 68;
constexpr size_t kDigestSize = 20;
constexpr size_t kPublicKeySize = 32;

// The one public key this installer trusts, fixed at build time: 32 bytes,
// the little-endian x-coordinate of a point on Curve25519.
const uint8_t* trustedPublicKey();

// Checks a signature against the digest taken while the package streamed
// past and against a public key. Pure: no I/O, no state, cost independent
// of the package's size.
bool checkSignature(const uint8_t digest[kDigestSize],
                    const uint8_t signature[kSignatureSize],
                    const uint8_t publicKey[kPublicKeySize]);

#endif  // INSTALLER_PKGFILE_SIGNATURE_H_
