#ifndef INSTALLER_TOOLS_QPK_KEYS_H_
#define INSTALLER_TOOLS_QPK_KEYS_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "pkgfile/signature.h"

// qpk's key commands, and the choice of the public key that inspect and
// verify check signatures against.

// "qpk keygen KEYFILE": makes a new private key file, readable by its
// owner only, and prints its public key. An existing file is never
// replaced. args[0] is the command word. Returns a kQpk* status
// (tools/qpk_cli.h); messages go to err.
int runKeygen(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err);

// "qpk pubkey KEYFILE": prints the key file's public key, 64 hex digits.
// Returns a kQpk* status; messages go to err.
int runPubkey(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err);

struct PrivateKey;

// The key build and bundle sign with: the secret key file given with
// --key, or with none given the development key, whose secret half is
// published with the sources. Falling back to it is announced with a
// warning on err at every use, and refused when the installer trusts
// another key (trusted: trustedPublicKey() in this build): packages signed
// with it would not install. False with the reason in *error.
bool chooseSigningKey(const std::string& keyFile,
                      const uint8_t trusted[kPublicKeySize], PrivateKey* key,
                      std::ostream& err, std::string* error);

// The fingerprint of a secret key's public half (keyFingerprint).
std::string fingerprintOf(const PrivateKey& key);

// Whether publicKey is the development key's.
bool isDevelopmentPublicKey(const uint8_t publicKey[kPublicKeySize]);

// The public key given by --pub (pubHex, 64 hex digits) or --key (keyFile,
// a key file of either kind), or the key this installer trusts when both
// are empty. False with the reason in *error, also when both are given.
bool loadPublicKey(const std::string& pubHex, const std::string& keyFile,
                   uint8_t publicKey[kPublicKeySize], std::string* error);

#endif  // INSTALLER_TOOLS_QPK_KEYS_H_
