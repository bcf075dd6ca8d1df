/*
 * Tests the key commands and key choice, partly by calling loadPublicKey and chooseSigningKey
 * directly and partly through the QpkTest fixture's qpk and build commands. Cases cover the keygen
 * file mode and the refusal to replace, each source for a checking key with its error texts, and
 * when the development key may sign.
 */
#include "tools/qpk_keys.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkgfile/signature.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_test_fixture.h"
#include "tools/key_files.h"
#include "tools/signer.h"

namespace {

TEST_F(QpkTest, KeygenMakesAPrivateKeyAndNeverReplacesOne) {
  std::string key = path("/out/new.key");
  ASSERT_EQ(kQpkOk, qpk({"keygen", key})) << err_;
  std::string printed = out_;
  std::string content = sandbox_.readFile("/out/new.key");
  struct stat status;
  ASSERT_EQ(0, stat(key.c_str(), &status));
  // Only the owner may read or write the new key file.
  EXPECT_EQ(0600u, status.st_mode & 0777);
  ASSERT_EQ(kQpkOk, qpk({"pubkey", key}));
  EXPECT_EQ(printed, out_);
  // pubkey prints exactly the 64 hex digits and a newline, the same text keygen printed.
  EXPECT_EQ(2 * kPublicKeySize + 1, out_.size());

  EXPECT_EQ(kQpkFailed, qpk({"keygen", key}));
  EXPECT_NE(std::string::npos, err_.find("already exists")) << err_;
  EXPECT_EQ(content, sandbox_.readFile("/out/new.key"));
  // The refused keygen left the file unchanged and no temporary file beside it.
  EXPECT_EQ(std::vector<std::string>{"new.key"}, sandbox_.list("/out"));

  // A second key differs from the first.
  ASSERT_EQ(kQpkOk, qpk({"keygen", path("/out/second.key")}));
  EXPECT_NE(printed, out_);
}

TEST_F(QpkTest, PublicKeyComesFromPubKeyOrTheTrustedKey) {
  const std::string keyFile = path("/out/dev.key");
  std::string error;
  sandbox_.writeFile("/out/dev.key", secretKeyText(developmentKey()));
  uint8_t developmentPublic[kPublicKeySize];
  publicKeyOf(developmentKey(), developmentPublic);
  const std::string developmentHex =
      toHex(developmentPublic, sizeof developmentPublic);
  const std::string otherHex(2 * kPublicKeySize, 'a');
  const std::string trustedHex = toHex(trustedPublicKey(), kPublicKeySize);

  const struct {
    const char* what;
    std::string pubHex, keyFile;
    // An empty expected key marks a case that must be refused with exactly the given error text.
    std::string expectedHex;  // empty: refused
    std::string error;
  } cases[] = {
      {"neither", "", "", trustedHex, ""},
      {"--pub", otherHex, "", otherHex, ""},
      {"--pub upper case", "AB" + otherHex.substr(2), "",
       "ab" + otherHex.substr(2), ""},
      {"--key", "", keyFile, developmentHex, ""},
      {"both", otherHex, keyFile, "", "give --pub or --key, not both"},
      {"--pub one digit short", otherHex.substr(1), "", "",
       "--pub needs 64 hex digits"},
      {"--pub one digit long", otherHex + "a", "", "",
       "--pub needs 64 hex digits"},
      {"--pub not hex", "g" + otherHex.substr(1), "", "",
       "--pub needs 64 hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroed so that a wrongly reported success cannot match stale bytes.
    uint8_t publicKey[kPublicKeySize] = {};
    std::string why;
    bool loaded = loadPublicKey(c.pubHex, c.keyFile, publicKey, &why);
    EXPECT_EQ(!c.expectedHex.empty(), loaded) << why;
    EXPECT_EQ(c.error, why);
    if (loaded) {
      EXPECT_EQ(c.expectedHex, toHex(publicKey, sizeof publicKey));
    }
  }

  // A key file that cannot be read is reported by the key file reader.
  uint8_t publicKey[kPublicKeySize];
  // The key file reader's own message is passed through unchanged.
  EXPECT_FALSE(loadPublicKey("", path("/out/none.key"), publicKey, &error));
  EXPECT_EQ(
      "cannot open " + path("/out/none.key") + ": No such file or directory",
      error);
}

// Signing falls back to the development key only while the installer
// trusts it, and says so every time; a key file given is used as it is,
// but only a secret one.
TEST_F(QpkTest, SigningKeyChoice) {
  uint8_t development[kPublicKeySize];
  publicKeyOf(developmentKey(), development);
  uint8_t release[kPublicKeySize];
  // A trusted key that is not the development key, so the fallback has to be refused.
  std::fill(release, release + kPublicKeySize, 0x5a);
  const std::string warning =
      "qpk: warning: signing with the development key, whose secret half is "
      "published; give --key KEYFILE to sign for release\n";

  std::ostringstream err;
  PrivateKey key;
  std::string error;
  ASSERT_TRUE(chooseSigningKey("", development, &key, err, &error)) << error;
  EXPECT_EQ(0, std::memcmp(key.d, developmentKey().d, sizeof key.d));
  EXPECT_EQ(warning, err.str());

  // The refusal prints no warning; only a successful fallback does.
  err.str("");
  EXPECT_FALSE(chooseSigningKey("", release, &key, err, &error));
  EXPECT_EQ("no --key given, and this build trusts the key " +
                keyFingerprint(release) +
                ", not the development key: give --key with that key's "
                "secret key file",
            error);
  EXPECT_EQ("", err.str());

  const std::string secret = newKey("release.key");
  // With a secret key file given, signing works and prints no warning even though the trusted key
  // differs.
  ASSERT_TRUE(chooseSigningKey(secret, release, &key, err, &error)) << error;
  EXPECT_EQ("", err.str());
  ASSERT_EQ(kQpkOk, qpk({"pubkey", "-o", path("/out/release.pub"), secret}));
  // A public key file holds the line "public" followed by the hex key that pubkey printed.
  EXPECT_EQ("public\n" + out_, sandbox_.readFile("/out/release.pub"));
  // A public key file can check signatures but cannot sign.
  EXPECT_FALSE(chooseSigningKey(path("/out/release.pub"), release, &key, err,
                                &error));
  EXPECT_NE(std::string::npos, error.find("a public key; signing needs a "
                                          "secret key file"))
      << error;

  // Through the commands: the warning on every build, none with --key, and
  // a public key file is good enough to check with.
  ASSERT_EQ(kQpkOk, build("/out/dev.qpk"));
  EXPECT_NE(std::string::npos, err_.find(warning));
  ASSERT_EQ(kQpkOk, build("/out/rel.qpk", {"--key", secret}));
  EXPECT_EQ("", err_);
  EXPECT_EQ(kQpkOk, qpk({"verify", "--key", path("/out/release.pub"),
                         path("/out/rel.qpk")}))
      << out_ << err_;
  // The same public key file passed to build is refused.
  EXPECT_EQ(kQpkFailed, build("/out/bad.qpk",
                              {"--key", path("/out/release.pub")}));
}

}  // namespace
