/*
 * Exercises PackageReader, readHeader and scanPackageFile against packages built in memory by the
 * builder tools, then read back from a string, a file or a pipe-like source. Most tests build a
 * recipe, serialize it, open it through OpenPackage or write it into the sandbox, walk the parts
 * with nextPart and compare the decoded record or the signature results with what the recipe put
 * in. Byte-level tests flip or cut single bytes to show which bytes the SHA-1 digest covers and
 * how a short file ends the parts. Bundle tests check the member headers, each member's own
 * signature and the bundle signature's coverage separately.
 */
#include "pkgfile/package_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pkgfile/bundle_signature.h"
#include "pkgfile/package_format.h"
#include "pkgfile/part_stream_buf.h"
#include "tests/package_fixtures.h"
#include "tests/sandbox.h"
#include "tools/package_builder.h"
#include "tools/signer.h"

namespace {

// The wanted sets of the reader's callers, in their order of adding.
const std::initializer_list<int32_t> kScanSet = {18, 1, 24, 16, 2,
                                                 23, 3, 19, 17, 21};
// Unlike the scan set, this one holds 9, the Signature part, so walks with it stop at every
// signature; the scan set leaves 9 out.
const std::initializer_list<int32_t> kInstallSet = {1,  18, 20, 16, 3,
                                                    19, 17, 21, 4,  9};
// Reading with this set skips the architecture part, so readHeader falls back to i386, as
// ArchitectureIsI386UnlessItsPartIsRead shows.
const std::initializer_list<int32_t> kKeptCopySet = {18, 1, 24, 23, 3, 19, 17};

// A reader over bytes held in memory.
struct OpenPackage {
  // The constructor of reader has already read the 8-byte file header by the time the wanted ids
  // are added, but no part is current until the caller's first nextPart.
  explicit OpenPackage(const std::string& bytes, bool hashing = true,
                       std::streambuf* sink = nullptr,
                       std::initializer_list<int32_t> wanted = kInstallSet)
      : source(bytes), reader(source, hashing, sink) {
    for (int32_t id : wanted) reader.want(id);
  }
  // Must stay declared before reader: members are built in declaration order, and the reader's
  // constructor reads the file header from source at once.
  std::istringstream source;
  PackageReader reader;
};

// Compares field by field so that a failure names the field that differs.
void expectEntry(const DependencyEntry& expected,
                 const DependencyEntry& actual) {
  EXPECT_EQ(expected.name, actual.name);
  EXPECT_EQ(expected.minVersion, actual.minVersion);
  EXPECT_EQ(expected.maxVersion, actual.maxVersion);
  EXPECT_EQ(expected.precedence, actual.precedence);
}

class PackageReaderTest : public ::testing::Test {
 protected:
  // Reads the header of a package held in memory with the scan's wanted
  // set; the part current afterwards goes to *after.
  static bool readInfo(const std::string& bytes, PackageInfo* info,
                       int32_t* after = nullptr,
                       std::initializer_list<int32_t> wanted = kScanSet) {
    OpenPackage open(bytes, true, nullptr, wanted);
    // readHeader expects a header part to be current already, so one nextPart must come first; on
    // a bad or empty file it returns -1 and readHeader then refuses.
    open.reader.nextPart();
    bool ok = readHeader(open.reader, *info);
    // The reader lives only inside this call, so *after is the only way a test sees which part
    // readHeader left current.
    if (after) *after = open.reader.partType();
    return ok;
  }

  // Walks a file as the stream install does and checks every Signature
  // part met; returns the results in file order.
  static std::vector<bool> verifyAll(const std::string& bytes,
                                     bool hashing = true,
                                     const uint8_t* key = nullptr) {
    // With no key given, the development key is used, the one under which the builder's default
    // signatures hold in these tests.
    OpenPackage open(bytes, hashing);
    std::vector<bool> results;
    // nextPart also returns -1 once a read has failed the stream, so a damaged file gives fewer
    // results rather than an error.
    while (open.reader.nextPart() >= 0) {
      if (open.reader.atPart(PartType::Signature)) {
        results.push_back(
            open.reader.verifySignature(key ? key : developmentPublicKey()));
      }
    }
    return results;
  }
  static bool verifies(const std::string& bytes) {
    // True only for exactly one Signature part that held; damage that hides the part, or a second
    // part, also counts as not verifying.
    return verifyAll(bytes) == std::vector<bool>{true};
  }

  // A package with every kind of part, some of them unwanted by the
  // install set, and a signature longer than needed.
  static PackageRecipe fullPackage() {
    PackageRecipe recipe;
    recipe.name = "full";
    recipe.version = makeVersion(1, 2, 'f', 3);
    recipe.buildTime = 1700000000;
    recipe.flags = kFlagBootImage;
    recipe.text24 = std::string("t24");
    recipe.architecture = std::string("powerpc");
    recipe.text2 = std::string("t2");
    recipe.note = std::string("a note");
    recipe.depends = std::vector<DependencyEntry>{entry("dep", 1, 2)};
    recipe.provides = std::vector<DependencyEntry>{entry("prov", 3, 4, -7)};
    recipe.conflicts = std::vector<DependencyEntry>{entry("con", 5, 6)};
    recipe.imageData = std::string("image bytes");
    recipe.filesPayload = compressFiles({{"bin/tool", "data", 0x81ED, 0}});
    // Type 77 is in no wanted set, so its payload must be skipped, yet the hash still covers it.
    recipe.extraParts.push_back({77, "unknown", partId(PartType::Depends)});
    // 100 bytes where the check reads 68: the last 32 lie outside the digest, which
    // EveryCoveredByteIsChecked relies on.
    recipe.signatureSize = 100;
    return recipe;
  }

  Sandbox sandbox_{};
  std::string writeFile(const std::string& name, const std::string& bytes) {
    std::string path = sandbox_.path("/" + name);
    std::string error;
    // EXPECT rather than ASSERT: a failed write is recorded, but the path is still returned and
    // the caller's own checks then fail on it.
    EXPECT_TRUE(writeBytesToFile(path, bytes, &error)) << error;
    return path;
  }
};

TEST_F(PackageReaderTest, SmallestPackageIs120Bytes) {
  const std::string bytes = buildPackage(minimalPackage("a", 7));
  // 120 = an 8-byte file header, a 6-byte part header with the 32-byte header payload, and a
  // 6-byte part header with the 68 signature bytes. The stated 112 leaves out the file header.
  ASSERT_EQ(120u, bytes.size());
  EXPECT_EQ(112u, le32At(bytes, 4));

  OpenPackage open(bytes);
  PackageReader& reader = open.reader;
  EXPECT_TRUE(reader.good());
  EXPECT_EQ(kMagicA, reader.magic());
  EXPECT_FALSE(reader.isMagicB());
  // totalLength() adds the file header back: 112 + 8 = 120.
  EXPECT_EQ(120u, reader.totalLength());
  EXPECT_EQ(-1, reader.partType());

  EXPECT_EQ(1, reader.nextPart());
  // Payload start 14 = the 8-byte file header plus the 6-byte part header.
  EXPECT_EQ(14u, reader.partOffset());
  EXPECT_EQ(32u, reader.partLength());
  PackageInfo info;
  ASSERT_TRUE(readHeader(reader, info));
  EXPECT_EQ("a", info.name);
  EXPECT_EQ(7u, info.version);
  EXPECT_EQ(0u, info.flags);
  EXPECT_FALSE(info.isBundle);
  EXPECT_FALSE(info.keepsImage);
  EXPECT_TRUE(info.depends.empty());

  ASSERT_EQ(9, reader.partType());
  // The header part ends at 14 + 32 = 46, and the next part header adds 6, so the signature
  // payload starts at 52 and runs to the end.
  EXPECT_EQ(52u, reader.partOffset());
  EXPECT_EQ(68u, reader.partLength());
  EXPECT_TRUE(reader.verifySignature(developmentPublicKey()));
  // After the last part the stream stays failed, and a second nextPart returns -1 again.
  EXPECT_EQ(-1, reader.nextPart());
  EXPECT_TRUE(reader.eof());
  EXPECT_TRUE(reader.fail());
  EXPECT_EQ(-1, reader.partType());
  EXPECT_EQ(-1, reader.nextPart());
}

TEST_F(PackageReaderTest, OneMemberBundleIs158Bytes) {
  BundleRecipe bundle;
  bundle.name = "bundle";
  // As the format alone lays a bundle out, without a bundle signature.
  bundle.bundleSignature = false;
  bundle.headerSize = kHeaderPayloadSize;
  bundle.members.push_back(minimalPackage("member"));
  const std::string bytes = buildBundle(bundle);
  // 158 = 8 for the file header, 6 + 32 for the bundle's header part, and the member's 112-byte
  // body (its 120 bytes without a file header of its own).
  ASSERT_EQ(158u, bytes.size());
  EXPECT_EQ(150u, le32At(bytes, 4));

  PackageFile file;
  file.path = writeFile("bundle.qpk", bytes);
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_EQ(158u, file.totalLength);
  EXPECT_TRUE(file.isBundle);
  EXPECT_EQ("bundle", file.name);
  ASSERT_EQ(1u, file.members.size());
  EXPECT_EQ("member", file.members.front()->name);
  EXPECT_FALSE(file.members.front()->isBundle);
  // verifyAll meets one Signature part, the member's, and it holds.
  EXPECT_EQ(std::vector<bool>{true}, verifyAll(bytes));
}

TEST_F(PackageReaderTest, NamesAreTheBytesUpToTheFirstNul) {
  struct Case {
    std::string written;
    std::string decoded;
  };
  // The first name leaves no NUL in its field, so fieldName takes every byte; the second stops at
  // the NUL and drops what follows it; a leading NUL gives an empty name; bytes outside ASCII pass
  // through unchanged.
  const Case cases[] = {
      {"abcdefghijklmnop", "abcdefghijklmnop"},
      {std::string("abcde\0xyz", 9), "abcde"},
      {"", ""},
      {std::string("\0abc", 4), ""},
      {"\xff\x80 /..", "\xff\x80 /.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoded);
    PackageRecipe recipe = minimalPackage(c.written);
    // The same text goes into a Depends entry, whose name is decoded by the same fieldName.
    recipe.depends = std::vector<DependencyEntry>{entry(c.written, 0, 0)};
    PackageInfo info;
    ASSERT_TRUE(readInfo(buildPackage(recipe), &info));
    EXPECT_EQ(c.decoded, info.name);
    ASSERT_EQ(1u, info.depends.size());
    EXPECT_EQ(c.decoded, info.depends[0].name);
  }
}

// The flags word is there when the header payload has room for it, over
// memory, over a file, and over a pipe-like source that never says how much
// it holds.
TEST_F(PackageReaderTest, FlagsComeOnlyFromAFullFlagsWord) {
  struct Case {
    size_t headerSize;
    uint32_t flags;
  };
  // The flags word needs a payload of at least 36 bytes: 32, 34 and 35 give 0 although the recipe
  // sets flags, and their extra bytes are skipped by the next nextPart; 36, 40 and 1000 give the
  // full word, with the rest of a long payload skipped the same way.
  const Case cases[] = {{32, 0},          {34, 0},          {35, 0},
                        {36, 0x80000003}, {40, 0x80000003}, {1000, 0x80000003}};
  enum class Source { Memory, File, Pipe };
  for (const Case& c : cases) {
    PackageRecipe recipe = minimalPackage("flags");
    recipe.headerSize = c.headerSize;
    recipe.flags = 0x80000003;
    // A Depends entry after the header shows that the reader lands on the next part whatever the
    // header's length.
    recipe.depends = std::vector<DependencyEntry>{entry("after", 1, 0)};
    const std::string bytes = buildPackage(recipe);
    for (Source source : {Source::Memory, Source::File, Source::Pipe}) {
      SCOPED_TRACE(::testing::Message() << "header size " << c.headerSize
                                        << " source " << int(source));
      PackageFile info;
      if (source == Source::File) {
        info.path = writeFile("flags.qpk", bytes);
        ASSERT_TRUE(scanPackageFile(info));
      } else if (source == Source::Pipe) {
        // A source that reports nothing available: readHeader decides on the flags from partLength
        // alone, so this case must give what the memory case gives.
        ByteSource pipe(bytes, false, false);
        std::istream in(&pipe);
        PackageReader reader(in, true, nullptr);
        for (int32_t id : kScanSet) reader.want(id);
        reader.nextPart();
        ASSERT_TRUE(readHeader(reader, info));
      } else {
        ASSERT_TRUE(readInfo(bytes, &info));
      }
      EXPECT_EQ(c.flags, info.flags);
      EXPECT_EQ("flags", info.name);
      ASSERT_EQ(1u, info.depends.size());
      EXPECT_EQ("after", info.depends[0].name);
    }
  }
}

TEST_F(PackageReaderTest, ArchitectureIsI386UnlessItsPartIsRead) {
  struct Case {
    const char* name;
    std::optional<std::string> architecture;
    std::initializer_list<int32_t> wanted;
    std::string expected;
  };
  // The fallback applies only when the Architecture part is not current at its place in
  // readHeader's pass; a present but empty part is read and yields the empty string.
  const Case cases[] = {
      {"present", std::string("powerpc"), kScanSet, "powerpc"},
      {"absent", std::nullopt, kScanSet, "i386"},
      {"present but not wanted", std::string("powerpc"), kKeptCopySet, "i386"},
      {"present and empty", std::string(), kScanSet, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageRecipe recipe = minimalPackage("arch");
    recipe.architecture = c.architecture;
    PackageInfo info;
    ASSERT_TRUE(readInfo(buildPackage(recipe), &info, nullptr, c.wanted));
    EXPECT_EQ(c.expected, info.architecture);
  }
}

TEST_F(PackageReaderTest, HeaderPartsDecodeIntoTheRecord) {
  const PackageRecipe recipe = fullPackage();
  PackageInfo info;
  int32_t after = 0;
  ASSERT_TRUE(readInfo(buildPackage(recipe), &info, &after));
  EXPECT_EQ("full", info.name);
  EXPECT_EQ(recipe.version, info.version);
  EXPECT_EQ(1700000000u, info.buildTime);
  EXPECT_EQ(kFlagBootImage, info.flags);
  EXPECT_EQ("t24", info.text24);
  EXPECT_EQ("powerpc", info.architecture);
  EXPECT_EQ("t2", info.text2);
  EXPECT_EQ("a note", info.note);
  ASSERT_EQ(1u, info.depends.size());
  expectEntry(entry("dep", 1, 2), info.depends[0]);
  ASSERT_EQ(1u, info.provides.size());
  expectEntry(entry("prov", 3, 4, -7), info.provides[0]);
  ASSERT_EQ(1u, info.conflicts.size());
  expectEntry(entry("con", 5, 6), info.conflicts[0]);
  // keepsImage only records that an ImageData part is current after the lists; the image bytes
  // stay unread.
  EXPECT_TRUE(info.keepsImage);
  EXPECT_FALSE(info.isBundle);
  // The caller steps over the image data itself.
  EXPECT_EQ(partId(PartType::ImageData), after);
}

TEST_F(PackageReaderTest, TextsAreTakenByteForByte) {
  const std::string text("a\0b\xff\n", 5);
  PackageRecipe recipe = minimalPackage("text");
  recipe.text24 = text;
  recipe.text2 = std::string(5000, 'x');  // longer than one read chunk
  recipe.note = text + text;
  PackageInfo info;
  // readText appends gcount bytes per chunk, so the 5000 bytes arrive as 4096 and then 904, and
  // NUL or 0xff bytes in the other texts are kept.
  ASSERT_TRUE(readInfo(buildPackage(recipe), &info));
  EXPECT_EQ(text, info.text24);
  EXPECT_EQ(std::string(5000, 'x'), info.text2);
  EXPECT_EQ(text + text, info.note);
}

// Written by hand so that a field mix-up shared by builder and reader
// cannot pass: the reserved word at offset 20 is not the maximum, the
// third value is signed, and bytes after the last entry are skipped.
TEST_F(PackageReaderTest, EntryListFieldsAtTheirOffsets) {
  // clang-format off
  const std::string list = std::string("\x01\x00", 2) +
                           std::string("dep\0\0\0\0\0\0\0\0\0\0\0\0\0", 16) +
                           "\x01\x02\x03\x04" "\xef\xbe\xad\xde"
                           "\x05\x06\x07\x08" "\xfe\xff\xff\xff" "trailing";
  // clang-format on
  PackageRecipe recipe = minimalPackage("lists");
  // Added as a raw payload rather than through recipe.depends, so the bytes above reach the reader
  // exactly as written.
  recipe.extraParts.push_back({partId(PartType::Depends), list});
  recipe.provides = std::vector<DependencyEntry>{};
  // The conflicts list that follows shows that the reader resumes at the right place after the
  // Depends payload's trailing bytes.
  recipe.conflicts = std::vector<DependencyEntry>{entry("c", 9, 0)};
  PackageInfo info;
  ASSERT_TRUE(readInfo(buildPackage(recipe), &info));
  ASSERT_EQ(1u, info.depends.size());
  expectEntry(entry("dep", 0x04030201, 0x08070605, -2), info.depends[0]);
  EXPECT_TRUE(info.provides.empty());
  ASSERT_EQ(1u, info.conflicts.size());
  expectEntry(entry("c", 9, 0), info.conflicts[0]);
}

TEST_F(PackageReaderTest, EmptyListWithTrailingBytesYieldsNothing) {
  PackageRecipe recipe = minimalPackage("empty");
  // A count of zero means readEntryList's loop never runs; the 40 trailing bytes are passed by the
  // nextPart that readHeader calls afterwards.
  recipe.extraParts.push_back({partId(PartType::Depends),
                             std::string("\0\0", 2) + std::string(40, 'z')});
  recipe.provides = std::vector<DependencyEntry>{entry("p", 1, 1)};
  PackageInfo info;
  ASSERT_TRUE(readInfo(buildPackage(recipe), &info));
  EXPECT_TRUE(info.depends.empty());
  ASSERT_EQ(1u, info.provides.size());
  EXPECT_EQ("p", info.provides[0].name);
}

TEST_F(PackageReaderTest, UnknownPartBetweenHeaderAndDependsIsSkipped) {
  PackageRecipe recipe = minimalPackage("unknown");
  recipe.depends = std::vector<DependencyEntry>{entry("dep", 1, 0)};
  // Type 99 is in none of the three sets, so nextPart's loop passes its 300 bytes in every case.
  recipe.extraParts.push_back({99, std::string(300, '?')});
  for (auto wanted : {kScanSet, kInstallSet, kKeptCopySet}) {
    PackageInfo info;
    ASSERT_TRUE(readInfo(buildPackage(recipe), &info, nullptr, wanted));
    ASSERT_EQ(1u, info.depends.size());
    EXPECT_EQ("dep", info.depends[0].name);
  }
}

TEST_F(PackageReaderTest, PartOutOfOrderIsLeftCurrent) {
  PackageRecipe recipe = minimalPackage("late");
  recipe.depends = std::vector<DependencyEntry>{entry("dep", 1, 0)};
  // The note follows Depends, so readHeader's single pass has already left the Note slot behind:
  // the note stays undecoded and its part stays current.
  recipe.extraParts.push_back(
      {partId(PartType::Note), "late note", partId(PartType::Depends)});
  PackageInfo info;
  int32_t after = 0;
  ASSERT_TRUE(readInfo(buildPackage(recipe), &info, &after));
  ASSERT_EQ(1u, info.depends.size());
  EXPECT_EQ("", info.note);
  EXPECT_EQ(partId(PartType::Note), after);
}

TEST_F(PackageReaderTest, MalformedHeadersAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  PackageRecipe shortHeader = minimalPackage("short");
  // One byte short of the 32-byte header payload, so the fixed read in readHeader fails.
  shortHeader.headerSize = 31;
  PackageRecipe shortList = minimalPackage("list");
  // Cut at 60 bytes, short of the two entries its count announces, so readEntryList's second read
  // fails.
  shortList.extraParts.push_back(
      {partId(PartType::Depends),
       entryListPayload({entry("a", 0, 0), entry("b", 0, 0)}).substr(0, 60)});
  std::string signatureFirst = buildPackage(minimalPackage("none"));
  // Turn the Header part into an unknown one: the first wanted part is then
  // the Signature.
  signatureFirst[8] = 0x55;
  const Case cases[] = {
      {"header payload of 31 bytes", buildPackage(shortHeader)},
      {"list shorter than its count", buildPackage(shortList)},
      {"first part not a header", signatureFirst},
      {"bad magic", flipByte(buildPackage(minimalPackage("m")), 0)},
      {"empty file", ""},
      {"file header only", fileHeaderBytes(kMagicA, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageInfo info;
    EXPECT_FALSE(readInfo(c.bytes, &info, nullptr, kInstallSet));
    PackageFile file;
    file.path = writeFile("malformed.qpk", c.bytes);
    // The file path goes through scanPackageFile's size check first; each case is refused either
    // there or by readHeader.
    EXPECT_FALSE(scanPackageFile(file));
  }
}

TEST_F(PackageReaderTest, BadMagicMakesABadReader) {
  for (uint32_t magic : {0u, 0xBAD0F11Fu, 0x1EF1D0BAu, kMagicNone}) {
    SCOPED_TRACE(magic);
    std::string bytes = buildPackage(minimalPackage("m"));
    setLe32At(&bytes, 0, magic);
    OpenPackage open(bytes);
    // Only the bad bit is set, yet nextPart still returns -1 because fail() reports the bad bit
    // too.
    EXPECT_TRUE(open.reader.bad());
    EXPECT_EQ(-1, open.reader.nextPart());
  }
  OpenPackage b(buildPackage(minimalPackage("b"), kMagicB));
  EXPECT_TRUE(b.reader.good());
  EXPECT_TRUE(b.reader.isMagicB());
  EXPECT_EQ(1, b.reader.nextPart());
}

// Cut at every length, a file yields exactly the parts it still holds
// whole headers of, ends in the end-of-file and fail states, and a cut
// signature never verifies.
TEST_F(PackageReaderTest, FileCutAnywhereEndsCleanly) {
  const std::string bytes = buildPackage(minimalPackage("cut"));
  for (size_t size = 0; size <= bytes.size(); ++size) {
    SCOPED_TRACE(size);
    OpenPackage open(bytes.substr(0, size));
    std::vector<int32_t> parts;
    bool verified = false;
    while (open.reader.nextPart() >= 0) {
      parts.push_back(open.reader.partType());
      if (open.reader.atPart(PartType::Signature)) {
        verified = open.reader.verifySignature(developmentPublicKey());
      }
    }
    std::vector<int32_t> expected;
    // Part 1 appears once its 6-byte part header is whole, at 8 + 6 = 14 bytes; part 9 appears
    // once its header, ending at 46 + 6 = 52, is whole. A cut payload still yields its part, and
    // the cut shows up later as a failed read.
    if (size >= 14) expected.push_back(1);
    if (size >= 52) expected.push_back(9);
    EXPECT_EQ(expected, parts);
    // Only the uncut file verifies: the signature payload runs to the last byte, so any shorter
    // file holds fewer than 68 signature bytes.
    EXPECT_EQ(size == bytes.size(), verified);
    EXPECT_TRUE(open.reader.fail());
    EXPECT_EQ(-1, open.reader.partType());
  }
}

TEST_F(PackageReaderTest, ShortTextKeepsWhatCameAndEndsTheParts) {
  PackageRecipe recipe = minimalPackage("torn");
  recipe.architecture = std::string("mips");
  recipe.note = std::string(100, 'n');
  const std::string bytes = buildPackage(recipe);
  const size_t noteStart = bytes.find(std::string(100, 'n'));
  // Keeps 10 of the note's 100 bytes.
  OpenPackage open(bytes.substr(0, noteStart + 10));
  open.reader.want(partId(PartType::Note));
  open.reader.nextPart();
  PackageInfo info;
  // readText stops on the short read with the stream failed; the later nextPart calls in
  // readHeader return -1, no list part is found, and the result is still true.
  EXPECT_TRUE(readHeader(open.reader, info));
  EXPECT_EQ("mips", info.architecture);
  EXPECT_EQ(std::string(10, 'n'), info.note);
  EXPECT_EQ(-1, open.reader.partType());
  EXPECT_TRUE(open.reader.fail());
}

TEST_F(PackageReaderTest, ReadsAndSeeksStayInsideThePayload) {
  PackageRecipe recipe = minimalPackage("seek");
  recipe.imageData = std::string("0123456789");
  recipe.depends = std::vector<DependencyEntry>{};
  const std::string bytes = buildPackage(recipe);
  OpenPackage open(bytes);
  PackageReader& reader = open.reader;
  reader.nextPart();
  PackageInfo info;
  ASSERT_TRUE(readHeader(reader, info));
  ASSERT_TRUE(reader.atPart(PartType::ImageData));
  // partOffset is a file offset, so the payload can be located in the raw bytes.
  EXPECT_EQ("0123456789", bytes.substr(reader.partOffset(), 10));

  char chunk[4];
  ASSERT_TRUE(reader.read(chunk, 3));
  // Positions are relative to the payload's first byte: 3 bytes read, then 3 + 4 = 7, and get
  // returns the character at 7.
  EXPECT_EQ(3, reader.tellg());
  ASSERT_TRUE(reader.seekg(4, std::ios_base::cur));
  EXPECT_EQ(7, reader.tellg());
  EXPECT_EQ('7', reader.get());
  // A peek at the end sets only end-of-file, which the next part clears.
  ASSERT_TRUE(reader.seekg(10));
  EXPECT_EQ(std::char_traits<char>::eof(), reader.peek());
  EXPECT_TRUE(reader.eof());
  // nextPart clears the lone end-of-file bit, so the signature after the image is still reached.
  EXPECT_EQ(9, reader.nextPart());
  EXPECT_TRUE(reader.verifySignature(developmentPublicKey()));

  // Going back while hashing, or reading past the payload, fails the
  // stream, and a failed stream has no more parts.
  OpenPackage back(bytes);
  back.reader.nextPart();
  ASSERT_TRUE(readHeader(back.reader, info));
  back.reader.read(chunk, 2);
  // With hashing on, a backward seek after reading 2 bytes is refused and fails the stream, so
  // nextPart returns -1.
  EXPECT_FALSE(back.reader.seekg(1));
  EXPECT_EQ(-1, back.reader.nextPart());

  OpenPackage past(bytes);
  past.reader.nextPart();
  ASSERT_TRUE(readHeader(past.reader, info));
  char all[11];
  // 11 bytes asked of a 10-byte payload: the 10 arrive, the read fails as it would at a short
  // file, and the parts end.
  EXPECT_FALSE(past.reader.read(all, sizeof all));
  EXPECT_EQ(10, past.reader.gcount());
  EXPECT_EQ(-1, past.reader.nextPart());
}

// Read as the stream install reads it, the whole file reaches the sink:
// unwanted parts, read and skipped payloads, the signature bytes and what
// follows them.
TEST_F(PackageReaderTest, SinkReceivesTheWholeFile) {
  PackageRecipe recipe = fullPackage();
  // Part 88 follows the signature and is wanted by no one, so it reaches the sink only by being
  // skipped.
  recipe.extraParts.push_back({88, "after", partId(PartType::Signature)});
  const std::string bytes = buildPackage(recipe);
  std::stringbuf sink;
  OpenPackage open(bytes, true, &sink);
  PackageReader& reader = open.reader;
  reader.nextPart();
  PackageInfo info;
  ASSERT_TRUE(readHeader(reader, info));
  EXPECT_EQ("powerpc", info.architecture);
  reader.nextPart();
  ASSERT_TRUE(reader.atPart(PartType::Files));
  char some[5];
  // Only 5 payload bytes are read; the rest of the Files part reaches the sink when nextPart skips
  // it.
  reader.read(some, sizeof some);
  ASSERT_EQ(9, reader.nextPart());
  EXPECT_TRUE(reader.verifySignature(developmentPublicKey()));
  EXPECT_EQ(-1, reader.nextPart());
  // The sink gets each byte once and in file order, the 8-byte file header included, which is why
  // the copy equals the input.
  EXPECT_EQ(bytes, sink.str());
  EXPECT_FALSE(reader.partBuf().sinkFailed());
}

TEST_F(PackageReaderTest, ScanChecksTheStatedLength) {
  const std::string bytes = buildPackage(minimalPackage("len", 5));
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  std::string longer = bytes;
  // A stated 113 means a total of 121 against a 120-byte file.
  setLe32At(&longer, 4, 113);
  const Case cases[] = {
      {"exact", bytes, true},
      {"one byte more in the file", bytes + "x", false},
      {"one byte less in the file", bytes.substr(0, bytes.size() - 1), false},
      {"stated one byte more", longer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageFile file;
    file.path = writeFile("len.kpk", c.bytes);
    EXPECT_EQ(c.ok, scanPackageFile(file));
    // totalLength is filled before the size check, so it holds stated + 8 even when the scan
    // fails.
    EXPECT_EQ(le32At(c.bytes, 4) + 8, file.totalLength);
  }
}

TEST_F(PackageReaderTest, ScanFillsTheFileRecord) {
  PackageRecipe recipe = fullPackage();
  PackageFile file;
  // Built with kMagicB, so the scan must report magicB.
  file.path = writeFile("full.qpk", buildPackage(recipe, kMagicB));
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_TRUE(file.magicB);
  EXPECT_FALSE(file.isBundle);
  EXPECT_EQ("full", file.name);
  EXPECT_EQ("a note", file.note);
  EXPECT_EQ("t2", file.text2);
  EXPECT_TRUE(file.keepsImage);
  EXPECT_EQ(1u, file.conflicts.size());

  PackageFile missing;
  missing.path = sandbox_.path("/missing.qpk");
  EXPECT_FALSE(scanPackageFile(missing));
  PackageFile text;
  text.path = writeFile("text.qpk", "this is not a package file at all\n");
  EXPECT_FALSE(scanPackageFile(text));
}

TEST_F(PackageReaderTest, ScanReadsBundleMembers) {
  BundleRecipe bundle;
  bundle.name = "bundle";
  bundle.version = 9;
  bundle.note = std::string("bundle note");
  bundle.imageData = std::string("bundle image");
  bundle.bundleList = std::vector<DependencyEntry>{entry("second", 0, 0)};
  PackageRecipe first = fullPackage();
  first.name = "first";
  PackageRecipe second = minimalPackage("second", 2);
  second.depends = std::vector<DependencyEntry>{entry("first", 1, 0)};
  // The first member carries ImageData, which scanPackageFile steps over before it looks for the
  // second member's Header.
  bundle.members = {first, second};
  const std::string bytes = buildBundle(bundle);

  PackageFile file;
  file.path = writeFile("bundle.qpk", bytes);
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_TRUE(file.isBundle);
  EXPECT_TRUE(file.keepsImage);
  EXPECT_EQ("bundle note", file.note);
  ASSERT_EQ(2u, file.members.size());
  const PackageInfo& a = *file.members.front();
  const PackageInfo& b = *file.members.back();
  EXPECT_EQ("first", a.name);
  EXPECT_TRUE(a.keepsImage);
  EXPECT_EQ("powerpc", a.architecture);
  EXPECT_EQ("second", b.name);
  EXPECT_EQ(2u, b.version);
  ASSERT_EQ(1u, b.depends.size());
  EXPECT_EQ("first", b.depends[0].name);
  EXPECT_EQ(std::vector<bool>({true, true}), verifyAll(bytes));

  BundleRecipe empty = bundle;
  empty.members.clear();
  PackageFile emptyFile;
  emptyFile.path = writeFile("empty.qpk", buildBundle(empty));
  // With no members after the bundle's own parts the loop adds nothing, and an empty member list
  // makes the scan fail.
  EXPECT_FALSE(scanPackageFile(emptyFile));

  BundleRecipe broken = bundle;
  // A 20-byte header payload is too short for readHeader's fixed read, so one broken member fails
  // the whole scan.
  broken.members[1].headerSize = 20;
  PackageFile brokenFile;
  brokenFile.path = writeFile("broken.qpk", buildBundle(broken));
  EXPECT_FALSE(scanPackageFile(brokenFile));
}

TEST_F(PackageReaderTest, SignatureVerifiesWithTheCompiledKey) {
  OpenPackage open(buildPackage(minimalPackage("trusted")));
  ASSERT_EQ(1, open.reader.nextPart());
  EXPECT_FALSE(open.reader.verifySignature());  // not at the Signature part
  ASSERT_EQ(9, open.reader.nextPart());
  // The no-argument form uses trustedPublicKey(), which accepts the builder's default signature in
  // this build.
  EXPECT_TRUE(open.reader.verifySignature());
}

// One flipped bit anywhere from the Header part header through the 68
// signature bytes fails the check: part headers, wanted and unwanted
// payloads, the Signature part header, D, r and v. The file header and
// signature bytes past the 68 are covered by nothing.
TEST_F(PackageReaderTest, EveryCoveredByteIsChecked) {
  const std::string bytes = buildPackage(fullPackage());
  ASSERT_TRUE(verifies(bytes));
  // The 100-byte signature payload ends the file, so the 68 checked bytes start 100 bytes from the
  // end; bytes past them are outside the check.
  const size_t signatureEnd = bytes.size() - 100 + kSignatureSize;
  // Starts at 4: a flipped magic makes the reader bad and gives no result at all, as
  // BadMagicMakesABadReader shows.
  for (size_t offset = 4; offset < bytes.size(); ++offset) {
    SCOPED_TRACE(offset);
    // Offsets 4 to 7 hold the stated length, which lies before the hashed range that begins with
    // the first part header at 8.
    const bool covered = offset >= 8 && offset < signatureEnd;
    EXPECT_EQ(!covered, verifies(flipByte(bytes, offset)));
  }
}

TEST_F(PackageReaderTest, SignatureNeedsItsFull68Bytes) {
  struct Case {
    size_t size;
    bool ok;
  };
  for (const Case& c : {Case{0, false}, Case{20, false}, Case{67, false},
                        Case{68, true}, Case{69, true}, Case{100, true}}) {
    SCOPED_TRACE(c.size);
    PackageRecipe recipe = minimalPackage("sized");
    recipe.signatureSize = c.size;
    recipe.extraParts.push_back({77, "after", partId(PartType::Signature)});
    std::stringbuf sink;
    const std::string bytes = buildPackage(recipe);
    // Only the Signature part and part 77 are wanted, so the walk is signature, 77, end.
    OpenPackage open(bytes, true, &sink, {9, 77});
    ASSERT_EQ(9, open.reader.nextPart());
    // Below 68, remaining() is too small and the check returns false before reading; at 69 and 100
    // only the first 68 bytes count.
    EXPECT_EQ(c.ok, open.reader.verifySignature(developmentPublicKey()));
    // Whatever the check consumed, the next part is found where it is.
    EXPECT_EQ(77, open.reader.nextPart());
    EXPECT_EQ(-1, open.reader.nextPart());
    EXPECT_EQ(bytes, sink.str());
  }
}

TEST_F(PackageReaderTest, SignatureCheckNeedsHashingAndTheRightKey) {
  const std::string bytes = buildPackage(fullPackage());
  // With hashing off there is no digest, and verifySignature returns false at once.
  EXPECT_EQ(std::vector<bool>{false}, verifyAll(bytes, false));

  PrivateKey other;
  ASSERT_TRUE(generateKey(&other));
  PackageRecipe recipe = fullPackage();
  recipe.key = &other;
  const std::string otherBytes = buildPackage(recipe);
  // Signed with a fresh key, the file fails under the development key and holds under its own
  // public key.
  EXPECT_EQ(std::vector<bool>{false}, verifyAll(otherBytes));
  uint8_t otherPublic[kPublicKeySize];
  publicKeyOf(other, otherPublic);
  EXPECT_EQ(std::vector<bool>{true}, verifyAll(otherBytes, true, otherPublic));

  // A signature copied from another package does not fit this one.
  PackageRecipe copied = fullPackage();
  const std::string original = buildPackage(copied);
  // The version bump changes the header bytes and so the digest, and the copied 100 signature
  // bytes no longer match it.
  copied.version += 1;
  copied.signaturePayload = original.substr(original.size() - 100);
  EXPECT_EQ(std::vector<bool>{false}, verifyAll(buildPackage(copied)));
}

// Each member is checked on its own bytes: the bundle's own parts and the
// file header belong to no member, and damage to one member leaves the
// other intact.
TEST_F(PackageReaderTest, BundleMembersAreCheckedSeparately) {
  BundleRecipe bundle;
  bundle.name = "bundle";
  // The members' own signatures, which know nothing of a bundle signature.
  bundle.bundleSignature = false;
  bundle.note = std::string("own note");
  bundle.bundleList = std::vector<DependencyEntry>{entry("one", 0, 0)};
  bundle.members = {minimalPackage("one"), fullPackage()};
  const std::string bytes = buildBundle(bundle);
  ASSERT_EQ(std::vector<bool>({true, true}), verifyAll(bytes));

  // The payloads of the bundle's own parts, found by walking them.
  std::vector<std::pair<size_t, size_t>> ownPayloads;
  {
    // Hashing off, wanting the bundle's own part ids and Header; the walk stops at the first
    // member's Header and records the payloads before it.
    OpenPackage walk(bytes, false, nullptr, {18, 23, 20, 1});
    while (walk.reader.nextPart() >= 0 &&
           !walk.reader.atPart(PartType::Header)) {
      ownPayloads.emplace_back(walk.reader.partOffset(),
                               walk.reader.partLength());
    }
  }
  ASSERT_EQ(3u, ownPayloads.size());
  for (const auto& payload : ownPayloads) {
    for (size_t offset = payload.first; offset < payload.first + payload.second;
         ++offset) {
      SCOPED_TRACE(offset);
      EXPECT_EQ(std::vector<bool>({true, true}),
                verifyAll(flipByte(bytes, offset)));
    }
  }
  // Flipping the top bit of the stated length leaves both members verifying, because the file
  // header lies outside every member's digest.
  for (size_t offset = 4; offset < 8; ++offset) {
    EXPECT_EQ(std::vector<bool>({true, true}),
              verifyAll(flipByte(bytes, offset, 0x80)));
  }

  BundleRecipe own = bundle;
  own.members.clear();
  const size_t firstMember = buildBundle(own).size();
  // The first member is minimal, so its body is 6 + 32 for the header part plus 6 + 68 for the
  // signature part, and the second member begins that far on.
  const size_t secondMember = firstMember + 6 + 32 + 6 + 68;
  // 20 bytes into the first member lies in its header payload, and 30 bytes before the second
  // member lies in its signature bytes; each spoils only the first check.
  for (size_t offset : {firstMember + 20, secondMember - 30}) {
    EXPECT_EQ(std::vector<bool>({false, true}),
              verifyAll(flipByte(bytes, offset)));
  }
  EXPECT_EQ(std::vector<bool>({true, false}),
            verifyAll(flipByte(bytes, secondMember + 20)));
}

// A signed bundle: note, list and image of its own, two members.
BundleRecipe signedBundle() {
  BundleRecipe bundle;
  bundle.name = "sealed";
  bundle.version = 4;
  bundle.note = std::string("own note");
  bundle.bundleList = std::vector<DependencyEntry>{entry("one", 0, 0)};
  bundle.imageData = std::string("own image");
  bundle.members = {minimalPackage("one"), minimalPackage("two", 2)};
  return bundle;
}

// Walks to the BundleSignature part with the install set and the new part
// wanted, and checks it; *bound gets the member signatures it names.
bool sealHolds(const std::string& bytes, std::vector<MemberSignature>* bound,
               const uint8_t* key = nullptr) {
  OpenPackage open(bytes);
  // The install set leaves this id out, so it must be added for the walk to stop on the part.
  open.reader.want(PartType::BundleSignature);
  // Stops at the bundle signature, or at the first member's Header when damage has hidden it;
  // verifyBundleSignature then refuses because the part is not current.
  while (open.reader.nextPart() >= 0 &&
         !open.reader.atPart(PartType::BundleSignature) &&
         !open.reader.atPart(PartType::Header)) {
  }
  return open.reader.verifyBundleSignature(key ? key : developmentPublicKey(),
                                           bound);
}

// A reader that wants only the part types of the format passes over the
// bundle signature as over any unknown part: from the bundle's own parts it
// goes straight to the first member, and every member's own signature
// holds.
TEST_F(PackageReaderTest, ReadersThatDoNotKnowTheBundleSignatureSkipIt) {
  const std::string bytes = buildBundle(signedBundle());
  OpenPackage open(bytes);
  std::vector<int32_t> seen;
  while (open.reader.nextPart() >= 0) {
    seen.push_back(open.reader.partType());
    if (open.reader.atPart(PartType::Signature)) {
      EXPECT_TRUE(open.reader.verifySignature(developmentPublicKey()));
    }
  }
  // The bundle signature never shows up: its id is unwanted, so nextPart passes over it, and each
  // member shows its Header 1 and its Signature 9.
  EXPECT_EQ(std::vector<int32_t>({18, 21, 20, 1, 9, 1, 9}), seen);
  EXPECT_EQ(std::vector<bool>({true, true}), verifyAll(bytes));
}

// The bundle signature covers every byte from the BundleHeader part header
// through its own part header, and the member signatures it names; the
// file header is outside it, as it is outside a package's.
TEST_F(PackageReaderTest, BundleSignatureCoversTheBundlesOwnParts) {
  const BundleRecipe recipe = signedBundle();
  const std::string bytes = buildBundle(recipe);
  std::vector<MemberSignature> bound;
  ASSERT_TRUE(sealHolds(bytes, &bound));
  std::vector<MemberSignature> expected(2);
  ASSERT_TRUE(memberSignatureOf(buildPackageBody(recipe.members[0]),
                                &expected[0]));
  ASSERT_TRUE(memberSignatureOf(buildPackageBody(recipe.members[1]),
                                &expected[1]));
  // The bound signatures equal those computed from each member's body on its own, in member order.
  EXPECT_EQ(expected, bound);

  // Everything before the members: the file header and the bundle's own parts, the bundle
  // signature part included.
  const size_t ownEnd =
      bytes.size() - buildPackageBody(recipe.members[0]).size() -
      buildPackageBody(recipe.members[1]).size();
  for (size_t offset = kFileHeaderSize; offset < ownEnd; ++offset) {
    SCOPED_TRACE(offset);
    EXPECT_FALSE(sealHolds(flipByte(bytes, offset), &bound));
    // verifyBundleSignature clears *members on entry and on each failure, so nothing from an
    // earlier call survives.
    EXPECT_TRUE(bound.empty());
  }

  // The right key only, and only while hashing.
  PrivateKey other;
  ASSERT_TRUE(generateKey(&other));
  BundleRecipe otherSigner = recipe;
  otherSigner.key = &other;
  const std::string otherBytes = buildBundle(otherSigner);
  EXPECT_FALSE(sealHolds(otherBytes, &bound));
  uint8_t otherPublic[kPublicKeySize];
  publicKeyOf(other, otherPublic);
  EXPECT_TRUE(sealHolds(otherBytes, &bound, otherPublic));
  // Without hashing there is no running digest, so the check refuses even with the right key.
  OpenPackage unhashed(bytes, false);
  unhashed.reader.want(PartType::BundleSignature);
  while (unhashed.reader.nextPart() >= 0 &&
         !unhashed.reader.atPart(PartType::BundleSignature)) {
  }
  EXPECT_FALSE(unhashed.reader.verifyBundleSignature(developmentPublicKey(),
                                                     &bound));
}

}  // namespace
