#ifndef INSTALLER_PKGFILE_BUNDLE_SIGNATURE_H_
#define INSTALLER_PKGFILE_BUNDLE_SIGNATURE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkgfile/signature.h"

// A bundle's own signature. Each member of a bundle is signed on its own,
// but the bundle's header, lists and image come before the first member
// and are covered by none of those signatures. The BundleSignature part,
// the last of the bundle's own parts, covers them and binds the members:
//
//   count       2 bytes, little-endian: the number of members
//   members     count x 68 bytes: each member's signature (the first 68
//               bytes of its Signature part), in file order
//   signature   68 bytes: D, r, v as a package signature, made with the
//               same key and scheme, where D is the SHA-1 of
//               B || count || members, and B the SHA-1 of every byte from
//               the BundleHeader part header up to and including this
//               part's header (every part in between, wanted or not).
//
// The bundle's header carries kFlagSignedBundle, inside what B covers, so
// that a bundle whose signature part was removed or renamed fails.

using MemberSignature = std::array<uint8_t, kSignatureSize>;

// The size of a BundleSignature payload for count members.
constexpr size_t bundleSignatureSize(size_t count) {
  return 2 + count * kSignatureSize + kSignatureSize;
}

// The digest D that the signature of a bundle signs: B is the SHA-1 of the
// bundle's own parts as described above.
std::array<uint8_t, kDigestSize> bundleDigest(
    const uint8_t ownParts[kDigestSize],
    const std::vector<MemberSignature>& members);

#endif  // INSTALLER_PKGFILE_BUNDLE_SIGNATURE_H_
