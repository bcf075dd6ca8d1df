#include "tools/qpk_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/package.h"
#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "store/inflate_stream.h"
#include "tests/sandbox.h"
#include "tools/signer.h"

namespace {

// One decoded file entry of a package's Files part.
struct Entry {
  std::string name;
  uint16_t mode;
  unsigned variant;
  std::string data;
};

class QpkTest : public ::testing::Test {
 protected:
  QpkTest() : sandbox_({"/tree", "/tree/bin", "/tree/etc", "/out"}) {
    sandbox_.writeFile("/tree/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    sandbox_.writeFile("/tree/etc/tool.conf", "level=3\n", 0640);
  }

  // Runs qpk with the arguments; keeps its output and messages.
  int qpk(std::vector<std::string> args) {
    std::ostringstream out, err;
    int status = runQpk(args, out, err);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  std::string path(const std::string& routerPath) const {
    return sandbox_.path(routerPath);
  }

  // Builds a package of the sample tree with the development key.
  int build(const std::string& output, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"build",          "--name",
                                     "tool",           "--version",
                                     "3.20.1",         "--build-time",
                                     "1700000000",     "-o",
                                     path(output)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path("/tree"));
    return qpk(args);
  }

  // Makes a fresh key file and returns its path.
  std::string newKey(const std::string& name) {
    std::string file = path("/out/" + name);
    EXPECT_EQ(kQpkOk, qpk({"keygen", file})) << err_;
    return file;
  }

  // The file entries of the first package in the file.
  std::vector<Entry> filesOf(const std::string& routerPath) {
    std::vector<Entry> entries;
    std::ifstream in(path(routerPath), std::ios_base::binary);
    PackageReader reader(in, true, nullptr);
    reader.want(PartType::Files);
    if (reader.nextPart() != partId(PartType::Files)) return entries;
    InflateIStream inflate(reader.rdbuf());
    char header[kFileEntryHeaderSize];
    while (inflate.read(header, sizeof header)) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(header);
      Entry entry;
      entry.mode = loadLe16(bytes + kFileEntryModeOffset);
      entry.variant = bytes[kFileEntryVariantOffset];
      entry.name.resize(loadLe16(bytes + kFileEntryNameSizeOffset));
      entry.data.resize(loadLe32(bytes + kFileEntryDataSizeOffset));
      inflate.read(&entry.name[0], entry.name.size());
      inflate.read(&entry.data[0], entry.data.size());
      if (!inflate) break;
      entries.push_back(entry);
    }
    return entries;
  }

  void flipByte(const std::string& routerPath, size_t offset) {
    std::string bytes = sandbox_.readFile(routerPath);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] ^= 0x01;
    sandbox_.writeFile(routerPath, bytes);
  }

  Sandbox sandbox_;
  std::string out_;
  std::string err_;
};

TEST(QpkVersionText, ParsesTheReleaseForms) {
  const struct {
    const char* text;
    bool ok;
    Version expected;
  } cases[] = {
      {"3.20.1", true, makeVersion(3, 20, 'f', 1)},
      {"3.20", true, makeVersion(3, 20, 'f', 0)},
      {"3.20.0", true, makeVersion(3, 20, 'f', 0)},
      {"3.20rc2", true, 0x03146302},
      {"3.20beta1", true, makeVersion(3, 20, 'b', 1)},
      {"3.20alpha", true, makeVersion(3, 20, 'a', 0)},
      {"0.0", true, makeVersion(0, 0, 'f', 0)},
      {"255.255.255", true, 0xFFFF66FF},
      {"3.205", true, makeVersion(3, 205, 'f', 0)},
      {"0x03140005", true, 0x03140005},
      {"0xffffffff", true, 0xFFFFFFFF},
      {"", false, 0},
      {"3", false, 0},
      {"3.", false, 0},
      {".20", false, 0},
      {"256.1", false, 0},
      {"3.256", false, 0},
      {"3.20.256", false, 0},
      {"3.20.1.1", false, 0},
      {"3.20rc256", false, 0},
      {"3.20gamma", false, 0},
      {"3.20rc-1", false, 0},
      {"3.20 ", false, 0},
      {"-3.20", false, 0},
      {"3.20.", false, 0},
      {"0x", false, 0},
      {"0x123456789", false, 0},
      {"0x12g4", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Version version = 0xDEADBEEF;
    EXPECT_EQ(c.ok, parseVersionText(c.text, &version));
    if (c.ok) {
      EXPECT_EQ(c.expected, version);
    }
  }
}

TEST(QpkVersionText, ReadsBackWhatFormatVersionWrites) {
  for (Version version :
       {makeVersion(3, 20, 'f', 1), makeVersion(1, 0, 'a', 0),
        makeVersion(7, 3, 'b', 12), makeVersion(3, 20, 'c', 2)}) {
    Version back = 0;
    EXPECT_TRUE(parseVersionText(formatVersion(version), &back))
        << formatVersion(version);
    EXPECT_EQ(version, back);
  }
}

TEST(QpkEntryText, ParsesNamesBoundsAndThirdValue) {
  const Version v320 = makeVersion(3, 20, 'f', 0);
  const Version v1 = makeVersion(1, 0, 'f', 0);
  const Version v2 = makeVersion(2, 0, 'f', 0);
  const struct {
    const char* text;
    bool ok;
    const char* name;
    Version min, max;
    int32_t third;
  } cases[] = {
      {"system", true, "system", 0, 0, 0},
      {"system>=3.20", true, "system", v320, 0, 0},
      {"system<=3.20", true, "system", 0, v320, 0},
      {"lib=1.0", true, "lib", v1, v1, 0},
      {"lib=1.0..2.0", true, "lib", v1, v2, 0},
      {"lib=1.0..1.0", true, "lib", v1, v1, 0},
      {"feat:-1", true, "feat", 0, 0, -1},
      {"feat>=1.0:7", true, "feat", v1, 0, 7},
      {"feat:2147483647", true, "feat", 0, 0, 2147483647},
      {"feat:-2147483648", true, "feat", 0, 0, INT32_MIN},
      {"sixteen-bytes-ok", true, "sixteen-bytes-ok", 0, 0, 0},
      {"seventeen-bytes-x", false, "", 0, 0, 0},
      {"", false, "", 0, 0, 0},
      {">=1.0", false, "", 0, 0, 0},
      {"a b", false, "", 0, 0, 0},
      {"a/b", false, "", 0, 0, 0},
      {"lib>1.0", false, "", 0, 0, 0},
      {"lib<1.0", false, "", 0, 0, 0},
      {"lib>=", false, "", 0, 0, 0},
      {"lib>=1.0..2.0", false, "", 0, 0, 0},
      {"lib=2.0..1.0", false, "", 0, 0, 0},
      {"lib=1.0..", false, "", 0, 0, 0},
      {"lib>=0x0", false, "", 0, 0, 0},
      {"lib=x", false, "", 0, 0, 0},
      {"feat:", false, "", 0, 0, 0},
      {"feat:1x", false, "", 0, 0, 0},
      {"feat:2147483648", false, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DependencyEntry entry;
    std::string error;
    ASSERT_EQ(c.ok, parseEntryText(c.text, &entry, &error)) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(c.name, entry.name);
    EXPECT_EQ(c.min, entry.minVersion);
    EXPECT_EQ(c.max, entry.maxVersion);
    EXPECT_EQ(c.third, entry.precedence);
    // inspect prints entries in the same syntax.
    DependencyEntry back;
    ASSERT_TRUE(parseEntryText(formatEntryText(entry), &back, &error))
        << formatEntryText(entry);
    EXPECT_EQ(entry.minVersion, back.minVersion);
    EXPECT_EQ(entry.maxVersion, back.maxVersion);
    EXPECT_EQ(entry.precedence, back.precedence);
  }
}

TEST_F(QpkTest, BuiltPackageReadsBackThroughTheInstallersReader) {
  sandbox_.writeFile("/out/image", std::string("IMG\0DATA", 8));
  ASSERT_EQ(kQpkOk,
            build("/out/tool.qpk",
                  {"--arch", "powerpc", "--flags", "0x3", "--note",
                   "tool for tests", "--text2", "t2", "--text24", "t24",
                   "--depends", "system>=3.20", "--depends", "libc",
                   "--provides", "shell=1.0..2.0:-1", "--conflicts",
                   "oldtool<=1.0", "--image", path("/out/image"),
                   "--variant", "/bin/tool=3"}))
      << err_;

  PackageFile file;
  file.path = path("/out/tool.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_EQ("tool", file.name);
  EXPECT_EQ(makeVersion(3, 20, 'f', 1), file.version);
  EXPECT_EQ(1700000000u, file.buildTime);
  EXPECT_EQ(0x3u, file.flags);
  EXPECT_EQ("powerpc", file.architecture);
  EXPECT_EQ("tool for tests", file.note);
  EXPECT_EQ("t2", file.text2);
  EXPECT_EQ("t24", file.text24);
  EXPECT_TRUE(file.keepsImage);
  EXPECT_FALSE(file.isBundle);
  EXPECT_FALSE(file.magicB);
  ASSERT_EQ(2u, file.depends.size());
  EXPECT_EQ("system", file.depends[0].name);
  EXPECT_EQ(makeVersion(3, 20, 'f', 0), file.depends[0].minVersion);
  EXPECT_EQ("libc", file.depends[1].name);
  ASSERT_EQ(1u, file.provides.size());
  EXPECT_EQ(-1, file.provides[0].precedence);
  EXPECT_EQ(makeVersion(2, 0, 'f', 0), file.provides[0].maxVersion);
  ASSERT_EQ(1u, file.conflicts.size());
  EXPECT_EQ(makeVersion(1, 0, 'f', 0), file.conflicts[0].maxVersion);

  // Files sorted by path, modes from the tree, the variant where asked.
  std::vector<Entry> entries = filesOf("/out/tool.qpk");
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("bin/tool", entries[0].name);
  EXPECT_EQ(0100755, entries[0].mode);
  EXPECT_EQ(3u, entries[0].variant);
  EXPECT_EQ("#!/bin/sh\necho tool\n", entries[0].data);
  EXPECT_EQ("etc/tool.conf", entries[1].name);
  EXPECT_EQ(0100640, entries[1].mode);
  EXPECT_EQ(0u, entries[1].variant);
  EXPECT_EQ("level=3\n", entries[1].data);
}

TEST_F(QpkTest, MagicBAndMinimalHeader) {
  ASSERT_EQ(kQpkOk, build("/out/b.qpk", {"--magic-b"})) << err_;
  PackageFile file;
  file.path = path("/out/b.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_TRUE(file.magicB);
  EXPECT_EQ(0u, file.flags);
  EXPECT_EQ("i386", file.architecture);
  EXPECT_FALSE(file.keepsImage);
  EXPECT_TRUE(file.depends.empty());
}

TEST_F(QpkTest, BuildTimeComesFromSourceDateEpoch) {
  ASSERT_EQ(0, setenv("SOURCE_DATE_EPOCH", "1234567890", 1));
  int status = qpk({"build", "--name", "tool", "--version", "1.0", "-o",
                    path("/out/a.qpk"), path("/tree")});
  int again = qpk({"build", "--name", "tool", "--version", "1.0", "-o",
                   path("/out/b.qpk"), path("/tree")});
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_EQ(kQpkOk, status);
  ASSERT_EQ(kQpkOk, again);
  PackageFile file;
  file.path = path("/out/a.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_EQ(1234567890u, file.buildTime);
  // Same tree, same time: the same bytes, signature included.
  EXPECT_EQ(sandbox_.readFile("/out/a.qpk"), sandbox_.readFile("/out/b.qpk"));
}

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

TEST_F(QpkTest, BadInputFailsWithoutOutput) {
  sandbox_.writeFile("/out/plain", "x");
  const struct {
    const char* what;
    int status;
    std::vector<std::string> args;
  } cases[] = {
      {"missing dir", kQpkFailed,
       {"--name", "tool", "--version", "1.0", path("/nowhere")}},
      {"dir is a file", kQpkFailed,
       {"--name", "tool", "--version", "1.0", path("/out/plain")}},
      {"bad version", kQpkFailed,
       {"--name", "tool", "--version", "3.2x", path("/tree")}},
      {"long name", kQpkFailed,
       {"--name", "seventeen-bytes-x", "--version", "1.0", path("/tree")}},
      {"name with slash", kQpkFailed,
       {"--name", "a/b", "--version", "1.0", path("/tree")}},
      {"bad entry", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--depends", "x>", path("/tree")}},
      {"bad flags", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--flags", "-1", path("/tree")}},
      {"bad build time", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--build-time", "4294967296",
        path("/tree")}},
      {"variant of a missing file", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--variant", "bin/none=2",
        path("/tree")}},
      {"variant out of range", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--variant", "bin/tool=256",
        path("/tree")}},
      {"missing key file", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--key", path("/out/nokey"),
        path("/tree")}},
      {"missing image", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--image", path("/out/noimg"),
        path("/tree")}},
      {"no name", kQpkUsage, {"--version", "1.0", path("/tree")}},
      {"unknown option", kQpkUsage,
       {"--name", "tool", "--version", "1.0", "--colour", path("/tree")}},
      {"option without value", kQpkUsage,
       {path("/tree"), "--name", "tool", "--version"}},
      {"two trees", kQpkUsage,
       {"--name", "tool", "--version", "1.0", path("/tree"), path("/tree")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"build", "-o", path("/out/result.qpk")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(c.status, qpk(args));
    EXPECT_FALSE(err_.empty());
    EXPECT_FALSE(sandbox_.exists("/out/result.qpk"));
  }
  // No temporary file stays behind either.
  EXPECT_EQ(std::vector<std::string>{"plain"}, sandbox_.list("/out"));
}

TEST_F(QpkTest, TreeWithSpecialFilesOrUnsafeNamesIsRefused) {
  ASSERT_EQ(0, symlink("tool", path("/tree/bin/link").c_str()));
  EXPECT_EQ(kQpkFailed, build("/out/tool.qpk"));
  EXPECT_NE(std::string::npos, err_.find("not a regular file")) << err_;
  unlink(path("/tree/bin/link").c_str());

  sandbox_.writeFile("/tree/bin/with space", "x");
  EXPECT_EQ(kQpkFailed, build("/out/tool.qpk"));
  EXPECT_FALSE(sandbox_.exists("/out/tool.qpk"));
}

TEST_F(QpkTest, FailedBuildKeepsThePreviousOutput) {
  sandbox_.writeFile("/out/tool.qpk", "previous");
  EXPECT_EQ(kQpkFailed, build("/out/tool.qpk", {"--variant", "nope=1"}));
  EXPECT_EQ("previous", sandbox_.readFile("/out/tool.qpk"));
  ASSERT_EQ(kQpkOk, build("/out/tool.qpk")) << err_;
  EXPECT_NE("previous", sandbox_.readFile("/out/tool.qpk"));
}

TEST_F(QpkTest, BundleOfTwoMembersVerifiesAndKeepsMemberBytes) {
  ASSERT_EQ(kQpkOk, build("/out/one.qpk")) << err_;
  ASSERT_EQ(kQpkOk, qpk({"build", "--name", "two", "--version", "2.1rc1",
                         "--build-time", "1", "-o", path("/out/two.qpk"),
                         path("/tree/etc")}))
      << err_;
  ASSERT_EQ(kQpkOk, qpk({"bundle", "--name", "both", "--version", "1.0",
                         "--build-time", "5", "--list", "tool", "--list",
                         "two", "--note", "two tools", "-o",
                         path("/out/both.qpk"), path("/out/one.qpk"),
                         path("/out/two.qpk")}))
      << err_;
  EXPECT_EQ(kQpkOk, qpk({"verify", path("/out/both.qpk")})) << out_ << err_;
  EXPECT_NE(std::string::npos, out_.find("tool-3.20.1: signature: good"));
  EXPECT_NE(std::string::npos, out_.find("two-2.1rc1: signature: good"));

  // The members' bytes after their file headers end the bundle unchanged.
  std::string bundle = sandbox_.readFile("/out/both.qpk");
  std::string members = sandbox_.readFile("/out/one.qpk").substr(8) +
                        sandbox_.readFile("/out/two.qpk").substr(8);
  ASSERT_GT(bundle.size(), members.size());
  EXPECT_EQ(members, bundle.substr(bundle.size() - members.size()));

  PackageFile file;
  file.path = path("/out/both.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_TRUE(file.isBundle);
  EXPECT_EQ("both", file.name);
  EXPECT_EQ("two tools", file.note);
  ASSERT_EQ(2u, file.members.size());
  EXPECT_EQ("tool", file.members.front()->name);
  EXPECT_EQ("two", file.members.back()->name);

  // The bundle's own parts are covered by no signature; a member's are.
  flipByte("/out/both.qpk", kFileHeaderSize + kPartHeaderSize);
  EXPECT_EQ(kQpkOk, qpk({"verify", path("/out/both.qpk")}));
  flipByte("/out/both.qpk", bundle.size() - 1);
  EXPECT_EQ(kQpkFailed, qpk({"verify", path("/out/both.qpk")}));
  EXPECT_NE(std::string::npos, out_.find("two-2.1rc1: signature: bad"));
}

TEST_F(QpkTest, BundleRefusesMembersThatAreNotSinglePackages) {
  ASSERT_EQ(kQpkOk, build("/out/one.qpk")) << err_;
  ASSERT_EQ(kQpkOk, build("/out/b.qpk", {"--magic-b"})) << err_;
  ASSERT_EQ(kQpkOk, qpk({"bundle", "--name", "inner", "--version", "1.0",
                         "-o", path("/out/inner.qpk"), path("/out/one.qpk")}))
      << err_;
  std::string one = sandbox_.readFile("/out/one.qpk");
  sandbox_.writeFile("/out/cut.qpk", one.substr(0, one.size() - 10));
  for (const char* member :
       {"/out/inner.qpk", "/out/b.qpk", "/out/cut.qpk", "/out/missing.qpk"}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(kQpkFailed,
              qpk({"bundle", "--name", "outer", "--version", "1.0", "-o",
                   path("/out/outer.qpk"), path("/out/one.qpk"),
                   path(member)}));
    EXPECT_NE(std::string::npos, err_.find(path(member))) << err_;
    EXPECT_FALSE(sandbox_.exists("/out/outer.qpk"));
  }
}

TEST_F(QpkTest, InspectShowsPartsHeadersFilesAndSignature) {
  ASSERT_EQ(kQpkOk, build("/out/tool.qpk",
                          {"--version", "3.20rc2", "--depends", "system>=3.20",
                           "--variant", "bin/tool=2"}))
      << err_;
  ASSERT_EQ(kQpkOk, qpk({"inspect", path("/out/tool.qpk")})) << err_;
  for (const char* expected :
       {"1 Header at 8, 32 bytes", "package tool 3.20rc2 (0x03146302)",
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
  EXPECT_EQ(kQpkFailed, qpk({"inspect", path("/out/junk")}));
}

TEST_F(QpkTest, KeygenMakesAPrivateKeyAndNeverReplacesOne) {
  std::string key = path("/out/new.key");
  ASSERT_EQ(kQpkOk, qpk({"keygen", key})) << err_;
  std::string printed = out_;
  std::string content = sandbox_.readFile("/out/new.key");
  struct stat status;
  ASSERT_EQ(0, stat(key.c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 0777);
  ASSERT_EQ(kQpkOk, qpk({"pubkey", key}));
  EXPECT_EQ(printed, out_);
  EXPECT_EQ(2 * kPublicKeySize + 1, out_.size());

  EXPECT_EQ(kQpkFailed, qpk({"keygen", key}));
  EXPECT_NE(std::string::npos, err_.find("already exists")) << err_;
  EXPECT_EQ(content, sandbox_.readFile("/out/new.key"));
  EXPECT_EQ(std::vector<std::string>{"new.key"}, sandbox_.list("/out"));

  // A second key differs from the first.
  ASSERT_EQ(kQpkOk, qpk({"keygen", path("/out/second.key")}));
  EXPECT_NE(printed, out_);
}

TEST_F(QpkTest, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"keygen"},
      {"pubkey", "a", "b"},
      {"verify"},
      {"verify", "--pub", "abc", path("/out/x")},
      {"inspect", "--bogus", path("/out/x")},
      {"bundle", "--name", "b", "--version", "1.0", "-o", path("/out/x")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_NE(kQpkOk, qpk(args));
    EXPECT_FALSE(err_.empty());
  }
  EXPECT_EQ(kQpkOk, qpk({"--help"}));
  EXPECT_NE(std::string::npos, out_.find("NAME=LOW..HIGH"));
}

}  // namespace
