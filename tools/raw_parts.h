#ifndef INSTALLER_TOOLS_RAW_PARTS_H_
#define INSTALLER_TOOLS_RAW_PARTS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class InputFile;

// The part layout of a whole package file, read from its part headers
// alone, without the installer's reader: for inspect's list of parts and
// for the checks verify and bundle make on a file's shape. Only the part
// headers are read, so a file of any size is walked in constant memory.

// One part as it lies in the file.
struct RawPart {
  uint16_t type;
  uint64_t offset;  // of the part header
  uint32_t length;  // of the payload
};

// Reads exactly size bytes at offset; false when it cannot.
using ReadAt = std::function<bool(uint64_t offset, void* buffer, size_t size)>;

// Walks the part headers of a whole file of fileSize bytes, handing each
// part to visit in file order. Stops at the first part that does not fit;
// *problem then says what is wrong with the file's shape (empty when
// nothing is), including a length in the file header that differs from
// the file's. *magic (if given) gets the file's magic, kMagicNone when the
// file is shorter than a file header.
void walkRawParts(const ReadAt& read, uint64_t fileSize,
                  const std::function<void(const RawPart&)>& visit,
                  std::string* problem, uint32_t* magic = nullptr);

// The same over an open file, read where the part headers are.
void walkRawParts(const InputFile& file,
                  const std::function<void(const RawPart&)>& visit,
                  std::string* problem, uint32_t* magic = nullptr);

#endif  // INSTALLER_TOOLS_RAW_PARTS_H_
