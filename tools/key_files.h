#ifndef INSTALLER_TOOLS_KEY_FILES_H_
#define INSTALLER_TOOLS_KEY_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkgfile/signature.h"
#include "tools/signer.h"

// Key files. Each names its kind on its first line, so that a public key
// is never taken for a secret one (both are 64 hex digits):
//
//   secret                      public
//   <64 hex digits: d>          <64 hex digits: the public key>
//
// A secret key file is readable by its owner only. Reading accepts hex of
// either case and an optional newline after the digits; errors come back
// as text ready to follow "qpk: ", naming the path.

enum class KeyKind { Secret, Public };

struct KeyFile {
  KeyKind kind = KeyKind::Public;
  PrivateKey secret{};                  // for a secret key
  uint8_t publicKey[kPublicKeySize]{};  // for either kind
};

// The text of a key file of each kind.
std::string secretKeyText(const PrivateKey& key);
std::string publicKeyText(const uint8_t publicKey[kPublicKeySize]);

// Reads a key file of either kind; for a secret key the public key is
// derived. False on anything else, a secret d of 0 or of the group order
// and above included.
bool readKeyFile(const std::string& path, KeyFile* key, std::string* error);
// Reads a secret key file; a public key file is refused with the rule.
bool readSecretKeyFile(const std::string& path, PrivateKey* key,
                       std::string* error);

// Lowercase hex of size bytes, in order.
std::string toHex(const uint8_t* bytes, size_t size);
// Exactly 2 * size hex digits of either case into bytes; false, with bytes
// untouched, for any other text.
bool fromHex(const std::string& text, uint8_t* bytes, size_t size);

#endif  // INSTALLER_TOOLS_KEY_FILES_H_
