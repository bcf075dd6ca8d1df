#include "store/inflate_stream.h"

#include <zlib.h>

#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string compress(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  int result = compress2(reinterpret_cast<Bytef*>(&out[0]), &size,
                         reinterpret_cast<const Bytef*>(data.data()),
                         data.size(), Z_BEST_COMPRESSION);
  EXPECT_EQ(Z_OK, result);
  out.resize(size);
  return out;
}

// A zlib stream holding data in one stored (uncompressed) deflate block, so
// that every byte's offset in the stream is known: a 2-byte header, a
// 5-byte block header, the data, then the 4-byte Adler-32 trailer.
std::string storedStream(const std::string& data) {
  EXPECT_LE(data.size(), 65535u);
  uint16_t length = static_cast<uint16_t>(data.size());
  std::string out;
  out += '\x78';
  out += '\x01';
  out += '\x01';  // final block, stored
  out += static_cast<char>(length & 0xFF);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(~length & 0xFF);
  out += static_cast<char>((~length >> 8) & 0xFF);
  out += data;
  uint32_t check =
      adler32(adler32(0, nullptr, 0),
              reinterpret_cast<const Bytef*>(data.data()), data.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((check >> shift) & 0xFF);
  }
  return out;
}

std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
  return data;
}

std::string noise(size_t size) {
  std::string data(size, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    data[i] = static_cast<char>(state >> 23);
  }
  return data;
}

// Everything the stream gives, read in odd-sized pieces.
std::string readAll(std::istream& in) {
  std::string out;
  char piece[1000];
  while (in.read(piece, sizeof piece), in.gcount() > 0) {
    out.append(piece, static_cast<size_t>(in.gcount()));
  }
  return out;
}

TEST(InflateStreamTest, InflatesWholeStreams) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"nothing", ""},
      {"one byte", "x"},
      {"one short of a buffer", pattern(4095)},
      {"one buffer", pattern(4096)},
      {"one past a buffer", pattern(4097)},
      {"all 0xFF", std::string(9000, '\xff')},
      {"long and compressible", pattern(100000)},
      {"long and incompressible", noise(100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream source(compress(c.data));
    InflateIStream in(source);
    std::string got = readAll(in);
    EXPECT_EQ(c.data.size(), got.size());
    EXPECT_TRUE(got == c.data);
    EXPECT_EQ(c.data.size(), in.inflateBuf()->inflatedTotal());
    in.clear();
    EXPECT_EQ(std::char_traits<char>::eof(), in.get());
  }
}

TEST(InflateStreamTest, EmptySourceEndsAtOnce) {
  std::stringbuf source("");
  InflateStreamBuf buffer(&source);
  EXPECT_EQ(std::char_traits<char>::eof(), buffer.sgetc());
  EXPECT_EQ(0u, buffer.inflatedTotal());
}

TEST(InflateStreamTest, TrailerNearTheEndOfAnInputBlock) {
  // Where the 4-byte trailer starts in the compressed stream: straddling
  // the first 4096-byte read, starting the second read exactly, or just
  // after it.
  for (size_t trailerStart : {4093, 4094, 4095, 4096, 4097}) {
    SCOPED_TRACE("trailer at " + std::to_string(trailerStart));
    std::string data = noise(trailerStart - 7);
    std::string stream = storedStream(data);
    ASSERT_EQ(trailerStart + 4, stream.size());
    std::stringbuf source(stream);
    InflateIStream in(&source);
    EXPECT_TRUE(readAll(in) == data);
    in.clear();
    EXPECT_EQ(std::char_traits<char>::eof(), in.get());
  }
}

TEST(InflateStreamTest, BadCheckValueHoldsBackTheLastCallsBytes) {
  struct Case {
    const char* name;
    std::string data;
    size_t handedOut;
  } cases[] = {
      // Inflated and checked in one call: nothing at all comes out.
      {"short", "hello, world", 0},
      // Two full buffers come out; the third call meets the bad check.
      {"three buffers", pattern(10000), 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = compress(c.data);
    stream.back() ^= 1;
    std::istringstream source(stream);
    InflateIStream in(source);
    std::string got = readAll(in);
    EXPECT_EQ(c.handedOut, got.size());
    EXPECT_TRUE(got == c.data.substr(0, c.handedOut));
  }
}

TEST(InflateStreamTest, CutStreamGivesOnlyAPrefix) {
  const std::string data = pattern(6000) + noise(6000);
  const std::string stream = compress(data);
  for (size_t length = 0; length < stream.size(); ++length) {
    std::istringstream source(stream.substr(0, length));
    InflateIStream in(source);
    std::string got = readAll(in);
    ASSERT_TRUE(data.compare(0, got.size(), got) == 0) << "cut at " << length;
  }
  std::string garbage = stream;
  garbage[0] = '\0';  // compression method 0: not a zlib header
  std::istringstream source(garbage);
  InflateIStream in(source);
  EXPECT_EQ(0u, readAll(in).size());
}

TEST(InflateStreamTest, PutBackRightAfterARefill) {
  const std::string data = pattern(10000);
  std::istringstream source(compress(data));
  InflateIStream in(source);
  char first[4096];
  ASSERT_TRUE(in.read(first, sizeof first));
  // The get area is used up; peeking refills it.
  EXPECT_EQ(static_cast<unsigned char>(data[4096]), in.peek());
  ASSERT_TRUE(in.unget());
  EXPECT_EQ(static_cast<unsigned char>(data[4095]), in.get());
  EXPECT_EQ(static_cast<unsigned char>(data[4096]), in.get());
}

TEST(InflateStreamTest, SeeksOnlyForward) {
  const std::string data = noise(20000);
  std::istringstream source(compress(data));
  InflateIStream in(source);
  auto byteAt = [&](size_t i) { return static_cast<unsigned char>(data[i]); };

  ASSERT_TRUE(in.seekg(100, std::ios_base::cur));
  EXPECT_EQ(byteAt(100), in.get());
  EXPECT_EQ(101, in.tellg());
  ASSERT_TRUE(in.seekg(5000));
  EXPECT_EQ(byteAt(5000), in.get());
  ASSERT_TRUE(in.seekg(0, std::ios_base::cur));
  EXPECT_EQ(byteAt(5001), in.peek());

  // Backwards or from the end fails and consumes nothing.
  struct Failing {
    const char* name;
    std::streamoff offset;
    std::ios_base::seekdir direction;
  } failing[] = {
      {"back from here", -1, std::ios_base::cur},
      {"back to the start", 0, std::ios_base::beg},
      {"behind the read position", 5000, std::ios_base::beg},
      {"from the end", 0, std::ios_base::end},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(in.seekg(f.offset, f.direction));
    in.clear();
    EXPECT_EQ(byteAt(5001), in.peek());
  }

  // Past the end: what is left is consumed and the seek fails.
  EXPECT_FALSE(in.seekg(20000, std::ios_base::cur));
  in.clear();
  EXPECT_EQ(std::char_traits<char>::eof(), in.get());
  EXPECT_EQ(20000u, in.inflateBuf()->inflatedTotal());
}

}  // namespace
