#include "tools/raw_parts.h"

#include <cstdint>
#include <string>
#include <vector>

#include "pkgfile/package_format.h"

void listRawParts(const std::string& bytes, std::vector<RawPart>* parts,
                  std::string* problem) {
  problem->clear();
  if (bytes.size() < kFileHeaderSize) {
    *problem = "shorter than a file header";
    return;
  }
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  uint64_t stated =
      uint64_t{loadLe32(data + kFileBodyLengthOffset)} + kFileHeaderSize;
  uint64_t offset = kFileHeaderSize;
  while (offset < bytes.size()) {
    if (bytes.size() - offset < kPartHeaderSize) {
      *problem = std::to_string(bytes.size() - offset) +
                 " bytes after the last part, too few for a part header";
      return;
    }
    RawPart part;
    part.type = loadLe16(data + offset + kPartTypeOffset);
    part.length = loadLe32(data + offset + kPartLengthOffset);
    part.offset = offset;
    uint64_t end = offset + kPartHeaderSize + part.length;
    if (end > bytes.size()) {
      *problem = "part at offset " + std::to_string(offset) +
                 " runs past the end of the file";
      return;
    }
    parts->push_back(part);
    offset = end;
  }
  if (stated != bytes.size()) {
    *problem = "the file header states " + std::to_string(stated) +
               " bytes, the file has " + std::to_string(bytes.size());
  }
}
