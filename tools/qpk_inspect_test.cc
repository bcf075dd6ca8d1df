/*
 * Drives the inspect and verify commands end to end through the QpkTest fixture. build makes a
 * package and qpk runs a command, with the output captured in out_ and err_. The tests cover key
 * selection, several kinds of file damage, and what inspect prints.
 */
#include "tools/qpk_inspect.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "pkgfile/package_format.h"
#include "pkgfile/signature.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_test_fixture.h"

namespace {

TEST_F(QpkTest, VerifyAcceptsOnlyTheSigningKey) {
  // A default build signs with the development key, and a default verify checks against the
  // trusted key, so the test build trusts the development key.
  ASSERT_EQ(kQpkOk, build("/out/dev.qpk")) << err_;
  EXPECT_EQ(kQpkOk, qpk({"verify", path("/out/dev.qpk")})) << out_ << err_;
  EXPECT_NE(std::string::npos, out_.find("tool-3.20.1: signature: good"));

  std::string other = newKey("other.key");
  // Checking with a different key must fail and report a bad signature rather than any other
  // error.
  EXPECT_EQ(kQpkFailed, qpk({"verify", "--key", other, path("/out/dev.qpk")}));
  EXPECT_NE(std::string::npos, out_.find("signature: bad"));

  ASSERT_EQ(kQpkOk, build("/out/other.qpk", {"--key", other})) << err_;
  EXPECT_EQ(kQpkFailed, qpk({"verify", path("/out/other.qpk")}));
  EXPECT_EQ(kQpkOk, qpk({"verify", "--key", other, path("/out/other.qpk")}))
      << out_ << err_;
  ASSERT_EQ(kQpkOk, qpk({"pubkey", other}));
  // pubkey prints the hex key first, so its first 2 * kPublicKeySize characters are the key
  // itself.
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
         // Flips one bit in the first part's payload, just past its part header.
         b[kFileHeaderSize + kPartHeaderSize + 1] ^= 1;
         return b;
       }()},
      {"last signature byte", [&] {
         std::string b = good;
         // The signature is the last part, so the final byte belongs to it.
         b[b.size() - 1] ^= 1;
         return b;
       }()},
      {"cut by one", good.substr(0, good.size() - 1)},
      {"no signature part",
       [&] {
         // Drops the last part header and the signature, then fixes the stated body length so that
         // the size check passes and the missing signature is what fails.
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
         // Appends a part header with no payload and updates the stated length to cover it, so
         // that only the tiling check in listRawParts can reject it.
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
    // Every case must also explain itself on err_, not just exit with a failure.
    EXPECT_FALSE(err_.empty());
  }
}

TEST_F(QpkTest, InspectShowsPartsHeadersFilesAndSignature) {
  ASSERT_EQ(kQpkOk, build("/out/tool.qpk",
                          {"--version", "3.20rc2", "--depends", "system>=3.20",
                           "--variant", "bin/tool=2"}))
      << err_;
  // Inspect succeeds here, and with the wrong key below too, because its status reflects only the
  // layout and not the signatures.
  ASSERT_EQ(kQpkOk, qpk({"inspect", path("/out/tool.qpk")})) << err_;
  for (const char* expected :
       {"1 Header at 8, 36 bytes", "package tool 3.20rc2 (0x03146302)",
        "build time: 1700000000 (Nov/14/2023 22:13:20 UTC)",
        "depends: system>=3.20", "100755 variant 2 size 20 bin/tool",
        "100640 variant 0 size 8 etc/tool.conf", "signature: good"}) {
    EXPECT_NE(std::string::npos, out_.find(expected))
        << expected << "\n" << out_;
  }
  std::string other = newKey("other.key");
  ASSERT_EQ(kQpkOk, qpk({"inspect", "--key", other, path("/out/tool.qpk")}));
  EXPECT_NE(std::string::npos, out_.find("signature: bad")) << out_;
  sandbox_.writeFile("/out/junk", "not a package");
  // Inspect fails only when the magic or the layout is wrong.
  EXPECT_EQ(kQpkFailed, qpk({"inspect", path("/out/junk")}));
}

}  // namespace
