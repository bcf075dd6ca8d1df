// Inflates arbitrary bytes as a zlib stream through InflateIStream. The
// first byte picks a read size and whether to skip forward between reads,
// so that reads, single-byte gets, put-backs and forward seeks all meet
// damaged data at every offset.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "store/inflate_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  std::istringstream source(
      std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  InflateIStream inflate(source);
  const std::streamsize chunk = 1 + (mode & 0x3F) * 97;
  const bool skipping = (mode & 0x40) != 0;
  const bool puttingBack = (mode & 0x80) != 0;
  char buffer[1 + 63 * 97];
  // Bounded: a small input can inflate to a great deal, and past a
  // megabyte there is nothing new to see.
  for (int round = 0; round < 4096 && inflate &&
                      inflate.inflateBuf()->inflatedTotal() < (1u << 20);
       ++round) {
    if (puttingBack) {
      int c = inflate.get();
      if (c != std::char_traits<char>::eof()) inflate.putback(static_cast<char>(c));
    }
    inflate.read(buffer, chunk);
    if (skipping) inflate.seekg(chunk, std::ios_base::cur);
  }
  inflate.inflateBuf()->inflatedTotal();
  return 0;
}
