/*
 * Checks the SHA1 wrapper against fixed digests fed in several piece sizes, and checks that
 * digest() starts a new message.
 */
#include "pkgfile/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tools/key_files.h"
#include "tools/signer.h"

namespace {

// digest() also resets the hash, so each call to this helper ends one message.
std::string hexDigest(SHA1& hash) {
  unsigned char digest[SHA1::kDigestSize];
  hash.digest(digest);
  return toHex(digest, sizeof digest);
}

// Published test vectors, fed whole, byte by byte and in odd-sized pieces
// that straddle the 64-byte blocks.
TEST(Sha1Test, MatchesPublishedVectorsWhateverThePieces) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    // Size + 1 means one update of the whole message; 65 makes each piece cross a 64-byte block
    // boundary.
    for (size_t piece :
         {c.message.size() + 1, size_t{1}, size_t{7}, size_t{65}}) {
      SCOPED_TRACE(c.digest + std::string(" in pieces of ") +
                   std::to_string(piece));
      // Byte-by-byte updates of the million-byte message are skipped; the 7 and 65 sizes still
      // split it.
      if (piece == 1 && c.message.size() > 1000) continue;
      SHA1 hash;
      for (size_t at = 0; at < c.message.size(); at += piece) {
        hash.update(c.message.data() + at,
                    std::min(piece, c.message.size() - at));
      }
      EXPECT_EQ(c.digest, hexDigest(hash));
    }
  }
}

TEST(Sha1Test, DigestStartsANewMessage) {
  SHA1 hash;
  hash.update("xyz", 3);
  // The digest of xyz is thrown away. The expected values below match the abc and empty cases
  // above, so nothing of xyz carried over.
  hexDigest(hash);
  hash.update("abc", 3);
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hexDigest(hash));
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", hexDigest(hash));
}

}  // namespace
