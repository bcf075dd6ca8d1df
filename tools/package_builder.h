#ifndef INSTALLER_TOOLS_PACKAGE_BUILDER_H_
#define INSTALLER_TOOLS_PACKAGE_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/package.h"
#include "pkgfile/bundle_signature.h"
#include "pkgfile/package_format.h"
#include "pkgfile/signature.h"

struct PrivateKey;

// Writes package files: the packaging tool's back end, and the way every
// test makes its packages (built in the test, then damaged where a test
// needs it). Field values are written as given, without checks, so that
// tests can build hostile files; the packaging tool validates its input
// before it gets here.

// One file entry of a Files part.
struct FileEntry {
  std::string name;  // path inside the installation root; raw bytes
  std::string data;
  uint16_t mode = kModeRegularFile | 0644;
  uint8_t hardwareVariant = 0;  // 0: every board
};

// A part the builder does not make by itself, or one in a place it would
// not put it: an unknown type, a second copy, a part out of order.
struct ExtraPart {
  uint16_t type = 0;
  std::string payload;
  // Goes right after the first part of this type that the builder makes
  // (extras are not anchors), after extras anchored there earlier. When no such part is built, it goes last among the
  // package's covered parts (before the Signature part), or last among a
  // bundle's own parts. Anchored at Signature, it follows the Signature
  // part and is covered by no signature.
  uint16_t after = partId(PartType::Header);
};

// What a package's and a bundle's header parts hold.
struct HeaderRecipe {
  // Written into 16 NUL-padded bytes; bytes past 16 are cut.
  std::string name;
  Version version = 0;
  uint32_t buildTime = 0;
  uint32_t flags = 0;
  // The 36 bytes of fields, cut or zero-padded to this size: 32 leaves the
  // flags word out.
  size_t headerSize = kHeaderWithFlagsSize;
  std::optional<std::string> text24;
  std::optional<std::string> architecture;
  std::optional<std::string> text2;
  std::optional<std::string> note;
  // An empty list present is a part with count 0; absent is no part.
  std::optional<std::vector<DependencyEntry>> depends;
  std::optional<std::vector<DependencyEntry>> provides;
  std::optional<std::vector<DependencyEntry>> conflicts;
  std::optional<std::string> imageData;
  std::vector<ExtraPart> extraParts;
};

struct PackageRecipe : HeaderRecipe {
  // The Files payload as written: a zlib stream made with compressFiles(),
  // or any bytes at all.
  std::optional<std::string> filesPayload;
  // false: no Signature part.
  bool signaturePart = true;
  // Given: the Signature payload as is, of any length. Otherwise the
  // signature is computed with key (developmentKey() when nullptr) and cut
  // or zero-padded to signatureSize.
  std::optional<std::string> signaturePayload;
  size_t signatureSize = kSignatureSize;
  const PrivateKey* key = nullptr;  // borrowed for the call
};

struct BundleRecipe : HeaderRecipe {
  // After ImageData, before the first member.
  std::optional<std::vector<DependencyEntry>> bundleList;
  std::vector<PackageRecipe> members;
  // A BundleSignature part over the bundle's own parts and its members'
  // signatures, with kFlagSignedBundle added to the header's flags, as qpk
  // makes bundles. Off, the bundle is as the format alone describes it
  // (and as other tools make it): its own parts are signed by nothing.
  bool bundleSignature = true;
  const PrivateKey* key = nullptr;  // borrowed; developmentKey() if nullptr
};

// A whole package file: file header (magic, body length) and one package.
std::string buildPackage(const PackageRecipe& recipe, uint32_t magic = kMagicA);
// One package without a file header: a single package's body, or a bundle
// member. Signed as it stands.
std::string buildPackageBody(const PackageRecipe& recipe);
// A whole bundle file: file header, BundleHeader and the bundle's own
// parts, then every member, each with its own signature.
std::string buildBundle(const BundleRecipe& recipe, uint32_t magic = kMagicA);

// A bundle's body (everything after the file header) from its recipe and
// member bodies made already (buildPackageBody, or member files as they
// are): the bundle's own parts, its signature when the recipe asks for
// one, then the members. recipe.members is not used.
std::string bundleBody(const BundleRecipe& recipe,
                       const std::vector<std::string>& memberBodies);

// The signature bytes (the first 68 bytes of its Signature part) of a
// package body; false when it has no Signature part of that size.
bool memberSignatureOf(const std::string& body, MemberSignature* signature);

// The header part (Header or BundleHeader) and the optional parts after
// it, in the format's order, without extras: the start of a package or of
// a bundle's own parts.
std::string headerPartsBytes(const HeaderRecipe& recipe, PartType headerType);

// Pieces, for tests that assemble or damage files by hand.
std::string fileHeaderBytes(uint32_t magic, uint32_t bodyLength);
// The 6-byte part header followed by the payload.
std::string partBytes(uint16_t type, const std::string& payload);
std::string partBytes(PartType type, const std::string& payload);
std::string headerPayload(const HeaderRecipe& recipe);
std::string entryListPayload(const std::vector<DependencyEntry>& entries);
// The inflated run of file entries. Names longer than 65535 bytes are cut.
std::string fileEntryBytes(const std::vector<FileEntry>& entries);
// A zlib-format stream of data. False only when zlib fails (no memory).
[[nodiscard]] bool zlibCompress(const std::string& data, int level,
                                std::string* out);
// The Files payload for entries. Aborts when zlib cannot allocate, which
// only a test or the packaging tool on a starved host would meet.
std::string compressFiles(const std::vector<FileEntry>& entries);

// Writes bytes to path, replacing it; false with the reason in *error.
[[nodiscard]] bool writeBytesToFile(const std::string& path,
                                    const std::string& bytes,
                                    std::string* error);

#endif  // INSTALLER_TOOLS_PACKAGE_BUILDER_H_
