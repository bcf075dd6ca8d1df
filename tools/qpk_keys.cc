/*
 * Chooses and loads keys for the qpk commands, and implements "keygen" and "pubkey". A signing key
 * is either a secret key file or, only while this build trusts it, the development key. A key for
 * checking can come from --pub hex, from a key file of either kind, or from the built-in trusted
 * key. Secret material is wiped with OPENSSL_cleanse as soon as it is no longer needed, on both
 * the success and failure paths.
 */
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

std::string fingerprintOf(const PrivateKey& key) {
  uint8_t publicKey[kPublicKeySize];
  publicKeyOf(key, publicKey);
  return keyFingerprint(publicKey);
}

// The development public key is derived again on each call and compared byte for byte.
bool isDevelopmentPublicKey(const uint8_t publicKey[kPublicKeySize]) {
  uint8_t development[kPublicKeySize];
  publicKeyOf(developmentKey(), development);
  return std::memcmp(development, publicKey, kPublicKeySize) == 0;
}

bool chooseSigningKey(const std::string& keyFile,
                      const uint8_t trusted[kPublicKeySize], PrivateKey* key,
                      std::ostream& err, std::string* error) {
  // A given key file wins no matter which key is trusted; readSecretKeyFile refuses a public key
  // file.
  if (!keyFile.empty()) return readSecretKeyFile(keyFile, key, error);
  if (!isDevelopmentPublicKey(trusted)) {
    *error = "no --key given, and this build trusts the key " +
             keyFingerprint(trusted) +
             ", not the development key: give --key with that key's secret "
             "key file";
    return false;
  }
  err << "qpk: warning: signing with the development key, whose secret half "
         "is published; give --key KEYFILE to sign for release\n";
  *key = developmentKey();
  return true;
}

bool loadPublicKey(const std::string& pubHex, const std::string& keyFile,
                   uint8_t publicKey[kPublicKeySize], std::string* error) {
  if (!pubHex.empty() && !keyFile.empty()) {
    *error = "give --pub or --key, not both";
    return false;
  }
  if (!pubHex.empty()) {
    // The length is checked before decoding, so 63 or 65 digits are refused. fromHex also rejects
    // characters that are not hex digits and accepts upper case.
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
    // Only the public half is copied out; the secret half, if any, is wiped at once.
    OPENSSL_cleanse(&key.secret, sizeof key.secret);
    return true;
  }
  // With neither option given, the key this build trusts is used.
  std::memcpy(publicKey, trustedPublicKey(), kPublicKeySize);
  return true;
}

int runKeygen(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  // Exactly one argument after the command word, and it must not look like an option.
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
  // Replacing is off, so an existing key file is never overwritten; the mode 0600 is still
  // narrowed by the umask.
  bool ok = writeFileSafely(args[1], text, 0600, false, &error);
  // Both copies of the secret are wiped before ok is checked, so failure does not leave them in
  // memory.
  OPENSSL_cleanse(&key, sizeof key);
  OPENSSL_cleanse(&text[0], text.size());
  if (!ok) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  KeyFile written;
  // The printed public key is read back from the written file, so it is exactly what the file
  // holds.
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
  ArgCursor cursor(args, 1);
  std::string output;
  std::vector<std::string> positional;
  while (!cursor.done()) {
    if (!looksLikeOption(cursor.current())) {
      positional.push_back(cursor.current());
      cursor.next();
    } else if (!cursor.option("-o", &output) &&
               !cursor.option("--output", &output)) {
      err << "qpk: unknown option " << cursor.current()
          << " (qpk pubkey --help)\n";
      return kQpkUsage;
    }
    if (!cursor.missing().empty()) {
      err << "qpk: option " << cursor.missing() << " needs a value\n";
      return kQpkUsage;
    }
  }
  if (positional.size() != 1) {
    err << "usage: qpk pubkey [-o PUBFILE] KEYFILE\n";
    return kQpkUsage;
  }
  KeyFile key;
  std::string error;
  bool ok = readKeyFile(positional[0], &key, &error);
  // Only the public half is used, so the secret half is wiped right after the read.
  OPENSSL_cleanse(&key.secret, sizeof key.secret);
  // A public key file is for handing out; it may be read by anyone.
  ok = ok && (output.empty() ||
              writeFileSafely(output, publicKeyText(key.publicKey), 0644,
                              false, &error));
  if (!ok) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  // The hex key is printed even when it was also written with -o.
  out << toHex(key.publicKey, sizeof key.publicKey) << "\n";
  return kQpkOk;
}
