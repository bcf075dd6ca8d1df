/*
 * Tests key file text and parsing against fixed hex vectors, inside a Sandbox with a /keys path.
 * Secret and public files must round-trip with hex of either case and with or without a final
 * newline. A public key must be refused where a secret one is needed, and each malformed file must
 * produce its exact error text. The hex helpers are also tested on their own, including that a
 * failed decode writes nothing. Finally the compiled-in development key is compared with the key
 * files in the source tree's keys directory.
 */
#include "tools/key_files.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pkgfile/signature.h"
#include "tests/sandbox.h"
#include "tools/qpk_files.h"
#include "tools/signer.h"

namespace {

// These are fixed vectors: a secret d, the public key derived from it, and the group order, which
// is the smallest value the reader refuses as too large.
const char kSecretHex[] =
    "debc9a78563412f0debc9a78563412f0debc9a78563412f0debc9a7856341200";
const char kPublicHex[] =
    "3fbadfdc7e2bb9015d7266079af934cc07cd9e37ceb43721d682fa8d0fd0cd10";
const char kOrderHex[] =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

std::string sourceDir() {
  // INSTALLER_SOURCE_DIR wins when it is set. Otherwise the source root is the part of __FILE__
  // before its last "/tools/".
  if (const char* dir = std::getenv("INSTALLER_SOURCE_DIR")) return dir;
  std::string file = __FILE__;
  return file.substr(0, file.rfind("/tools/"));
}

class KeyFileTest : public ::testing::Test {
 protected:
  KeyFileTest() : sandbox_({"/keys"}) {}

  std::string path(const std::string& name) const {
    return sandbox_.path("/keys/" + name);
  }

  // Writes content to the file "k" and reads it as a key file.
  bool read(const std::string& content, KeyFile* key, std::string* error) {
    // This helper returns a value, and gtest's ASSERT macros work only in void functions, so a
    // failed write is reported with EXPECT and the read still runs.
    EXPECT_TRUE(sandbox_.writeFile("/keys/k", content));
    return readKeyFile(path("k"), key, error);
  }

  Sandbox sandbox_;
};

TEST_F(KeyFileTest, KindsRoundTrip) {
  PrivateKey secret;
  ASSERT_TRUE(fromHex(kSecretHex, secret.d, sizeof secret.d));
  // The written form is the kind word, a newline, lowercase hex and a final newline.
  EXPECT_EQ(std::string("secret\n") + kSecretHex + "\n", secretKeyText(secret));
  uint8_t publicKey[kPublicKeySize];
  publicKeyOf(secret, publicKey);
  EXPECT_EQ(std::string("public\n") + kPublicHex + "\n",
            publicKeyText(publicKey));

  // Uppercase digits, both with and without the final newline, must read to the same key, which
  // toHex gives back in lowercase.
  std::string upper = kSecretHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& content :
       {secretKeyText(secret), "secret\n" + upper, "secret\n" + upper + "\n"}) {
    KeyFile key;
    std::string error;
    ASSERT_TRUE(read(content, &key, &error)) << error;
    EXPECT_EQ(KeyKind::Secret, key.kind);
    EXPECT_EQ(kSecretHex, toHex(key.secret.d, sizeof key.secret.d));
    // The public half comes with it.
    EXPECT_EQ(kPublicHex, toHex(key.publicKey, sizeof key.publicKey));
  }
  KeyFile key;
  std::string error;
  // A public file keeps the kind Public; no secret is filled in.
  ASSERT_TRUE(read(publicKeyText(publicKey), &key, &error)) << error;
  EXPECT_EQ(KeyKind::Public, key.kind);
  EXPECT_EQ(kPublicHex, toHex(key.publicKey, sizeof key.publicKey));
}

// A public key where a secret one is needed is refused by its kind, never
// taken for a secret key that happens to be in range.
TEST_F(KeyFileTest, SigningNeedsASecretKeyFile) {
  ASSERT_TRUE(sandbox_.writeFile("/keys/pub", std::string("public\n") +
                                                  kPublicHex + "\n"));
  PrivateKey key;
  std::string error;
  EXPECT_FALSE(readSecretKeyFile(path("pub"), &key, &error));
  // The error is the whole text, including the path prefix, ready to follow "qpk: ".
  EXPECT_EQ(path("pub") +
                ": a public key; signing needs a secret key file (qpk keygen "
                "makes one)",
            error);
  ASSERT_TRUE(sandbox_.writeFile("/keys/sec", std::string("secret\n") +
                                                  kSecretHex + "\n"));
  ASSERT_TRUE(readSecretKeyFile(path("sec"), &key, &error)) << error;
  EXPECT_EQ(kSecretHex, toHex(key.d, sizeof key.d));
}

TEST_F(KeyFileTest, RejectsAnythingElse) {
  const std::string good = kSecretHex;
  const std::string kNotAKey =
      ": not a key file (a first line \"secret\" or \"public\", then 64 hex "
      "digits)";
  const std::string kBare =
      kNotAKey +
      "; a bare 64-digit key says nothing of its kind: put \"secret\" or "
      "\"public\" on a line before it";
  const std::string kShortHex =
      ": not a key file (secret must be followed by 64 hex digits)";
  // Each row's expected text is appended to the path. "kind with a space" has a first line of
  // "secret ", which matches no kind word. In "carriage return", only the '\n' is removed, so 65
  // characters fail the hex check. "empty" has no newline and too few digits to be bare hex, so it
  // gets no hint.
  struct {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"bare hex, as keys were once written", good + "\n", kBare},
      {"bare hex without newline", good, kBare},
      {"unknown kind", "private\n" + good + "\n", kNotAKey},
      {"kind with a space", "secret \n" + good + "\n", kNotAKey},
      {"empty", "", kNotAKey},
      {"short", "secret\n" + good.substr(1) + "\n", kShortHex},
      {"long", "secret\n" + good + "0\n", kShortHex},
      {"two newlines", "secret\n" + good + "\n\n", kShortHex},
      {"carriage return", "secret\n" + good + "\r\n", kShortHex},
      {"not hex", "secret\nx" + good.substr(1), kShortHex},
      {"zero", "secret\n" + std::string(64, '0'), ": secret key out of range"},
      {"the group order", "secret\n" + std::string(kOrderHex),
       ": secret key out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFile key;
    std::string error;
    EXPECT_FALSE(read(c.content, &key, &error));
    EXPECT_EQ(path("k") + c.error, error);
  }

  KeyFile key;
  std::string error;
  // A missing path fails at open, with the strerror text for ENOENT.
  EXPECT_FALSE(readKeyFile(path("missing"), &key, &error));
  EXPECT_EQ("cannot open " + path("missing") + ": No such file or directory",
            error);
}

TEST(KeyHexTest, HexHelpers) {
  // The bytes cover both nibble extremes, the 7/8 boundary and a digit above 9.
  const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff, 0x0a};
  EXPECT_EQ("007f80ff0a", toHex(bytes, sizeof(bytes)));
  EXPECT_EQ("", toHex(bytes, 0));

  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"007f80ff0a", true},  {"007F80FF0A", true},
      {"007f80ff0", false},  {"007f80ff0a0", false},
      {"007f80ff0g", false}, {"007f80ff 0a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // out is pre-filled with 0xEE. In "007f80ff0g" the bad character comes last, so an out[0]
    // still holding 0xEE shows that every character was validated before anything was written.
    uint8_t out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(c.ok, fromHex(c.text, out, sizeof(out))) << c.text;
    if (c.ok) {
      EXPECT_EQ(0, std::memcmp(out, bytes, sizeof(out))) << c.text;
    } else {
      EXPECT_EQ(0xEE, out[0]) << c.text << " wrote before failing";
    }
  }
}

// The compiled-in development key is the one in keys/, and its public half
// is the one the default build trusts.
TEST(DevelopmentKeyTest, MatchesTheKeyFiles) {
  const std::string dir = sourceDir() + "/keys/";
  PrivateKey fromFile;
  std::string error;
  ASSERT_TRUE(readSecretKeyFile(dir + "development.key", &fromFile, &error))
      << error;
  // The d read from the file must equal the key compiled into the signer, byte for byte.
  EXPECT_EQ(0, std::memcmp(fromFile.d, developmentKey().d, sizeof fromFile.d));
  KeyFile pub;
  ASSERT_TRUE(readKeyFile(dir + "development.pub", &pub, &error)) << error;
  EXPECT_EQ(KeyKind::Public, pub.kind);
  uint8_t derived[kPublicKeySize];
  // The public half is derived from the compiled key rather than taken from the secret file. It is
  // compared as hex so that a mismatch prints readably.
  publicKeyOf(developmentKey(), derived);
  EXPECT_EQ(toHex(derived, sizeof derived),
            toHex(pub.publicKey, sizeof pub.publicKey));
}

}  // namespace
