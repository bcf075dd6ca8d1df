#ifndef INSTALLER_PKGFILE_KEY_HEX_H_
#define INSTALLER_PKGFILE_KEY_HEX_H_

#include <cstddef>
#include <cstdint>

// Keys reach the build as text of 64 hex digits (the trusted public key,
// the development private key); they are checked and decoded while
// compiling, so that a malformed key is a build error.
namespace keyhex {

constexpr size_t kKeyBytes = 32;

// The value of one hex digit, either case; -1 for any other character.
constexpr int digitValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// Whether text is exactly 64 hex digits.
constexpr bool isKey(const char* text) {
  for (size_t i = 0; i < 2 * kKeyBytes; ++i) {
    if (digitValue(text[i]) < 0) return false;
  }
  return text[2 * kKeyBytes] == '\0';
}

struct KeyBytes {
  uint8_t bytes[kKeyBytes];
};

// The bytes of a key text that isKey accepts, in the order written.
constexpr KeyBytes decode(const char* text) {
  KeyBytes key{};
  for (size_t i = 0; i < kKeyBytes; ++i) {
    key.bytes[i] = static_cast<uint8_t>(digitValue(text[2 * i]) << 4 |
                                        digitValue(text[2 * i + 1]));
  }
  return key;
}

}  // namespace keyhex

#endif  // INSTALLER_PKGFILE_KEY_HEX_H_
