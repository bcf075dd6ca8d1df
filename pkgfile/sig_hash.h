#ifndef INSTALLER_PKGFILE_SIG_HASH_H_
#define INSTALLER_PKGFILE_SIG_HASH_H_

#include <cstddef>
#include <cstdint>

// The signature hash: the SHA-256 construction (padding, message schedule,
// 64-round compression, feed-forward, big-endian output) run with this
// installer's own initial state and round constants. It binds the digest,
// r and the commitment point of a package signature together.

constexpr size_t kSigHashSize = 32;

// The eight initial state words and the 64 round constants of a hash with
// the SHA-256 construction.
struct SigHashConstants {
  uint32_t initialState[8];
  uint32_t roundConstants[64];
};

// The installer's constants: the first 32 bits of the fractional parts of
// the square roots of the 9th to 16th primes (23 to 53) and of the cube
// roots of the 65th to 128th primes (313 to 719).
extern const SigHashConstants kSigHashConstants;

// Hashes `size` bytes at `data` (any length, padded as SHA-256 pads) with
// the given constants into `out`. With the standard SHA-256 constants this
// is SHA-256, which is how the construction is tested.
void hashWithConstants(const SigHashConstants& constants, const uint8_t* data,
                       size_t size, uint8_t out[kSigHashSize]);

// The signature hash of `size` bytes at `data`.
void sigHash(const uint8_t* data, size_t size, uint8_t out[kSigHashSize]);

#endif  // INSTALLER_PKGFILE_SIG_HASH_H_
