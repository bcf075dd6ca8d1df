/*
 * Tests PartStreamBuf, which reads a package from a ByteSource one part at a time. readFileHeader
 * consumes the 8-byte file header. nextPartHeader passes over whatever is left of the current
 * payload, reads the next 6-byte part header, and returns its type, or -1 once the source has no
 * whole header left. Reads, put-backs and seeks stay inside the current payload. When hashing is
 * on, the consumed bytes after the file header feed a SHA-1, except those fetched with readRaw.
 * takeDigest finishes that hash, and a type-1 header or the end of the parts finishes it too. A
 * sink, if given, receives every consumed byte once and in file order.
 */
#include "pkgfile/part_stream_buf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "pkgfile/package_format.h"
#include "tests/package_fixtures.h"
#include "tools/package_builder.h"

namespace {

// pos_type(off_type(-1)) is the value std::streambuf seek calls return on failure; the seek tests
// compare against it.
const std::streambuf::pos_type kBadPosition =
    std::streambuf::pos_type(std::streambuf::off_type(-1));

class PartStreamBufTest : public ::testing::Test {
 protected:
  // A file header for the parts that follow it.
  static std::string file(const std::string& parts) {
    // The count handed to fileHeaderBytes is the parts' size only. The tests still expect
    // readFileHeader to report the size of the whole input, header included.
    return fileHeaderBytes(kMagicA, static_cast<uint32_t>(parts.size())) +
           parts;
  }
  static std::string part(uint16_t type, const std::string& payload) {
    return partBytes(type, payload);
  }
  // Reads the last finished digest without finishing a new one. takeDigest below first makes the
  // buffer finish the running hash.
  static std::string digestOf(const PartStreamBuf& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.digest()),
                       SHA1::kDigestSize);
  }
  static std::string takeDigest(PartStreamBuf& buffer) {
    buffer.takeDigest();
    return digestOf(buffer);
  }
  // Allocates size bytes, then shrinks the string to what sgetn delivered. A read that meets the
  // part end therefore returns only the bytes that were there: ReadsStopAtThePartEnd asks for 100
  // and gets 2.
  static std::string read(PartStreamBuf& buffer, std::streamsize size) {
    std::string out(static_cast<size_t>(size), '\0');
    out.resize(static_cast<size_t>(buffer.sgetn(&out[0], size)));
    return out;
  }
  // Moves the stream past the 8-byte file header and throws away what it declares; the part tests
  // start from that point.
  static void skipFileHeader(PartStreamBuf& buffer) {
    uint32_t magic = 0;
    uint32_t total = 0;
    buffer.readFileHeader(&magic, &total);
  }
};

TEST_F(PartStreamBufTest, FileHeaderIsCopiedButNotHashed) {
  const std::string input = file(part(1, "abc"));
  ByteSource source(input);
  std::stringbuf sink;
  PartStreamBuf buffer(&source, true, &sink);
  uint32_t magic = 0;
  uint32_t total = 0;
  buffer.readFileHeader(&magic, &total);
  EXPECT_EQ(kMagicA, magic);
  EXPECT_EQ(input.size(), total);
  // The payload start is just past the 8 header bytes. The sink already holds them, but the hash
  // does not, so a digest taken now equals SHA-1 of no bytes.
  EXPECT_EQ(8u, buffer.payloadStart());
  EXPECT_EQ(input.substr(0, 8), sink.str());
  EXPECT_EQ(sha1Of(""), takeDigest(buffer));
}

TEST_F(PartStreamBufTest, ShortFileHeaderHasNoMagic) {
  // Every truncation from 0 to 7 bytes is too short for a file header. The buffer reports
  // kMagicNone and then finds no parts.
  for (size_t size = 0; size < 8; ++size) {
    SCOPED_TRACE(size);
    ByteSource source(file("").substr(0, size));
    PartStreamBuf buffer(&source, false, nullptr);
    uint32_t magic = 0;
    uint32_t total = 0;
    buffer.readFileHeader(&magic, &total);
    EXPECT_EQ(kMagicNone, magic);
    EXPECT_EQ(-1, buffer.nextPartHeader());
  }
}

// The sink sees the file header, every part header, payload bytes read,
// put back and read again, skipped and passed over, and the raw signature
// bytes, each exactly once and in file order; the hash sees the same bytes
// after the file header except the raw ones.
TEST_F(PartStreamBufTest, SinkAndHashSeeEveryConsumedByteOnce) {
  const std::string signature(68, 's');
  const std::string covered =
      part(1, "0123456789") + part(77, std::string(20, 'u')) + part(9, "");
  const std::string input =
      file(part(1, "0123456789") + part(77, std::string(20, 'u')) +
           part(9, signature));
  ByteSource source(input);
  std::stringbuf sink;
  PartStreamBuf buffer(&source, true, &sink);
  skipFileHeader(buffer);

  ASSERT_EQ(1, buffer.nextPartHeader());
  // Reads 4, takes '4', puts it back and reads it again, which leaves 3 payload bytes unread. The
  // next nextPartHeader call must pass over them while still hashing and copying each byte once.
  EXPECT_EQ("0123", read(buffer, 4));
  EXPECT_EQ('4', buffer.sbumpc());
  EXPECT_EQ('4', buffer.sputbackc('4'));
  EXPECT_EQ("456", read(buffer, 3));
  ASSERT_EQ(77, buffer.nextPartHeader());
  ASSERT_EQ(9, buffer.nextPartHeader());
  // partLength is the payload length the header declares, 68 here, known before any payload byte
  // is read.
  EXPECT_EQ(68u, buffer.partLength());

  // The signature part's header is the last covered byte.
  const std::string covers =
      covered.substr(0, covered.size() - 6) + part(9, signature).substr(0, 6);
  EXPECT_EQ(sha1Of(covers), takeDigest(buffer));
  uint8_t raw[80];
  // readRaw is offered 80 bytes of room but stops at the part's 68. These bytes reach the sink but
  // not the hash, so the digest taken after them is of no bytes.
  EXPECT_EQ(68u, buffer.readRaw(raw, sizeof raw));
  EXPECT_EQ(signature, std::string(reinterpret_cast<char*>(raw), 68));
  EXPECT_EQ(0u, buffer.remaining());
  EXPECT_EQ(sha1Of(""), takeDigest(buffer));

  EXPECT_EQ(-1, buffer.nextPartHeader());
  // The sink holds every input byte once, in order, including the 20-byte payload of part 77 that
  // was never read.
  EXPECT_EQ(input, sink.str());
  EXPECT_FALSE(buffer.sinkFailed());
}

TEST_F(PartStreamBufTest, EachHeaderPartRestartsTheDigest) {
  const std::string own = part(18, "bundle") + part(23, "note");
  const std::string first = part(1, "aa") + part(9, "sig1");
  const std::string second = part(1, "bb") + part(4, "zz") + part(9, "sig2");
  ByteSource source(file(own + first + second));
  PartStreamBuf buffer(&source, true, nullptr);
  skipFileHeader(buffer);

  EXPECT_EQ(18, buffer.nextPartHeader());
  EXPECT_EQ(23, buffer.nextPartHeader());
  // Meeting the type-1 header finishes the digest of the bytes before it, here the two own parts,
  // without any takeDigest call.
  EXPECT_EQ(1, buffer.nextPartHeader());
  EXPECT_EQ(sha1Of(own), digestOf(buffer));
  EXPECT_EQ(9, buffer.nextPartHeader());
  // The second type-1 header finishes the digest of the first package. Its 4 signature bytes are
  // included because nextPartHeader passed over them rather than readRaw.
  EXPECT_EQ(1, buffer.nextPartHeader());
  EXPECT_EQ(sha1Of(first), digestOf(buffer));
  EXPECT_EQ(4, buffer.nextPartHeader());
  EXPECT_EQ(9, buffer.nextPartHeader());
  // The digest taken after the type-9 header stops at that header, so the 4 unread signature bytes
  // are left out.
  EXPECT_EQ(sha1Of(second.substr(0, second.size() - 4)), takeDigest(buffer));
}

TEST_F(PartStreamBufTest, SourceEndingInsidePartHeaderEndsThePartsAndDigests) {
  const std::string whole = part(1, "abc");
  // Three of the six header bytes of a second part follow the complete first part.
  const std::string input = file(whole) + part(9, "x").substr(0, 3);
  ByteSource source(input);
  std::stringbuf sink;
  PartStreamBuf buffer(&source, true, &sink);
  skipFileHeader(buffer);

  EXPECT_EQ(1, buffer.nextPartHeader());
  // The torn header ends the parts and finishes the digest with the bytes before it. partLength
  // drops to 0, and later calls keep returning -1.
  EXPECT_EQ(-1, buffer.nextPartHeader());
  EXPECT_EQ(sha1Of(whole), digestOf(buffer));
  EXPECT_EQ(0u, buffer.partLength());
  EXPECT_EQ(-1, buffer.nextPartHeader());
  // The torn part header is not a part and is not copied.
  EXPECT_EQ(input.substr(0, input.size() - 3), sink.str());
}

TEST_F(PartStreamBufTest, SourceEndingInsideSkippedPayloadEndsTheParts) {
  for (bool hashing : {false, true}) {
    SCOPED_TRACE(hashing);
    const std::string input = file(part(1, "abcdef") + part(9, "x"));
    // Cuts the input 3 bytes into the 6-byte payload, so passing over it runs out of source. With
    // and without hashing the result is -1, and it stays -1.
    ByteSource source(input.substr(0, 8 + 6 + 3));
    PartStreamBuf buffer(&source, hashing, nullptr);
    skipFileHeader(buffer);
    EXPECT_EQ(1, buffer.nextPartHeader());
    EXPECT_EQ(-1, buffer.nextPartHeader());
    EXPECT_EQ(-1, buffer.nextPartHeader());
  }
}

// However the bytes of a payload are read, put back and read again, the
// reader gets them in order and the sink and hash get each one once.
TEST_F(PartStreamBufTest, PutBackBytesAreHashedAndCopiedOnce) {
  using Steps = std::function<std::string(PartStreamBuf&)>;
  struct Case {
    const char* name;
    Steps steps;
    std::string expected;
  };
  const Case cases[] = {
      {"one byte put back, read by byte",
       [](PartStreamBuf& b) {
         std::string got;
         got += static_cast<char>(b.sbumpc());
         got += static_cast<char>(b.sbumpc());
         EXPECT_EQ('b', b.sungetc());
         got += static_cast<char>(b.sbumpc());
         got += static_cast<char>(b.sbumpc());
         return got;
       },
       "abbc"},
      {"two put back, read in bulk",
       [](PartStreamBuf& b) {
         std::string got = read(b, 3);
         EXPECT_EQ('c', b.sungetc());
         EXPECT_EQ('b', b.sputbackc('b'));
         return got + read(b, 5);
       },
       "abcbcdef"},
      {"put back, bulk read shorter than the put-back run",
       [](PartStreamBuf& b) {
         // Reads abcd and backs up 3 to position 1. A 1-byte read then takes only the b of the
         // put-back run, and a 4-byte read returns cdef, mixing put-back and fresh bytes.
         std::string got = read(b, 4);
         b.sungetc();
         b.sungetc();
         b.sungetc();
         got += read(b, 1);
         got += read(b, 4);
         return got;
       },
       "abcdbcdef"},
      {"put back, then passed over by a seek",
       [](PartStreamBuf& b) {
         std::string got = read(b, 2);
         b.sungetc();
         // From position 1 after the put-back, +4 lands at 5, so the next byte is f. The test
         // still expects the passed-over bytes in the hash and the sink.
         EXPECT_EQ(5, b.pubseekoff(4, std::ios_base::cur));
         return got + read(b, 1);
       },
       "abf"},
      {"put back, then skipped with the rest of the part",
       [](PartStreamBuf& b) {
         std::string got = read(b, 3);
         b.sungetc();
         b.sungetc();
         return got;
       },
       "abc"},
  };
  // Eight bytes, so every case leaves some payload unread for nextPartHeader to pass over.
  const std::string payload = "abcdefgh";
  const std::string input = file(part(1, payload) + part(9, "s"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSource source(input);
    std::stringbuf sink;
    PartStreamBuf buffer(&source, true, &sink);
    skipFileHeader(buffer);
    ASSERT_EQ(1, buffer.nextPartHeader());
    EXPECT_EQ(c.expected, c.steps(buffer));
    ASSERT_EQ(9, buffer.nextPartHeader());
    // The digest covers all of part 1 and the 6-byte header of part 9, whichever way the case
    // moved through the payload.
    EXPECT_EQ(sha1Of(part(1, payload) + part(9, "s").substr(0, 6)),
              takeDigest(buffer));
    EXPECT_EQ(-1, buffer.nextPartHeader());
    EXPECT_EQ(input, sink.str());
  }
}

TEST_F(PartStreamBufTest, NothingGoesBackPastThePayloadStart) {
  ByteSource source(file(part(1, "abc")));
  PartStreamBuf buffer(&source, true, nullptr);
  skipFileHeader(buffer);
  // Before any part there is no payload to back into.
  EXPECT_EQ(std::char_traits<char>::eof(), buffer.sungetc());
  ASSERT_EQ(1, buffer.nextPartHeader());
  EXPECT_EQ(std::char_traits<char>::eof(), buffer.sungetc());
  EXPECT_EQ(std::char_traits<char>::eof(), buffer.sputbackc('x'));
  EXPECT_EQ('a', buffer.sbumpc());
  EXPECT_EQ('a', buffer.sungetc());
  // One byte read and one put back return the position to the payload start, so a second sungetc
  // fails and all 3 bytes remain.
  EXPECT_EQ(std::char_traits<char>::eof(), buffer.sungetc());
  EXPECT_EQ(3u, buffer.remaining());
}

TEST_F(PartStreamBufTest, ReadsStopAtThePartEnd) {
  // A 0xFF byte must come back from sgetc as 255, not as eof (-1), which is why the expected
  // values are written as 0xFF.
  const std::string payload = "\xff\x01\xfe";
  ByteSource source(file(part(1, payload) + part(2, "next")));
  PartStreamBuf buffer(&source, false, nullptr);
  skipFileHeader(buffer);
  ASSERT_EQ(1, buffer.nextPartHeader());
  // The source has more, the part does not.
  EXPECT_EQ(3, buffer.in_avail());
  EXPECT_EQ(0xFF, buffer.sgetc());
  EXPECT_EQ(0xFF, buffer.sbumpc());
  EXPECT_EQ(payload.substr(1), read(buffer, 100));
  // Past the end, reads return nothing and sgetc and sbumpc give eof, even though part 2 follows
  // in the source; nextPartHeader is the only way on.
  EXPECT_EQ("", read(buffer, 100));
  EXPECT_EQ(std::char_traits<char>::eof(), buffer.sgetc());
  EXPECT_EQ(std::char_traits<char>::eof(), buffer.sbumpc());
  EXPECT_EQ(0, buffer.in_avail());
  EXPECT_EQ(2, buffer.nextPartHeader());
  EXPECT_EQ("next", read(buffer, 100));
}

// Positions are relative to the payload; the end of the payload is a
// valid position, one past it is not, in every mode.
TEST_F(PartStreamBufTest, SeekBoundsAreThePayload) {
  // Bit 0 of mode turns hashing on and bit 1 turns copying on, so the four passes cover every
  // combination.
  for (int mode = 0; mode < 4; ++mode) {
    bool hashing = mode & 1;
    bool copying = mode & 2;
    SCOPED_TRACE(mode);
    ByteSource source(file(part(1, "0123456789") + part(2, "x")));
    std::stringbuf sink;
    PartStreamBuf buffer(&source, hashing, copying ? &sink : nullptr);
    skipFileHeader(buffer);
    ASSERT_EQ(1, buffer.nextPartHeader());
    // Each of these would land at 11 or -1, outside 0 to 10. A failed seek leaves the position
    // where it was, so all 10 bytes remain.
    EXPECT_EQ(kBadPosition, buffer.pubseekpos(11));
    EXPECT_EQ(kBadPosition, buffer.pubseekoff(11, std::ios_base::cur));
    EXPECT_EQ(kBadPosition, buffer.pubseekoff(-1, std::ios_base::beg));
    EXPECT_EQ(10u, buffer.remaining());
    EXPECT_EQ(4, buffer.pubseekpos(4));
    EXPECT_EQ(4, buffer.pubseekoff(0, std::ios_base::cur));
    EXPECT_EQ('4', buffer.sbumpc());
    // Seeking to 10, the payload end, is allowed and leaves nothing to read.
    EXPECT_EQ(10, buffer.pubseekpos(10));
    EXPECT_EQ(0u, buffer.remaining());
    EXPECT_EQ(std::char_traits<char>::eof(), buffer.sgetc());
    EXPECT_EQ(2, buffer.nextPartHeader());
  }
}

TEST_F(PartStreamBufTest, WhileHashingSeeksOnlyMoveForwardByReading) {
  const std::string input = file(part(1, "0123456789") + part(9, ""));
  for (bool copying : {false, true}) {
    SCOPED_TRACE(copying);
    ByteSource source(input);
    std::stringbuf sink;
    // Hashing is on exactly when copying is off, so each pass has one consumer that needs every
    // byte.
    PartStreamBuf buffer(&source, !copying, copying ? &sink : nullptr);
    skipFileHeader(buffer);
    ASSERT_EQ(1, buffer.nextPartHeader());
    EXPECT_EQ("012", read(buffer, 3));
    // With a consumer on, backward seeks from position 3 fail. The forward seek of 4 reaches 7 by
    // reading the bytes in between, which is why seekCount stays 0.
    EXPECT_EQ(kBadPosition, buffer.pubseekpos(1));
    EXPECT_EQ(kBadPosition, buffer.pubseekoff(-1, std::ios_base::cur));
    EXPECT_EQ(7u, buffer.remaining());
    EXPECT_EQ(7, buffer.pubseekoff(4, std::ios_base::cur));
    EXPECT_EQ("789", read(buffer, 3));
    EXPECT_EQ(0u, source.seekCount());
    ASSERT_EQ(9, buffer.nextPartHeader());
    if (copying) {
      EXPECT_EQ(input, sink.str());
    } else {
      EXPECT_EQ(sha1Of(part(1, "0123456789") + part(9, "")),
                takeDigest(buffer));
    }
  }
}

TEST_F(PartStreamBufTest, WithoutHashOrCopySeeksGoBothWays) {
  ByteSource source(file(part(1, "0123456789") + part(2, "x")));
  PartStreamBuf buffer(&source, false, nullptr);
  skipFileHeader(buffer);
  ASSERT_EQ(1, buffer.nextPartHeader());
  EXPECT_EQ("0123456", read(buffer, 7));
  // With neither hash nor sink, seeking back from 7 to 2 is allowed.
  EXPECT_EQ(2, buffer.pubseekpos(2));
  EXPECT_EQ("234", read(buffer, 3));
  // Minus 1 from the end is 10 - 1 = 9, leaving one byte.
  EXPECT_EQ(9, buffer.pubseekoff(-1, std::ios_base::end));
  EXPECT_EQ("9", read(buffer, 5));
  EXPECT_EQ(2, buffer.nextPartHeader());
  EXPECT_EQ("x", read(buffer, 5));
}

// Passing over an unwanted 1 MB payload costs one source seek when neither
// hash nor copy needs its bytes and the source can seek; otherwise every
// byte is read (and a sink receives them all).
TEST_F(PartStreamBufTest, LargePayloadIsSeekedOverOnlyWhenNoOneNeedsIt) {
  struct Case {
    bool hashing;
    bool copying;
    bool seekable;
    bool readsPayload;
  };
  // Only the first case, with nothing hashing or copying and a seekable source, expects the
  // payload to be skipped unread.
  const Case cases[] = {
      {false, false, true, false}, {false, false, false, true},
      {true, false, true, true},   {false, true, true, true},
      {true, true, true, true},
  };
  const std::string big(1 << 20, 'b');
  const std::string input = file(part(77, big) + part(9, "end"));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "hashing " << c.hashing << " copying " << c.copying
                 << " seekable " << c.seekable);
    ByteSource source(input, c.seekable);
    std::stringbuf sink;
    PartStreamBuf buffer(&source, c.hashing, c.copying ? &sink : nullptr);
    skipFileHeader(buffer);
    ASSERT_EQ(77, buffer.nextPartHeader());
    ASSERT_EQ(9, buffer.nextPartHeader());
    // payloadStart counts skipped bytes too: 8 + 6 + 1048576 + 6.
    EXPECT_EQ(8u + 6 + big.size() + 6, buffer.payloadStart());
    EXPECT_EQ("end", read(buffer, 3));
    if (c.readsPayload) {
      EXPECT_EQ(input.size(), source.bytesHandedOut());
    } else {
      // That is 8 file-header bytes, two 6-byte part headers and the 3-byte end payload; the 1 MB
      // payload was never handed out.
      EXPECT_EQ(8u + 6 + 6 + 3, source.bytesHandedOut());
      EXPECT_EQ(1u, source.seekCount());
    }
    if (c.copying) {
      EXPECT_EQ(input, sink.str());
    }
  }
}

TEST_F(PartStreamBufTest, PayloadStartFollowsTheParts) {
  ByteSource source(file(part(1, "abc") + part(2, "") + part(3, "de")));
  PartStreamBuf buffer(&source, true, nullptr);
  skipFileHeader(buffer);
  EXPECT_EQ(1, buffer.nextPartHeader());
  // 8 header bytes + 6 part-header bytes = 14. The 3-byte payload and the next 6-byte header put
  // part 2's payload at 23, and its empty payload adds nothing, so part 3's starts at 23 + 6 = 29.
  EXPECT_EQ(14u, buffer.payloadStart());
  EXPECT_EQ(2, buffer.nextPartHeader());
  EXPECT_EQ(23u, buffer.payloadStart());
  EXPECT_EQ(0u, buffer.partLength());
  EXPECT_EQ(3, buffer.nextPartHeader());
  EXPECT_EQ(29u, buffer.payloadStart());
  EXPECT_EQ(2u, buffer.partLength());
}

TEST_F(PartStreamBufTest, ShortSinkWriteIsRemembered) {
  // A put area of four bytes with no overflow stands in for a full disk.
  class FullSink : public std::streambuf {
   public:
    // std::streambuf's default overflow returns eof. When the 8-byte file header is written, only
    // 4 bytes fit, and the short write is recorded for sinkFailed.
    FullSink() { setp(area_, area_ + sizeof area_); }

   private:
    char area_[4];
  } sink;
  ByteSource source(file(part(1, "abc")));
  PartStreamBuf buffer(&source, false, &sink);
  skipFileHeader(buffer);
  EXPECT_TRUE(buffer.sinkFailed());
}

}  // namespace
