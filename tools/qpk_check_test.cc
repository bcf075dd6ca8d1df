#include "tools/qpk_check.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "pkgfile/package_format.h"
#include "pkgfile/signature.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_test_fixture.h"

namespace {

TEST_F(QpkTest, VerifyAcceptsOnlyTheSigningKey) {
  ASSERT_EQ(kQpkOk, build("/out/dev.qpk")) << err_;
  EXPECT_EQ(kQpkOk, qpk({"verify", path("/out/dev.qpk")})) << out_ << err_;
  EXPECT_NE(std::string::npos, out_.find("tool-3.20.1: signature: good"));

  std::string other = newKey("other.key");
  EXPECT_EQ(kQpkFailed, qpk({"verify", "--key", other, path("/out/dev.qpk")}));
  EXPECT_NE(std::string::npos, out_.find("signature: bad"));

  ASSERT_EQ(kQpkOk, build("/out/other.qpk", {"--key", other})) << err_;
  EXPECT_EQ(kQpkFailed, qpk({"verify", path("/out/other.qpk")}));
  EXPECT_EQ(kQpkOk, qpk({"verify", "--key", other, path("/out/other.qpk")}))
      << out_ << err_;
  ASSERT_EQ(kQpkOk, qpk({"pubkey", other}));
  std::string pub = out_.substr(0, 2 * kPublicKeySize);
  EXPECT_EQ(kQpkOk, qpk({"verify", "--pub", pub, path("/out/other.qpk")}));
  EXPECT_EQ(kQpkFailed, qpk({"verify", "--pub", pub, path("/out/dev.qpk")}));
}

TEST_F(QpkTest, VerifyFailsOnDamage) {
  ASSERT_EQ(kQpkOk, build("/out/tool.qpk")) << err_;
  const std::string good = sandbox_.readFile("/out/tool.qpk");
  // A changed byte of the package, of the signature, a cut file, a file
  // that stops before its signature.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"header byte", [&] {
         std::string b = good;
         b[kFileHeaderSize + kPartHeaderSize + 1] ^= 1;
         return b;
       }()},
      {"last signature byte", [&] {
         std::string b = good;
         b[b.size() - 1] ^= 1;
         return b;
       }()},
      {"cut by one", good.substr(0, good.size() - 1)},
      {"no signature part",
       [&] {
         std::string b = good.substr(0, good.size() - kPartHeaderSize -
                                             kSignatureSize);
         storeLe32(reinterpret_cast<uint8_t*>(&b[kFileBodyLengthOffset]),
                   static_cast<uint32_t>(b.size() - kFileHeaderSize));
         return b;
       }()},
      // The file header is signed by nothing, but the magic the package
      // was made with is stated in its signed flags.
      {"relabelled as magic B", [&] {
         std::string b = good;
         storeLe32(reinterpret_cast<uint8_t*>(&b[0]), kMagicB);
         return b;
       }()},
      {"not a package", std::string("hello world")},
      {"empty", std::string()},
      // The stated length covers a trailing part header whose payload is
      // missing: the signed package inside still verifies on its own.
      {"part past the end", [&] {
         std::string b = good + std::string("\x18\x00\x03\x00\x00\x00", 6);
         storeLe32(reinterpret_cast<uint8_t*>(&b[kFileBodyLengthOffset]),
                   static_cast<uint32_t>(b.size() - kFileHeaderSize));
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox_.writeFile("/out/bad.qpk", c.bytes);
    EXPECT_EQ(kQpkFailed, qpk({"verify", path("/out/bad.qpk")})) << out_;
    EXPECT_FALSE(err_.empty());
  }
}

TEST_F(QpkTest, InspectShowsPartsHeadersFilesAndSignature) {
  ASSERT_EQ(kQpkOk, build("/out/tool.qpk",
                          {"--version", "3.20rc2", "--depends", "system>=3.20",
                           "--variant", "bin/tool=2"}))
      << err_;
  ASSERT_EQ(kQpkOk, qpk({"inspect", path("/out/tool.qpk")})) << err_;
  for (const char* expected :
       {"1 Header at 8, 36 bytes", "package tool 3.20rc2 (0x03146302)",
        "build time: 1700000000 (Nov/14/2023 22:13:20 UTC)",
        "depends: system>=3.20", "100755 variant 2 size 20 bin/tool",
        "100640 variant 0 size 8 etc/tool.conf", "signature: good"}) {
    EXPECT_NE(std::string::npos, out_.find(expected))
        << expected << "\n" << out_;
  }
  EXPECT_NE(std::string::npos,
            out_.find("key: " + keyFingerprint(trustedPublicKey()) +
                      " (trusted by this build"))
      << out_;
  EXPECT_NE(std::string::npos, out_.find("verified: 1 package")) << out_;

  // Checked against another key, everything is still shown, the key named,
  // and the status says the signature is bad.
  std::string other = newKey("other.key");
  EXPECT_EQ(kQpkFailed,
            qpk({"inspect", "--key", other, path("/out/tool.qpk")}));
  EXPECT_NE(std::string::npos, out_.find("signature: bad")) << out_;
  EXPECT_NE(std::string::npos, out_.find("from the key file " + other))
      << out_;
  EXPECT_NE(std::string::npos, out_.find("etc/tool.conf")) << out_;
  EXPECT_NE(std::string::npos, out_.find("NOT verified")) << out_;
  sandbox_.writeFile("/out/junk", "not a package");
  EXPECT_EQ(kQpkFailed, qpk({"inspect", path("/out/junk")}));
}

// The JSON is one object with the same facts; checked here through the
// texts a script would look for, and for the escapes that keep it valid
// whatever bytes a name holds.
TEST_F(QpkTest, InspectAsJson) {
  ASSERT_EQ(kQpkOk, build("/out/tool.qpk", {"--depends", "system>=3.20",
                                            "--note", "say \"hi\"\x01"}))
      << err_;
  ASSERT_EQ(kQpkOk, qpk({"inspect", "--json", path("/out/tool.qpk")})) << err_;
  for (const std::string& expected :
       {std::string("\"magic\": \"A\""),
        "\"fingerprint\": \"" + keyFingerprint(trustedPublicKey()) + "\"",
        std::string("{\"type\": 1, \"name\": \"Header\", \"offset\": 8"),
        std::string("\"kind\": \"package\", \"name\": \"tool\", "
                    "\"version\": \"3.20.1\""),
        std::string("\"note\": \"say \\\"hi\\\"\\u0001\""),
        std::string("\"depends\": [\"system>=3.20\"]"),
        std::string("{\"name\": \"bin/tool\", \"mode\": \"100755\", "
                    "\"variant\": 0, \"size\": 20}"),
        std::string("\"signature\": \"good\""),
        std::string("\"verified\": true")}) {
    EXPECT_NE(std::string::npos, out_.find(expected)) << expected << "\n"
                                                      << out_;
  }
  EXPECT_EQ('{', out_.front());
  EXPECT_EQ("}\n", out_.substr(out_.size() - 2));

  // A bundle: its own object, its members after it, its signature at the
  // end; a bad one turns the verdict and the status.
  ASSERT_EQ(kQpkOk, qpk({"bundle", "--name", "both", "--version", "1.0",
                         "-o", path("/out/both.qpk"), path("/out/tool.qpk")}))
      << err_;
  ASSERT_EQ(kQpkOk, qpk({"inspect", "--json", path("/out/both.qpk")}));
  EXPECT_NE(std::string::npos, out_.find("\"kind\": \"bundle\"")) << out_;
  EXPECT_NE(std::string::npos, out_.find("\"inBundle\": true")) << out_;
  EXPECT_NE(std::string::npos,
            out_.find("\"bundleSignature\": {\"bundle\": \"both-1.0\", "
                      "\"verdict\": \"good\", \"members\": 1}"))
      << out_;
  flipByte("/out/both.qpk", kFileHeaderSize + kPartHeaderSize + 20);
  EXPECT_EQ(kQpkFailed, qpk({"inspect", "--json", path("/out/both.qpk")}));
  EXPECT_NE(std::string::npos, out_.find("\"verdict\": \"bad\"")) << out_;
  EXPECT_NE(std::string::npos, out_.find("\"verified\": false")) << out_;
}

}  // namespace
