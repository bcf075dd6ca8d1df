/*
 * Computes the digest D that a bundle signature signs: SHA-1 over the own-parts hash B, then the
 * member count as two little-endian bytes, then each member signature in order.
 */
#include "pkgfile/bundle_signature.h"

#include "pkgfile/package_format.h"
#include "pkgfile/sha1.h"

std::array<uint8_t, kDigestSize> bundleDigest(
    const uint8_t ownParts[kDigestSize],
    const std::vector<MemberSignature>& members) {
  SHA1 hash;
  hash.update(ownParts, kDigestSize);
  uint8_t count[2];
  storeLe16(count, static_cast<uint16_t>(members.size()));
  hash.update(count, sizeof count);
  for (const MemberSignature& member : members) {
    hash.update(member.data(), member.size());
  }
  std::array<uint8_t, kDigestSize> digest;
  hash.digest(digest.data());
  return digest;
}

