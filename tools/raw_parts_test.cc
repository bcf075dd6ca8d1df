/*
 * Runs walkRawParts over package files built in memory and checks, case by case, the parts it
 * lists and the problem text it leaves. Each part is rendered as "type@offset+length ", so a whole
 * list compares as one string.
 */
#include "tools/raw_parts.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkgfile/package_format.h"
#include "tools/package_builder.h"

namespace {

// A file header stating exactly the body's length, then the body.
std::string fileOf(const std::string& body) {
  return fileHeaderBytes(kMagicA, static_cast<uint32_t>(body.size())) + body;
}

// The parts of a file held in memory.
void listRawParts(const std::string& bytes, std::vector<RawPart>* parts,
                  std::string* problem) {
  walkRawParts(
      [&bytes](uint64_t offset, void* buffer, size_t size) {
        // Rejects a read past the end without computing offset + size, which could overflow.
        if (offset > bytes.size() || bytes.size() - offset < size) {
          return false;
        }
        std::memcpy(buffer, bytes.data() + offset, size);
        return true;
      },
      bytes.size(), [parts](const RawPart& part) { parts->push_back(part); },
      problem);
}

// Each entry ends in a space, and an empty list gives an empty string, matching the cases without
// parts.
std::string describe(const std::vector<RawPart>& parts) {
  std::string text;
  for (const RawPart& part : parts) {
    text += std::to_string(part.type) + "@" + std::to_string(part.offset) +
            "+" + std::to_string(part.length) + " ";
  }
  return text;
}

TEST(RawParts, ListsThePartsAndSaysWhatIsWrongWithTheShape) {
  const std::string header = partBytes(PartType::Header, std::string(32, 'h'));
  // The expected "9@46+68" shows a 68-byte signature. Both parts then take 38 + 74 = 112 bytes, so
  // a file holding both is 120 bytes, and stated lengths of 111 and 113 give 119 and 121.
  const std::string signature =
      partBytes(PartType::Signature, std::string(kSignatureSize, 's'));
  const std::string both = header + signature;
  // Part headers are 6 bytes: the Header part at 8, the Signature part at
  // 8 + 6 + 32 = 46.
  const struct {
    const char* what;
    std::string bytes;
    const char* parts;
    std::string problem;
  } cases[] = {
      {"two parts", fileOf(both), "1@8+32 9@46+68 ", ""},
      {"file header only", fileOf(""), "", ""},
      {"empty part last", fileOf(header + partBytes(PartType::Note, "")),
       "1@8+32 23@46+0 ", ""},
      {"empty", "", "", "shorter than a file header"},
      {"one byte short of a file header", fileOf("").substr(0, 7), "",
       "shorter than a file header"},
      {"five bytes after the last part", fileOf(both + "12345"),
       "1@8+32 9@46+68 ",
       "5 bytes after the last part, too few for a part header"},
      {"part cut by one byte", fileOf(both.substr(0, both.size() - 1)),
       "1@8+32 ", "part at offset 46 runs past the end of the file"},
      {"stated length one short", fileHeaderBytes(kMagicA, 111) + both,
       "1@8+32 9@46+68 ", "the file header states 119 bytes, the file has 120"},
      {"stated length one long", fileHeaderBytes(kMagicA, 113) + both,
       "1@8+32 9@46+68 ", "the file header states 121 bytes, the file has 120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RawPart> parts;
    // Seeded with stale text, so each case shows that the walker clears the problem even for a
    // sound file.
    std::string problem = "stale";
    listRawParts(c.bytes, &parts, &problem);
    EXPECT_EQ(c.parts, describe(parts));
    EXPECT_EQ(c.problem, problem);
  }
}

}  // namespace
