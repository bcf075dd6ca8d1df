/*
 * Tests the in-memory package builder by taking its output apart with code of its own: splitParts
 * walks a body as a run of part headers (a little-endian 16-bit type and 32-bit length) each
 * followed by its payload, and typesOf reduces that to the order of part types. The tests cover
 * the exact byte layout, cutting and padding of header fields, the order of standard and extra
 * parts, what the signature covers and which key makes it, file entry encoding with its zlib
 * stream, and writing bytes to a file.
 */
#include "tools/package_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkgfile/package_format.h"
#include "pkgfile/signature.h"
#include "tests/package_fixtures.h"
#include "tests/sandbox.h"
#include "tools/signer.h"

namespace {

// One part as split by hand: its type and its payload, without the part header.
struct RawPart {
  uint16_t type;
  std::string payload;
};

// Splits a body into parts by hand, independently of the reader.
std::vector<RawPart> splitParts(const std::string& body) {
  std::vector<RawPart> parts;
  size_t at = 0;
  // The loop stops once fewer bytes than a part header remain. If a length runs past the end,
  // substr returns a short payload and at ends beyond the body size, so the check below fails.
  while (at + kPartHeaderSize <= body.size()) {
    uint16_t type = loadLe16(body.data() + at);
    uint32_t length = loadLe32(body.data() + at + 2);
    parts.push_back({type, body.substr(at + kPartHeaderSize, length)});
    at += kPartHeaderSize + length;
  }
  EXPECT_EQ(body.size(), at) << "body does not end at a part boundary";
  return parts;
}

// The part types in body order, which is what most order tests compare.
std::vector<uint16_t> typesOf(const std::vector<RawPart>& parts) {
  std::vector<uint16_t> types;
  for (const RawPart& part : parts) types.push_back(part.type);
  return types;
}

// Builds a dependency entry from its four fields in one expression, for use inside recipe
// initialisers.
DependencyEntry entry(const std::string& name, Version min, Version max,
                      int32_t precedence) {
  DependencyEntry e;
  e.name = name;
  e.minVersion = min;
  e.maxVersion = max;
  e.precedence = precedence;
  return e;
}

// Written out byte by byte, so that a layout mistake made alike in the
// builder and the reader cannot pass.
TEST(PackageBuilderTest, WritesTheLayoutByteForByte) {
  // Each field gets distinct byte values, so a field that is misplaced or written in the wrong
  // byte order changes the expected bytes.
  PackageRecipe recipe;
  recipe.name = "pkg";
  recipe.version = 0x01020304;
  recipe.buildTime = 0x11223344;
  recipe.flags = 0x80000001;
  recipe.architecture = std::string("ppc");
  recipe.depends = std::vector<DependencyEntry>{entry("d", 5, 6, -2)};
  const std::string bytes = buildPackage(recipe);

  // clang-format off
  const std::string covered = std::string(
      // Header part: type 1, length 36.
      "\x01\x00" "\x24\x00\x00\x00"
      "pkg\0\0\0\0\0\0\0\0\0\0\0\0\0"
      "\x04\x03\x02\x01" "\x44\x33\x22\x11" "\0\0\0\0\0\0\0\0"
      "\x01\x00\x00\x80"
      // Architecture part: type 16, length 3.
      "\x10\x00" "\x03\x00\x00\x00" "ppc"
      // Depends part: type 3, length 34, count 1, one entry.
      "\x03\x00" "\x22\x00\x00\x00" "\x01\x00"
      "d\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
      "\x05\x00\x00\x00" "\0\0\0\0" "\x06\x00\x00\x00" "\xfe\xff\xff\xff"
      // Signature part header: type 9, length 68.
      "\x09\x00" "\x44\x00\x00\x00",
      6 + 36 + 6 + 3 + 6 + 34 + 6);
  // clang-format on
  const uint32_t body = static_cast<uint32_t>(covered.size() + 68);
  // The file is an 8-byte file header (magic and body length, checked next), then the covered
  // parts, then the 68-byte signature payload.
  ASSERT_EQ(8 + covered.size() + 68, bytes.size());
  EXPECT_EQ(std::string("\x1e\xf1\xd0\xba", 4), bytes.substr(0, 4));
  // The body length counts everything after the 8-byte file header, the signature included.
  EXPECT_EQ(body, le32At(bytes, 4));
  EXPECT_EQ(covered, bytes.substr(8, covered.size()));

  // The signature: D is the SHA-1 of the covered bytes, and the whole
  // signature checks against the development key.
  const std::string signature = bytes.substr(8 + covered.size());
  const std::string digest = sha1Of(covered);
  // The signature payload begins with the raw digest of the covered bytes.
  EXPECT_EQ(digest, signature.substr(0, kDigestSize));
  EXPECT_TRUE(checkSignature(reinterpret_cast<const uint8_t*>(digest.data()),
                             reinterpret_cast<const uint8_t*>(signature.data()),
                             developmentPublicKey()));

  // Passing kMagicB changes the first four bytes, which are the only ones compared here.
  EXPECT_EQ(std::string("\xfb\x0f\x10\xa1", 4),
            buildPackage(recipe, kMagicB).substr(0, 4));
}

TEST(PackageBuilderTest, HeaderFieldsAreCutOrPadded) {
  HeaderRecipe recipe;
  recipe.name = "abcdefghijklmnopqrst";
  recipe.flags = 0xAABBCCDD;
  struct Case {
    size_t size;
    std::string tail;  // bytes from offset 32 on
  };
  // With the 20-character name, the name field holds only its first 16 bytes. Size 32 ends just
  // before the flags. Size 36 adds the flags little-endian. Size 40 pads with zeros. Size 20 cuts
  // inside the fixed fields.
  const Case cases[] = {
      {32, ""},
      {36, "\xdd\xcc\xbb\xaa"},
      {40, std::string("\xdd\xcc\xbb\xaa\0\0\0\0", 8)},
      {20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    recipe.headerSize = c.size;
    const std::string payload = headerPayload(recipe);
    ASSERT_EQ(c.size, payload.size());
    // The expected name is at most 16 bytes long, so for every size here substr(0, c.size) yields
    // all 16. Even at size 20 the name stays cut to 16.
    EXPECT_EQ(std::string("abcdefghijklmnop").substr(0, c.size),
              payload.substr(0, 16));
    // Sizes below 32 end before the flags, so they have no tail to compare.
    if (c.size >= 32) {
      EXPECT_EQ(c.tail, payload.substr(32));
    }
  }
}

// Every optional part is set, even empty lists, so each one is built and the expected list fixes
// their order: the header (1) first and the signature (9) last.
TEST(PackageBuilderTest, PartsComeInTheFormatsOrder) {
  PackageRecipe recipe;
  recipe.name = "order";
  recipe.conflicts = std::vector<DependencyEntry>{};
  recipe.provides = std::vector<DependencyEntry>{};
  recipe.depends = std::vector<DependencyEntry>{};
  recipe.note = std::string("n");
  recipe.text2 = std::string("2");
  recipe.architecture = std::string("a");
  recipe.text24 = std::string("24");
  recipe.filesPayload = std::string("files");
  recipe.imageData = std::string("image");
  EXPECT_EQ((std::vector<uint16_t>{1, 24, 16, 2, 23, 3, 19, 17, 21, 4, 9}),
            typesOf(splitParts(buildPackageBody(recipe))));

  BundleRecipe bundle;
  bundle.name = "bundle";
  bundle.bundleList = std::vector<DependencyEntry>{};
  bundle.imageData = std::string("image");
  bundle.note = std::string("n");
  PackageRecipe member;
  member.name = "member";
  bundle.members = {member, member};
  const std::string bytes = buildBundle(bundle);
  // A bundle's body-length field also counts everything but its 8-byte file header.
  EXPECT_EQ(bytes.size() - 8, le32At(bytes, 4));
  // The bundle's signature is the last of its own parts.
  EXPECT_EQ((std::vector<uint16_t>{18, 23, 21, 20, 25, 1, 9, 1, 9}),
            typesOf(splitParts(bytes.substr(8))));
  // Without the bundle signature only type 25 drops out. Each member still appears as its own
  // parts (1 and 9), without its file header.
  bundle.bundleSignature = false;
  EXPECT_EQ((std::vector<uint16_t>{18, 23, 21, 20, 1, 9, 1, 9}),
            typesOf(splitParts(buildBundle(bundle).substr(8))));
}

TEST(PackageBuilderTest, ExtraPartsGoWhereTheyAreAnchored) {
  struct Case {
    const char* name;
    std::vector<ExtraPart> extras;
    std::vector<uint16_t> types;
  };
  // Named anchors for the cases below.
  const uint16_t header = 1, depends = 3, signature = 9;
  // An extra part with no anchor follows the header. One whose anchor (19) is not built lands just
  // before the signature. A second part with an existing type such as 1 is accepted.
  const Case cases[] = {
      {"after the header", {{77, "x"}}, {1, 77, 3, 4, 9}},
      {"after depends", {{77, "x", depends}}, {1, 3, 77, 4, 9}},
      {"two at one anchor keep their order",
       {{77, "x", header}, {78, "y", header}},
       {1, 77, 78, 3, 4, 9}},
      {"missing anchor goes before the signature",
       {{77, "x", 19}},
       {1, 3, 4, 77, 9}},
      {"after the signature", {{77, "x", signature}}, {1, 3, 4, 9, 77}},
      {"a second header part", {{1, "again", depends}}, {1, 3, 1, 4, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageRecipe recipe;
    recipe.name = "extra";
    // These settings build header, depends, files (4) and signature parts, so anchors 1, 3 and 9
    // all exist.
    recipe.depends = std::vector<DependencyEntry>{};
    recipe.filesPayload = std::string("f");
    recipe.extraParts = c.extras;
    EXPECT_EQ(c.types, typesOf(splitParts(buildPackageBody(recipe))));
  }
}

// A part placed after the signature is outside what the signature covers;
// one placed before it is inside.
TEST(PackageBuilderTest, SignatureCoversEverythingBeforeIt) {
  for (uint16_t anchor : {uint16_t{1}, uint16_t{9}}) {
    SCOPED_TRACE(anchor);
    PackageRecipe recipe;
    recipe.name = "cover";
    recipe.extraParts.push_back({77, "extra", anchor});
    const std::string body = buildPackageBody(recipe);
    // 74 is the 6-byte part header plus the 68-byte signature payload. With anchor 9 the extra
    // part comes last, adding 6 + 5 ("extra") = 11 more bytes, so the signature header starts 85
    // bytes from the end.
    const size_t signatureHeader =
        anchor == 9 ? body.size() - 11 - 74 : body.size() - 74;
    // The digest covers everything up to and including the signature's own part header. So the
    // extra part anchored at 1 is hashed, and the one anchored at 9 is not.
    EXPECT_EQ(sha1Of(body.substr(0, signatureHeader + 6)),
              body.substr(signatureHeader + 6, kDigestSize));
  }
}

TEST(PackageBuilderTest, SignatureCanBeOmittedSizedOrGiven) {
  PackageRecipe recipe;
  recipe.name = "sig";
  // Without the signature part only the header part is built.
  recipe.signaturePart = false;
  EXPECT_EQ(std::vector<uint16_t>{1},
            typesOf(splitParts(buildPackageBody(recipe))));

  recipe.signaturePart = true;
  // A given payload is written as is, with no digest or signing.
  recipe.signaturePayload = std::string("raw");
  std::vector<RawPart> parts = splitParts(buildPackageBody(recipe));
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ("raw", parts[1].payload);

  // With no payload given, the builder computes one padded or cut to signatureSize. The sizes test
  // no digest at all, one short of a full signature, and one longer than a full signature.
  recipe.signaturePayload.reset();
  for (size_t size : {size_t{0}, size_t{67}, size_t{100}}) {
    SCOPED_TRACE(size);
    recipe.signatureSize = size;
    const std::string body = buildPackageBody(recipe);
    parts = splitParts(body);
    ASSERT_EQ(2u, parts.size());
    ASSERT_EQ(size, parts[1].payload.size());
    // The covered bytes are all body bytes before the payload, the signature part header included.
    // They are checked only when the payload is large enough to hold the digest.
    if (size >= kDigestSize) {
      EXPECT_EQ(sha1Of(body.substr(0, body.size() - size)),
                parts[1].payload.substr(0, kDigestSize));
    }
    // Bytes beyond a full signature are zero padding.
    if (size > kSignatureSize) {
      EXPECT_EQ(std::string(size - kSignatureSize, '\0'),
                parts[1].payload.substr(kSignatureSize));
    }
  }
}

TEST(PackageBuilderTest, SignsWithTheKeyGiven) {
  PrivateKey other;
  ASSERT_TRUE(generateKey(&other));
  uint8_t otherPublic[kPublicKeySize];
  publicKeyOf(other, otherPublic);
  PackageRecipe recipe;
  recipe.name = "key";
  recipe.key = &other;
  const std::string body = buildPackageBody(recipe);
  // The signature is the final kSignatureSize bytes, and the digest is over everything before it.
  const std::string covered = body.substr(0, body.size() - kSignatureSize);
  const std::string digest = sha1Of(covered);
  const auto* signature =
      reinterpret_cast<const uint8_t*>(body.data() + covered.size());
  const auto* d = reinterpret_cast<const uint8_t*>(digest.data());
  EXPECT_TRUE(checkSignature(d, signature, otherPublic));
  // The development key must reject it, which shows the given key replaced the default.
  EXPECT_FALSE(checkSignature(d, signature, developmentPublicKey()));
}

TEST(PackageBuilderTest, FileEntriesByteForByte) {
  // Each entry is name, data, mode, variant. The second entry has empty data, a leading slash and
  // a nonzero variant.
  const std::vector<FileEntry> entries = {
      {"bin/a", "xyz", 0x81ED, 0},
      {"/etc/b", "", 0x41ED, 3},
  };
  // clang-format off
  const std::string expected = std::string(
      "\xed\x81" "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
      "\x00" "\x03\x00\x00\x00" "\x05\x00" "bin/a" "xyz"
      "\xed\x41" "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
      "\x03" "\x00\x00\x00\x00" "\x06\x00" "/etc/b",
      30 + 5 + 3 + 30 + 6);
  // clang-format on
  const std::string raw = fileEntryBytes(entries);
  // Each entry is a 30-byte header, then the name, then the data, as the length sum shows. The
  // leading slash of "/etc/b" is kept.
  EXPECT_EQ(expected, raw);

  // The Files payload is a zlib-format stream of exactly those bytes.
  const std::string payload = compressFiles(entries);
  ASSERT_GE(payload.size(), 2u);
  // 0x78 is the usual first byte of a zlib stream with a 32 KiB window.
  EXPECT_EQ(0x78, static_cast<uint8_t>(payload[0]));
  // The spare 16 bytes let a stream that inflates a little longer than raw decode fully, so the
  // mismatch shows in the comparison rather than as a failed call.
  std::string inflated(raw.size() + 16, '\0');
  uLongf size = static_cast<uLongf>(inflated.size());
  ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(&inflated[0]), &size,
                             reinterpret_cast<const Bytef*>(payload.data()),
                             static_cast<uLong>(payload.size())));
  inflated.resize(size);
  EXPECT_EQ(raw, inflated);

  std::string empty;
  // Even empty input gives a non-empty stream, since zlib always writes its header and checksum.
  ASSERT_TRUE(zlibCompress("", 9, &empty));
  EXPECT_FALSE(empty.empty());
}

TEST(PackageBuilderTest, WritesFiles) {
  Sandbox sandbox;
  // A default recipe is enough here, since only the file writing is tested.
  const std::string bytes = buildPackage(PackageRecipe());
  const std::string path = sandbox.path("/flash/p.qpk");
  std::string error;
  ASSERT_TRUE(writeBytesToFile(path, bytes, &error)) << error;
  EXPECT_EQ(bytes, sandbox.readFile("/flash/p.qpk"));
  // Rewriting with fewer bytes leaves only the new bytes, with no tail of the old file.
  ASSERT_TRUE(writeBytesToFile(path, "short", &error)) << error;
  EXPECT_EQ("short", sandbox.readFile("/flash/p.qpk"));

  // A missing directory fails, and the error message names the path.
  EXPECT_FALSE(
      writeBytesToFile(sandbox.path("/no/such/dir/p.qpk"), bytes, &error));
  EXPECT_NE(std::string::npos, error.find("/no/such/dir/p.qpk")) << error;
}

}  // namespace
