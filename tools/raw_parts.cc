/*
 * Walks a package file's part headers in order. It reads only the fixed-size file header and each
 * part header, and skips each payload by its stated length. The generic walker takes a read
 * callback, so it can run over bytes in memory. The InputFile overload wraps readExactly and drops
 * its error text.
 */
#include "tools/raw_parts.h"

#include <cstdint>
#include <string>
#include <vector>

#include "pkgfile/package_format.h"
#include "tools/qpk_files.h"

void walkRawParts(const ReadAt& read, uint64_t fileSize,
                  const std::function<void(const RawPart&)>& visit,
                  std::string* problem, uint32_t* magic) {
  problem->clear();
  if (magic != nullptr) *magic = kMagicNone;
  uint8_t fileHeader[kFileHeaderSize];
  if (fileSize < kFileHeaderSize ||
      !read(0, fileHeader, sizeof fileHeader)) {
    *problem = "shorter than a file header";
    return;
  }
  if (magic != nullptr) *magic = loadLe32(fileHeader + kFileMagicOffset);
  // Widened to 64 bits before the header size is added, so a body length near 2^32 cannot wrap.
  const uint64_t stated =
      uint64_t{loadLe32(fileHeader + kFileBodyLengthOffset)} + kFileHeaderSize;
  uint64_t offset = kFileHeaderSize;
  while (offset < fileSize) {
    uint8_t header[kPartHeaderSize];
    if (fileSize - offset < kPartHeaderSize) {
      *problem = std::to_string(fileSize - offset) +
                 " bytes after the last part, too few for a part header";
      return;
    }
    if (!read(offset, header, sizeof header)) {
      *problem = "cannot read the part header at offset " +
                 std::to_string(offset);
      return;
    }
    RawPart part;
    part.type = loadLe16(header + kPartTypeOffset);
    part.length = loadLe32(header + kPartLengthOffset);
    part.offset = offset;
    // Computed in 64 bits, so a 32-bit payload length cannot wrap the end back below fileSize.
    const uint64_t end = offset + kPartHeaderSize + part.length;
    if (end > fileSize) {
      *problem = "part at offset " + std::to_string(offset) +
                 " runs past the end of the file";
      return;
    }
    visit(part);
    offset = end;
  }
  // Reached only after a walk that ended exactly at the file's end, so a broken part is reported
  // instead of a length mismatch.
  if (stated != fileSize) {
    *problem = "the file header states " + std::to_string(stated) +
               " bytes, the file has " + std::to_string(fileSize);
  }
}

void walkRawParts(const InputFile& file,
                  const std::function<void(const RawPart&)>& visit,
                  std::string* problem, uint32_t* magic) {
  walkRawParts(
      [&file](uint64_t offset, void* buffer, size_t size) {
        std::string ignored;
        return file.readExactly(offset, buffer, size, &ignored);
      },
      file.size(), visit, problem, magic);
}
