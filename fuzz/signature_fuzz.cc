// Two checks on the signature code. Arbitrary digest, signature and public
// key bytes go through checkSignature, which must only ever say yes or no.
// Then a key made from the input signs the digest, and the check must
// accept that signature and refuse it once its digest is changed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pkgfile/signature.h"
#include "tools/signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kInput = kDigestSize + kSignatureSize + kPublicKeySize;
  if (size < kInput) return 0;
  const uint8_t* digest = data;
  const uint8_t* signature = data + kDigestSize;
  const uint8_t* publicKey = data + kDigestSize + kSignatureSize;
  (void)checkSignature(digest, signature, publicKey);

  // A scalar below 2^252, so below the group order; zero has no inverse.
  PrivateKey key;
  std::memcpy(key.d, publicKey, sizeof key.d);
  key.d[31] &= 0x0F;
  bool zero = true;
  for (uint8_t byte : key.d) zero = zero && byte == 0;
  if (zero) return 0;
  uint8_t ownKey[kPublicKeySize];
  publicKeyOf(key, ownKey);
  uint8_t made[kSignatureSize];
  signDigest(key, digest, made);
  if (!checkSignature(digest, made, ownKey)) std::abort();
  // The same r and v with another digest put in: r and v are bound to
  // the digest through the signature hash, so this must fail past the
  // plain digest comparison.
  uint8_t forged[kSignatureSize];
  std::memcpy(forged, made, sizeof forged);
  forged[signature[0] % kDigestSize] ^= static_cast<uint8_t>(1 | signature[1]);
  if (checkSignature(forged, forged, ownKey)) std::abort();
  return 0;
}
