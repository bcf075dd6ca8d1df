#ifndef INSTALLER_PKGFILE_PACKAGE_FORMAT_H_
#define INSTALLER_PKGFILE_PACKAGE_FORMAT_H_

// The package file container, byte by byte. Shared by the reader, the
// signature check and the packaging tool, so that the layout is written down
// once. Every multi-byte integer is little-endian on every host and is built
// from bytes with shifts (the router is big-endian; a little-endian build
// host would hide a host-order read).
//
// File:        file header, then parts up to the end of the file, with no
//              alignment or padding between them.
// File header: magic (4), body length (4): the number of bytes after the
//              file header. Copied to a sink, never hashed.
// Part:        type (2), payload length (4), payload.
//
// Package:     Header, then at most once each and in this order: Text24,
//              Architecture, Text2, Note, Depends, Provides, Conflicts; then
//              optionally ImageData, optionally Files; last Signature.
// Bundle:      BundleHeader, the same optional header parts, optionally
//              ImageData and BundleList, then one or more member packages
//              (no file header of their own). The bundle's own parts are
//              covered by no signature.
// Signature:   the SHA-1 of a package's bytes from its Header part header up
//              to and including its Signature part header; the digest
//              restarts at every Header part header.

#include <cstddef>
#include <cstdint>

#include "pkgfile/signature.h"

constexpr uint32_t kMagicA = 0xBAD0F11Eu;  // an ordinary package file
constexpr uint32_t kMagicB = 0xA1100FFBu;  // files only, no database entry
// What a reader reports for a file too short to hold a magic.
constexpr uint32_t kMagicNone = 0xFFFFFFFFu;

constexpr size_t kFileHeaderSize = 8;
constexpr size_t kFileMagicOffset = 0;
constexpr size_t kFileBodyLengthOffset = 4;

constexpr size_t kPartHeaderSize = 6;
constexpr size_t kPartTypeOffset = 0;    // 16-bit
constexpr size_t kPartLengthOffset = 2;  // 32-bit, payload only

// Part type ids. Ids outside this list may occur anywhere; readers skip
// them because no wanted set names them.
enum class PartType : uint16_t {
  Header = 1,         // package header; starts a package
  Text2 = 2,          // text, kept and not interpreted
  Depends = 3,        // entry list
  Files = 4,          // zlib stream of file entries
  Signature = 9,      // signature payload; ends a package
  Architecture = 16,  // text; "i386" when absent
  Conflicts = 17,     // entry list
  BundleHeader = 18,  // package header; starts a bundle file
  Provides = 19,      // entry list
  BundleList = 20,    // entry list, names only
  ImageData = 21,     // opaque bytes
  Note = 23,          // text
  Text24 = 24,        // text, kept and not interpreted
  // A bundle's own signature: over its own parts and the signatures of its
  // members, in order (pkgfile/bundle_signature.h). Readers that know
  // nothing of it pass it over like any part they do not want.
  BundleSignature = 25,
};

// The id as the reader reports it (part types are compared as signed 32-bit
// values, with -1 for "no more parts").
constexpr int32_t partId(PartType type) { return static_cast<int32_t>(type); }

// Every part type above, for readers that want them all.
constexpr PartType kAllPartTypes[] = {
    PartType::Header,     PartType::Text2,        PartType::Depends,
    PartType::Files,      PartType::Signature,    PartType::Architecture,
    PartType::Conflicts,  PartType::BundleHeader, PartType::Provides,
    PartType::BundleList, PartType::ImageData,    PartType::Note,
    PartType::Text24,     PartType::BundleSignature};

// The name of a part type id, as the enum spells it; "unknown" for others.
inline const char* partTypeName(int32_t type) {
  switch (static_cast<PartType>(type)) {
    case PartType::Header: return "Header";
    case PartType::Text2: return "Text2";
    case PartType::Depends: return "Depends";
    case PartType::Files: return "Files";
    case PartType::Signature: return "Signature";
    case PartType::Architecture: return "Architecture";
    case PartType::Conflicts: return "Conflicts";
    case PartType::BundleHeader: return "BundleHeader";
    case PartType::Provides: return "Provides";
    case PartType::BundleList: return "BundleList";
    case PartType::ImageData: return "ImageData";
    case PartType::Note: return "Note";
    case PartType::Text24: return "Text24";
    case PartType::BundleSignature: return "BundleSignature";
  }
  return "unknown";
}

// Header payload (Header and BundleHeader): 32 bytes, or 36 with flags.
// Bytes past the fields are skipped by the reader.
constexpr size_t kNameSize = 16;  // NUL-padded; no NUL when it is full
constexpr size_t kHeaderNameOffset = 0;
constexpr size_t kHeaderVersionOffset = 16;
constexpr size_t kHeaderBuildTimeOffset = 20;
constexpr size_t kHeaderReservedOffset = 24;  // 8 bytes, not interpreted
constexpr size_t kHeaderFlagsOffset = 32;
constexpr size_t kHeaderPayloadSize = 32;
constexpr size_t kHeaderWithFlagsSize = 36;

// Entry list payload (Depends, Provides, Conflicts, BundleList): a 16-bit
// count, then count entries; bytes after the last entry are skipped.
constexpr size_t kEntryCountSize = 2;
constexpr size_t kEntrySize = 32;
constexpr size_t kEntryNameOffset = 0;  // 16 bytes, NUL-padded
constexpr size_t kEntryMinVersionOffset = 16;
constexpr size_t kEntryReservedOffset = 20;  // not interpreted
constexpr size_t kEntryMaxVersionOffset = 24;
constexpr size_t kEntryPrecedenceOffset = 28;  // signed

// Files payload: a zlib-format stream (header and Adler-32 trailer) whose
// inflated bytes are a run of file entries, each an entry header, the name
// (no terminator) and the data. The run ends where the inflated data ends.
constexpr size_t kFileEntryHeaderSize = 30;
constexpr size_t kFileEntryModeOffset = 0;       // 16-bit
constexpr size_t kFileEntryReservedOffset = 2;   // 21 bytes, not used
constexpr size_t kFileEntryVariantOffset = 23;   // 0: every board
constexpr size_t kFileEntryDataSizeOffset = 24;  // 32-bit
constexpr size_t kFileEntryNameSizeOffset = 28;  // 16-bit
constexpr uint16_t kModeTypeMask = 0xF000;
constexpr uint16_t kModeRegularFile = 0x8000;

// Signature payload: at least kSignatureSize (68) bytes, further bytes are
// skipped. D is the SHA-1 digest of the covered bytes, r the first 16 bytes
// of the signature hash of the commitment point, v the 256-bit
// little-endian signature scalar.
constexpr size_t kSignatureDigestOffset = 0;  // kDigestSize bytes
constexpr size_t kSignatureROffset = 20;      // 16 bytes
constexpr size_t kSignatureVOffset = 36;      // 32 bytes

// Little-endian loads and stores.
inline uint16_t loadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t loadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// The char forms serve buffers filled by istream::read.
inline uint16_t loadLe16(const char* p) {
  return loadLe16(reinterpret_cast<const uint8_t*>(p));
}
inline uint32_t loadLe32(const char* p) {
  return loadLe32(reinterpret_cast<const uint8_t*>(p));
}
inline void storeLe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
inline void storeLe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

// The fields of a file entry header that anyone reads.
struct FileEntryHeader {
  uint16_t mode = 0;        // file type and permission bits
  uint8_t variant = 0;      // hardware variant; 0: every board
  uint32_t dataSize = 0;    // data bytes after the name
  uint16_t nameLength = 0;  // name bytes after the header
};

// Decodes kFileEntryHeaderSize bytes.
inline FileEntryHeader decodeFileEntryHeader(const uint8_t* bytes) {
  FileEntryHeader header;
  header.mode = loadLe16(bytes + kFileEntryModeOffset);
  header.variant = bytes[kFileEntryVariantOffset];
  header.dataSize = loadLe32(bytes + kFileEntryDataSizeOffset);
  header.nameLength = loadLe16(bytes + kFileEntryNameSizeOffset);
  return header;
}
inline FileEntryHeader decodeFileEntryHeader(const char* bytes) {
  return decodeFileEntryHeader(reinterpret_cast<const uint8_t*>(bytes));
}

// Encodes header into kFileEntryHeaderSize bytes; the bytes no one reads
// are zero.
inline void encodeFileEntryHeader(const FileEntryHeader& header,
                                  uint8_t* bytes) {
  for (size_t i = 0; i < kFileEntryHeaderSize; ++i) bytes[i] = 0;
  storeLe16(bytes + kFileEntryModeOffset, header.mode);
  bytes[kFileEntryVariantOffset] = header.variant;
  storeLe32(bytes + kFileEntryDataSizeOffset, header.dataSize);
  storeLe16(bytes + kFileEntryNameSizeOffset, header.nameLength);
}

#endif  // INSTALLER_PKGFILE_PACKAGE_FORMAT_H_
