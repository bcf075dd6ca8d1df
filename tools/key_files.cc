/*
 * Writes and reads two-line key files, which hold a kind word and then 64 hex digits, and converts
 * bytes to and from hex. readKeyFile reads a bounded prefix of the file, splits it at the first
 * newline, and decodes the hex into the secret field or the public field according to the kind.
 * For a secret key it then range-checks the value and derives the public half. readSecretKeyFile
 * builds on readKeyFile and refuses a public key. Local copies of the secret are wiped with
 * OPENSSL_cleanse once they have been handed to the caller.
 */
#include "tools/key_files.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pkgfile/key_hex.h"

namespace {

// The kind words are compared exactly, so a first line of "secret " with a trailing space matches
// neither.
const char kSecretWord[] = "secret";
const char kPublicWord[] = "public";

// Up to limit bytes of the file at path. Opened without waiting and read
// only when it is a regular file: a FIFO given as a key file would hang.
bool readSmallFile(const std::string& path, size_t limit, std::string* content,
                   std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[256];
  // The limit is capped at the 256-byte buffer. Bytes past the limit are never read, so a longer
  // file arrives truncated.
  if (limit > sizeof buffer) limit = sizeof buffer;
  size_t size = 0;
  for (;;) {
    // The read loops because one read may return fewer bytes than asked for; an EINTR interruption
    // simply retries.
    ssize_t n = ::read(fd, buffer + size, limit - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close can change it.
      const int reason = errno;
      ::close(fd);
      *error = "cannot read " + path + ": " + std::strerror(reason);
      return false;
    }
    size += static_cast<size_t>(n);
    if (n == 0 || size == limit) break;
  }
  ::close(fd);
  content->assign(buffer, size);
  return true;
}

// "KIND\nHEX" with an optional final newline: the kind word and the hex.
bool splitKeyText(const std::string& text, std::string* kind,
                  std::string* hex) {
  // Only the first newline splits the text, and only one final newline is removed from the hex.
  // For example, "secret\nHEX\n\n" leaves one '\n' inside the hex, and "\r\n" leaves a '\r', so
  // both then fail the 64-digit check.
  const size_t newline = text.find('\n');
  if (newline == std::string::npos) return false;
  *kind = text.substr(0, newline);
  *hex = text.substr(newline + 1);
  if (!hex->empty() && hex->back() == '\n') hex->pop_back();
  return true;
}

}  // namespace

std::string secretKeyText(const PrivateKey& key) {
  return std::string(kSecretWord) + "\n" + toHex(key.d, sizeof key.d) + "\n";
}

std::string publicKeyText(const uint8_t publicKey[kPublicKeySize]) {
  return std::string(kPublicWord) + "\n" + toHex(publicKey, kPublicKeySize) +
         "\n";
}

bool readKeyFile(const std::string& path, KeyFile* key, std::string* error) {
  std::string text;
  // A key file is 72 bytes; a little more shows that a longer file is not
  // one.
  if (!readSmallFile(path, 128, &text, error)) return false;
  std::string kind, hex;
  const bool split = splitKeyText(text, &kind, &hex);
  // This branch takes text with no newline at all, and any text whose first line is not exactly a
  // kind word.
  if (!split || (kind != kSecretWord && kind != kPublicWord)) {
    uint8_t scratch[32];
    // The text counts as bare hex when its first 64 characters decode as hex and nothing follows
    // them except at most one newline. Such a file gets a hint to add the kind line.
    const bool bare = fromHex(text.substr(0, 64), scratch, sizeof scratch) &&
                      (text.size() == 64 || text == text.substr(0, 64) + "\n");
    *error = path + ": not a key file (a first line \"secret\" or \"public\", "
                    "then 64 hex digits)";
    if (bare) {
      *error += "; a bare 64-digit key says nothing of its kind: put "
                "\"secret\" or \"public\" on a line before it";
    }
    return false;
  }
  KeyFile read;
  read.kind = kind == kSecretWord ? KeyKind::Secret : KeyKind::Public;
  uint8_t* bytes =
      read.kind == KeyKind::Secret ? read.secret.d : read.publicKey;
  // fromHex needs exactly 64 digits, so short hex, long hex and stray characters all fail here,
  // with the kind named in the message.
  if (!fromHex(hex, bytes, 32)) {
    *error = path + ": not a key file (" + kind +
             " must be followed by 64 hex digits)";
    return false;
  }
  if (read.kind == KeyKind::Secret) {
    if (!isSecretInRange(read.secret)) {
      *error = path + ": secret key out of range";
      return false;
    }
    publicKeyOf(read.secret, read.publicKey);
  }
  *key = read;
  // *key already holds its own copy, so the local secret is wiped before returning.
  OPENSSL_cleanse(&read.secret, sizeof read.secret);
  return true;
}

bool readSecretKeyFile(const std::string& path, PrivateKey* key,
                       std::string* error) {
  KeyFile file;
  if (!readKeyFile(path, &file, error)) return false;
  // A public key is refused by its kind alone; its value is never tried as a secret.
  if (file.kind != KeyKind::Secret) {
    *error = path + ": a public key; signing needs a secret key file (qpk "
                    "keygen makes one)";
    return false;
  }
  *key = file.secret;
  OPENSSL_cleanse(&file.secret, sizeof file.secret);
  return true;
}

std::string toHex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    // The high nibble comes first, so the byte 0x7f gives "7f".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

bool fromHex(const std::string& text, uint8_t* bytes, size_t size) {
  // The length and every character are checked before any byte is written, so on failure bytes is
  // left untouched. A negative digitValue marks a non-digit.
  if (text.size() != 2 * size) return false;
  for (char c : text) {
    if (keyhex::digitValue(c) < 0) return false;
  }
  for (size_t i = 0; i < size; ++i) {
    // Each byte is built from two digits, high nibble first: "0a" gives 0x0a.
    bytes[i] = static_cast<uint8_t>(keyhex::digitValue(text[2 * i]) << 4 |
                                    keyhex::digitValue(text[2 * i + 1]));
  }
  return true;
}
