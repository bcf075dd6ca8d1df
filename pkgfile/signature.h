#ifndef INSTALLER_PKGFILE_SIGNATURE_H_
#define INSTALLER_PKGFILE_SIGNATURE_H_

#include <cstddef>
#include <cstdint>
#include <string>

// A package signature: D (20-byte SHA-1 of the covered bytes), r (16 bytes)
// and v (32-byte little-endian scalar).
constexpr size_t kSignatureSize = 68;
constexpr size_t kDigestSize = 20;
constexpr size_t kPublicKeySize = 32;
// The sizes of r and of v (offsets in pkgfile/package_format.h).
constexpr size_t kSignatureRSize = 16;
constexpr size_t kSignatureScalarSize = 32;

// A short name for a public key: the first 8 bytes of its SHA-1, as 16
// lowercase hex digits. Packages and tools name keys by it.
std::string keyFingerprint(const uint8_t publicKey[kPublicKeySize]);

// The one public key this installer trusts, fixed at build time: 32 bytes,
// the little-endian x-coordinate of a point on Curve25519.
const uint8_t* trustedPublicKey();

// Checks a signature against the digest taken while the package streamed
// past and against a public key. Pure: no I/O, no state, cost independent
// of the package's size.
bool checkSignature(const uint8_t digest[kDigestSize],
                    const uint8_t signature[kSignatureSize],
                    const uint8_t publicKey[kPublicKeySize]);

// The scalar h that signer and verifier both derive from D and r: the
// signature hash of D with r XORed into its bytes 8..23, then clamped (low
// three bits cleared, bit 255 cleared, bit 254 set). Little-endian.
void signatureChallenge(const uint8_t digest[kDigestSize],
                        const uint8_t r[kSignatureRSize],
                        uint8_t h[kSignatureScalarSize]);

#endif  // INSTALLER_PKGFILE_SIGNATURE_H_
