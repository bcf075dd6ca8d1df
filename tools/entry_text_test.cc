/*
 * Tests the text forms of versions and dependency entries used by the tools. parseVersionText is
 * checked against dotted forms, suffixed forms and raw hex forms. parseEntryText and
 * formatEntryText are checked against each other: accepted entries are formatted and parsed again
 * to show that the printed syntax reads back to the same bounds and third value. Each table row
 * runs under SCOPED_TRACE so that a failure names its input, and hex32 is checked for its fixed
 * zero-padded form.
 */
#include "tools/entry_text.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "model/package.h"
#include "model/version.h"

namespace {

TEST(QpkVersionText, ParsesTheReleaseForms) {
  // A missing third field and ".0" both give release number 0. "3.205" reads as minor 205, not as
  // 3.20 with a number 5. Rows with a raw hex expectation check the encoded value itself rather
  // than going through makeVersion. The rows that must fail cover a field past 255, a missing or
  // extra dotted field, an unknown suffix, a sign, trailing junk, and hex longer than eight
  // digits.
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
    // The output is seeded with a sentinel that matches no expected value, so a parser that
    // reports success without writing fails the comparison.
    Version version = 0xDEADBEEF;
    EXPECT_EQ(c.ok, parseVersionText(c.text, &version));
    // On a refusal the output is not checked, so the parser may leave it in any state.
    if (c.ok) {
      EXPECT_EQ(c.expected, version);
    }
  }
}

// Each kind the formatter emits must read back to the identical value: final, alpha, beta and rc
// (kind 'c'), including a two-digit suffix number.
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
  // A bound that is left out reads as 0. A name may be at most 16 bytes, as the 16-byte and
  // 17-byte rows show. "=" takes either one version for both bounds or a low..high range whose low
  // end is not above its high end. ">=" and "<=" take a single dotted version, and a hex version
  // after them is refused. The value after ':' is a full signed 32-bit integer.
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
    // ASSERT stops the whole test at the first wrong verdict, with the parser's error text
    // streamed so it shows in the output.
    ASSERT_EQ(c.ok, parseEntryText(c.text, &entry, &error)) << error;
    if (!c.ok) {
      // Every refusal must come with a message.
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(c.name, entry.name);
    EXPECT_EQ(c.min, entry.minVersion);
    EXPECT_EQ(c.max, entry.maxVersion);
    EXPECT_EQ(c.third, entry.precedence);
    // inspect prints entries in the same syntax.
    DependencyEntry back;
    // After the round trip only the bounds and the third value are compared; the name is not
    // compared.
    ASSERT_TRUE(parseEntryText(formatEntryText(entry), &back, &error))
        << formatEntryText(entry);
    EXPECT_EQ(entry.minVersion, back.minVersion);
    EXPECT_EQ(entry.maxVersion, back.maxVersion);
    EXPECT_EQ(entry.precedence, back.precedence);
  }
}

TEST(QpkEntryText, FormatsEntriesAsWrittenByHand) {
  const Version v1 = makeVersion(1, 0, 'f', 0);
  const Version v2 = makeVersion(2, 0, 'f', 0);
  // Equal bounds print as "=" with one version, and differing bounds as a ".." range. A single
  // bound prints as ">=" or "<=". A third value of 0 is left off, and any other third value,
  // negative ones included, is printed after ':'.
  const struct {
    DependencyEntry entry;
    const char* expected;
  } cases[] = {
      {{"system", 0, 0, 0}, "system"},
      {{"lib", v1, v1, 0}, "lib=1.0"},
      {{"lib", v1, v2, 0}, "lib=1.0..2.0"},
      {{"lib", makeVersion(3, 20, 'f', 1), 0, 0}, "lib>=3.20.1"},
      {{"lib", 0, makeVersion(3, 20, 'c', 2), 0}, "lib<=3.20rc2"},
      {{"lib", makeVersion(3, 20, 'a', 0), 0, 0}, "lib>=3.20alpha"},
      {{"feat", v1, 0, -1}, "feat>=1.0:-1"},
      {{"feat", 0, 0, INT32_MIN}, "feat:-2147483648"},
      // Kind 0 prints as "3.205", which reads back as a final release.
      {{"raw", 0x03140005, 0, 0}, "raw>=0x03140005"},
      {{"raw", 0x01000000, 0xFFFFFFFF, 0}, "raw=0x01000000..0xffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, formatEntryText(c.entry));
  }
  // hex32 gives "0x" followed by exactly eight lowercase digits, zero-padded.
  EXPECT_EQ("0x00000000", hex32(0));
  EXPECT_EQ("0xbad0f11e", hex32(0xBAD0F11E));
}

}  // namespace
