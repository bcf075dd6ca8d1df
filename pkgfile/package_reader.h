#ifndef INSTALLER_PKGFILE_PACKAGE_READER_H_
#define INSTALLER_PKGFILE_PACKAGE_READER_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <vector>

#include "model/package.h"
#include "pkgfile/bundle_signature.h"
#include "pkgfile/package_format.h"
#include "pkgfile/signature.h"

class PartStreamBuf;

// An input stream over a package file, walked part by part. The caller
// names the part types it wants; nextPart skips every other part. Reads,
// readsome, seekg and tellg act on the current part's payload only, with
// positions relative to its first byte; reading past the payload's end
// fails the stream like a short file would.
//
// With hashing on, every byte after the file header goes into a SHA-1 hash
// (also skipped parts), so that verifySignature can check the package it
// has just streamed past. With a sink, every consumed byte is copied to it
// once, the file header included.
//
// A reader is used once, front to back; only forward movement within the
// current payload is guaranteed.
class PackageReader : public std::istream {
 public:
  // Reads the file header at once. source and sink are borrowed and must
  // outlive the reader; sink may be nullptr. When the magic is not a
  // package's (or the file is shorter than 8 bytes) the stream is bad and
  // the first nextPart returns -1.
  PackageReader(std::istream& source, bool hashing, std::streambuf* sink);
  ~PackageReader() override;
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  // Adds a part type to the wanted set. Ids without a PartType name are
  // accepted too.
  void want(PartType type) { wanted_.push_back(partId(type)); }
  void want(int32_t id) { wanted_.push_back(id); }
  // Takes a part type out of the wanted set again.
  void unwant(PartType type);

  // Advances to the next wanted part and returns its type, or -1 when the
  // parts are exhausted or the stream has failed; the stream is then in the
  // end-of-file and fail states and stays there.
  int32_t nextPart();

  // The type nextPart last returned; -1 before the first call and after
  // the end.
  int32_t partType() const { return partType_; }
  bool atPart(PartType type) const { return partType_ == partId(type); }
  // Whether there is no current part: before the first nextPart, and once
  // the parts are exhausted or the stream has failed (partType() is -1).
  bool atEnd() const { return partType_ == -1; }
  uint32_t partLength() const;
  // Offset in the file of the current part's first payload byte.
  uint32_t partOffset() const;
  // Body length + 8, as the file header states.
  uint32_t totalLength() const { return totalLength_; }
  uint32_t magic() const { return magic_; }
  bool isMagicB() const { return magic_ == kMagicB; }

  // Checks the current Signature part against the digest of the package's
  // bytes and the trusted public key. Consumes 68 payload bytes (copied to
  // the sink, not hashed); the caller's next nextPart skips any rest. False
  // when hashing is off, when the current part is not a Signature, when the
  // payload is shorter than 68 bytes or when the signature does not match;
  // nothing is reported, and after false the position inside the part is
  // unspecified.
  [[nodiscard]] bool verifySignature();
  // The same against another public key (tests, the packaging tool).
  [[nodiscard]] bool verifySignature(const uint8_t publicKey[kPublicKeySize]);
  // The 68 signature bytes of the Signature part verifySignature last read,
  // whether they held or not; and how many signatures held so far.
  const MemberSignature& lastSignature() const { return lastSignature_; }
  uint32_t signaturesHeld() const { return signaturesHeld_; }

  // Reads and checks the current BundleSignature part (see
  // pkgfile/bundle_signature.h) against the trusted public key, or
  // publicKey; on true, *members holds the member signatures it binds, in
  // order. False when hashing is off, the part is not current, its length
  // is not that of its count, or the signature does not hold. Consumes the
  // payload (copied to the sink, not hashed).
  [[nodiscard]] bool verifyBundleSignature(
      std::vector<MemberSignature>* members);
  [[nodiscard]] bool verifyBundleSignature(
      const uint8_t publicKey[kPublicKeySize],
      std::vector<MemberSignature>* members);

  // The stream buffer underneath, for its copy-sink state and digest.
  const PartStreamBuf& partBuf() const { return *buffer_; }

 private:
  bool isWanted(int32_t type) const;

  std::unique_ptr<PartStreamBuf> buffer_;
  std::vector<int32_t> wanted_;
  int32_t partType_ = -1;
  MemberSignature lastSignature_{};
  uint32_t signaturesHeld_ = 0;
  uint32_t magic_ = kMagicNone;
  uint32_t totalLength_ = 0;
};

// Reads an entry-list payload (Depends, Provides, Conflicts, BundleList)
// from its start and appends its entries. False when the stream failed
// (the entries read before stay appended). The reader stays inside the
// part; the next nextPart skips any bytes after the last entry.
[[nodiscard]] bool readEntryList(PackageReader& reader,
                                 std::vector<DependencyEntry>& entries);

// Fills name, version, buildTime, flags, text24, architecture, text2, note,
// keepsImage, depends, provides, conflicts and isBundle from the header
// parts, starting at the current Header or BundleHeader part. The optional
// parts are looked for once each in their fixed order; one that comes out
// of order is not decoded and is still current on return. An ImageData
// part stays current too. False when the current part is not a header or a
// header or list payload is short; a short text payload ends the parts and
// still gives true (the package then fails for want of a signature).
[[nodiscard]] bool readHeader(PackageReader& reader, PackageInfo& info);

// False when a header's flags state one magic (kFlagMadeMagicA,
// kFlagMadeMagicB) and the file header carries another: the file was
// relabelled after it was signed.
bool magicAsStated(const PackageReader& reader, uint32_t flags);

// Reads the headers of the package file at file.path into file: its
// header, total length, magic, and for a bundle its members. False when the
// file cannot be read as a package: a size that differs from the stated
// total length (checked when the file's status can be read), a missing or
// malformed header, or a bundle without members. Reports nothing.
[[nodiscard]] bool scanPackageFile(PackageFile& file);

#endif  // INSTALLER_PKGFILE_PACKAGE_READER_H_
