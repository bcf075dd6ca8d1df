#ifndef INSTALLER_TOOLS_RAW_PARTS_H_
#define INSTALLER_TOOLS_RAW_PARTS_H_

#include <cstdint>
#include <string>
#include <vector>

// The part layout of a whole package file, read from its bytes alone,
// without the installer's reader: for inspect's list of parts and for the
// checks verify and bundle make on a file's shape.

// One part as it lies in the file.
struct RawPart {
  uint16_t type;
  uint64_t offset;  // of the part header
  uint32_t length;  // of the payload
};

// Walks the part headers of a whole file, appending each part to *parts.
// Stops at the first part that does not fit; *problem then says what is
// wrong with the file's shape (empty when nothing is), including a length
// in the file header that differs from the file's.
void listRawParts(const std::string& bytes, std::vector<RawPart>* parts,
                  std::string* problem);

#endif  // INSTALLER_TOOLS_RAW_PARTS_H_
