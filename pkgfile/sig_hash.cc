/*
 * Runs a SHA-256-shaped hash whose initial state and round constants come from a SigHashConstants
 * value. Whole 64-byte blocks are compressed straight from the caller's buffer. The remainder plus
 * padding is then built in a local buffer of one or two blocks and compressed the same way.
 * Finally the eight state words are written out big-endian. sigHash passes the compiled
 * kSigHashConstants, while hashWithConstants takes any set; no state outlives a call.
 */
#include "pkgfile/sig_hash.h"

#include <cstring>

// Eight initial state words, then the 64 round constants, in the order of the struct's fields;
// compress uses roundConstants[i] in round i.
const SigHashConstants kSigHashConstants = {
    {0xcbbb9d5d, 0x629a292a, 0x9159015a, 0x152fecd8, 0x67332667, 0x8eb44a87,
     0xdb0c2e0d, 0x47b5481d},
    {
        0xca273ece, 0xd186b8c7, 0xeada7dd6, 0xf57d4f7f, 0x06f067aa, 0x0a637dc5,
        0x113f9804, 0x1b710b35, 0x28db77f5, 0x32caab7b, 0x3c9ebe0a, 0x431d67c4,
        0x4cc5d4be, 0x597f299c, 0x5fcb6fab, 0x6c44198c, 0x7ba0ea2d, 0x7eabf2d0,
        0x8dbe8d03, 0x90bb1721, 0x99a2ad45, 0x9f86e289, 0xa84c4472, 0xb3df34fc,
        0xb99bb8d7, 0xbc76cbab, 0xc226a69a, 0xd304f19a, 0xde1be20a, 0xe39bb437,
        0xee84927c, 0xf3edd277, 0xfbfdfe53, 0x0bee2c7a, 0x0e90181c, 0x25f57204,
        0x2da45582, 0x3a52c34c, 0x41dc0172, 0x495796fc, 0x4bd31fc6, 0x533cde21,
        0x5f7abfe3, 0x66c206b3, 0x6dfcc6bc, 0x7062f20f, 0x778d5127, 0x7eaba3cc,
        0x8363eccc, 0x85be1c25, 0x93c04028, 0x9f4a205f, 0xa1953565, 0xa627bb0f,
        0xacfa8089, 0xb3c29b23, 0xb602f6fa, 0xc36cee0a, 0xc7dc81ee, 0xce7b8471,
        0xd740288c, 0xe21dba7a, 0xeabbff66, 0xf56a9e60,
    }};

namespace {

constexpr size_t kBlockSize = 64;

// Every call below passes an n from 2 to 25, so neither shift is by 32, which C++ leaves undefined
// for a 32-bit value.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t loadBigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void storeBigEndian32(uint32_t x, uint8_t* p) {
  p[0] = static_cast<uint8_t>(x >> 24);
  p[1] = static_cast<uint8_t>(x >> 16);
  p[2] = static_cast<uint8_t>(x >> 8);
  p[3] = static_cast<uint8_t>(x);
}

// Folds one 64-byte block into state. Sixteen big-endian words are expanded to 64 schedule words,
// 64 rounds mix them with k, and the round results are added back into state. All arithmetic wraps
// modulo 2^32 as uint32_t.
void compress(const uint32_t k[64], uint32_t state[8],
              const uint8_t block[kBlockSize]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = loadBigEndian32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t sum1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    uint32_t choice = (e & f) ^ (~e & g);
    uint32_t t1 = h + sum1 + choice + k[i] + w[i];
    uint32_t sum0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = sum0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

void hashWithConstants(const SigHashConstants& constants, const uint8_t* data,
                       size_t size, uint8_t out[kSigHashSize]) {
  uint32_t state[8];
  std::memcpy(state, constants.initialState, sizeof(state));

  // Size rounded down to a multiple of 64; for example, 100 bytes gives whole 64 and rest 36.
  size_t whole = size - size % kBlockSize;
  for (size_t offset = 0; offset < whole; offset += kBlockSize) {
    compress(constants.roundConstants, state, data + offset);
  }

  // The tail, the 0x80 marker and the 64-bit bit length take one block, or
  // two when fewer than nine bytes of the first are left for them.
  uint8_t tail[2 * kBlockSize] = {};
  size_t rest = size - whole;
  if (rest > 0) std::memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  // The tail needs rest bytes plus 1 marker byte plus 8 length bytes. With rest 36, 36 + 9 = 45
  // fits one block, while rest 56 needs 65 and spills into a second. Zero initialization supplies
  // the padding between marker and length.
  size_t tailSize = rest + 9 <= kBlockSize ? kBlockSize : 2 * kBlockSize;
  // Length in bits, stored big-endian in the last 8 bytes of the tail. For size 0 the single block
  // is the marker, zeros and a zero length.
  uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (int i = 0; i < 8; ++i) {
    tail[tailSize - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  for (size_t offset = 0; offset < tailSize; offset += kBlockSize) {
    compress(constants.roundConstants, state, tail + offset);
  }

  // The 32-byte output is the eight state words, each stored big-endian.
  for (int i = 0; i < 8; ++i) storeBigEndian32(state[i], out + 4 * i);
}

void sigHash(const uint8_t* data, size_t size, uint8_t out[kSigHashSize]) {
  hashWithConstants(kSigHashConstants, data, size, out);
}
