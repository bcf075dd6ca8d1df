#include "tools/qpk_keys.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "pkgfile/signature.h"
#include "tools/qpk_args.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_files.h"
#include "tools/key_files.h"
#include "tools/signer.h"

bool loadPublicKey(const std::string& pubHex, const std::string& keyFile,
                   uint8_t publicKey[kPublicKeySize], std::string* error) {
  if (!pubHex.empty() && !keyFile.empty()) {
    *error = "give --pub or --key, not both";
    return false;
  }
  if (!pubHex.empty()) {
    if (pubHex.size() != 2 * kPublicKeySize ||
        !fromHex(pubHex, publicKey, kPublicKeySize)) {
      *error = "--pub needs 64 hex digits";
      return false;
    }
    return true;
  }
  if (!keyFile.empty()) {
    // Either kind: checking needs only the public half.
    KeyFile key;
    if (!readKeyFile(keyFile, &key, error)) return false;
    std::memcpy(publicKey, key.publicKey, kPublicKeySize);
    OPENSSL_cleanse(&key.secret, sizeof key.secret);
    return true;
  }
  std::memcpy(publicKey, trustedPublicKey(), kPublicKeySize);
  return true;
}

int runKeygen(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  if (args.size() != 2 || looksLikeOption(args[1])) {
    err << "usage: qpk keygen KEYFILE\n";
    return kQpkUsage;
  }
  PrivateKey key;
  if (!generateKey(&key)) {
    err << "qpk: no random source to make a key\n";
    return kQpkFailed;
  }
  std::string error;
  std::string text = secretKeyText(key);
  bool ok = writeFileSafely(args[1], text, 0600, false, &error);
  OPENSSL_cleanse(&key, sizeof key);
  OPENSSL_cleanse(&text[0], text.size());
  if (!ok) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  KeyFile written;
  if (!readKeyFile(args[1], &written, &error)) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  out << toHex(written.publicKey, sizeof written.publicKey) << "\n";
  OPENSSL_cleanse(&written.secret, sizeof written.secret);
  return kQpkOk;
}

int runPubkey(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  if (args.size() != 2 || looksLikeOption(args[1])) {
    err << "usage: qpk pubkey KEYFILE\n";
    return kQpkUsage;
  }
  KeyFile key;
  std::string error;
  if (!readKeyFile(args[1], &key, &error)) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  out << toHex(key.publicKey, sizeof key.publicKey) << "\n";
  OPENSSL_cleanse(&key.secret, sizeof key.secret);
  return kQpkOk;
}
