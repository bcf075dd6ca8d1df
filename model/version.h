#ifndef INSTALLER_MODEL_VERSION_H_
#define INSTALLER_MODEL_VERSION_H_

#include <cstdint>
#include <string>

// A packed release number: major (bits 31..24), minor (23..16), release
// kind (15..8) and build (7..0). Plain unsigned comparison orders versions,
// since the kind codes rise in release order.
using Version = uint32_t;

// The character codes of the release kinds; any other code has no word.
enum class ReleaseKind : uint8_t {
  Alpha = 'a',
  Beta = 'b',
  ReleaseCandidate = 'c',
  Final = 'f',
};

constexpr Version makeVersion(uint32_t major, uint32_t minor, uint32_t kind,
                              uint32_t build) {
  return (major & 0xFF) << 24 | (minor & 0xFF) << 16 | (kind & 0xFF) << 8 |
         (build & 0xFF);
}

// The text form: "3.20.1", "3.20", "3.20rc2", "3.20alpha", "3.205".
std::string formatVersion(Version version);

#endif  // INSTALLER_MODEL_VERSION_H_
