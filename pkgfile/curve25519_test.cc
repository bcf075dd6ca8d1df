/*
 * Checks the curve25519 arithmetic against fixed expected outputs and against itself: X25519
 * results, lifting points from x, the order of G, addition of multiples, the double-and-add
 * multiply against the x-only ladder, and the combined multiply-and-add against separate products.
 * Small helpers build 32-byte little-endian values from hex, from small integers or from a
 * deterministic generator, add and subtract them with wraparound, and render points as hex text.
 * Rendering lets EXPECT_EQ compare whole points, infinity included, and print both coordinates on
 * failure.
 */
#include "pkgfile/curve25519.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/key_files.h"
#include "tools/signer.h"

namespace {

using curve25519::Point;
using Bytes = std::array<uint8_t, curve25519::kElementSize>;

// The order of G, little-endian.
const char kOrderHex[] =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// p = 2^255 - 19, little-endian.
const char kPrimeHex[] =
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

// Decodes hex text into 32 bytes in the order written; a string that fromHex rejects makes the
// current test fail.
Bytes bytes(const std::string& hex) {
  Bytes b{};
  EXPECT_TRUE(fromHex(hex, b.data(), b.size())) << hex;
  return b;
}

// n in the low four bytes, little-endian, the rest zero: small(9) is 09 followed by 31 zero bytes.
Bytes small(uint32_t n) {
  Bytes b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

// a + b and a - b modulo 2^256.
Bytes plus(const Bytes& a, const Bytes& b) {
  // The carry out of byte 31 is dropped, which is what makes the sum wrap modulo 2^256.
  Bytes r{};
  unsigned carry = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    unsigned t = a[i] + b[i] + carry;
    r[i] = static_cast<uint8_t>(t);
    carry = t >> 8;
  }
  return r;
}

Bytes minus(const Bytes& a, const Bytes& b) {
  Bytes r{};
  // A final borrow is dropped the same way, so minus(Bytes{}, small(1)) is 32 bytes of 0xFF.
  int borrow = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    int t = a[i] - b[i] - borrow;
    r[i] = static_cast<uint8_t>(t);
    borrow = t < 0;
  }
  return r;
}

// Deterministic scalars spread over all 256 bits.
Bytes scrambled(uint32_t seed) {
  Bytes b{};
  // Each byte is the top eight bits of the next step of a 64-bit linear congruential generator,
  // whose low bits cycle quickly; the same seed always gives the same scalar.
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (auto& byte : b) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<uint8_t>(state >> 56);
  }
  return b;
}

std::string hex(const uint8_t* data) {
  return toHex(data, curve25519::kElementSize);
}

std::string describe(const Point& p) {
  // Every infinity renders the same, whatever its x and y bytes hold, so only the flag is
  // compared.
  if (p.isInfinity) return "infinity";
  return hex(p.x) + "," + hex(p.y);
}

// The point with the even y for x; an x that pointFromX refuses fails the current test.
Point pointAt(const Bytes& x) {
  Point p;
  EXPECT_TRUE(curve25519::pointFromX(x.data(), &p)) << hex(x.data());
  return p;
}

Point times(const Bytes& k, const Point& p) {
  return curve25519::multiply(k.data(), p);
}

// A few points of the curve: G, multiples of it, points recovered from
// small x, and the point (0, 0) of order 2, whose multiples hit the
// y = 0 doubling and the inverse-point cases.
std::vector<Point> samplePoints() {
  Point g = curve25519::basePoint();
  return {g, times(scrambled(1), g), pointAt(small(1)), pointAt(small(4)),
          pointAt(small(0))};
}

// Each case is scalar, u and expected output as hex of little-endian bytes; the scalars are not
// clamped (the first has its low three bits set), since x25519 clamps them itself.
TEST(Curve25519Test, X25519MatchesPublishedVectors) {
  struct {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // Bit 255 of this u is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    Bytes out;
    curve25519::x25519(bytes(c.scalar).data(), bytes(c.u).data(), out.data());
    EXPECT_EQ(c.out, hex(out.data()));
  }
}

// The first step of the published iteration: X25519(9, 9).
TEST(Curve25519Test, X25519OfNineAndNine) {
  Bytes out;
  // Clamping turns the scalar 9 into 2^254 + 8 before the ladder runs.
  curve25519::x25519(small(9).data(), small(9).data(), out.data());
  EXPECT_EQ("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079",
            hex(out.data()));
}

TEST(Curve25519Test, BasePointIsNineWithTheEvenRoot) {
  Point g = curve25519::basePoint();
  // G must equal the point lifted from x = 9; the parity check below still catches pointFromX and
  // basePoint changing together.
  EXPECT_EQ(describe(pointAt(small(9))), describe(g));
  EXPECT_TRUE(curve25519::isOnCurve(g));
  // y is little-endian and fully reduced, so bit 0 of byte 0 is its parity.
  EXPECT_EQ(0, g.y[0] & 1);
}

TEST(Curve25519Test, PointFromXTakesTheEvenRoot) {
  Bytes nearPrime = minus(bytes(kPrimeHex), small(2));  // p - 2 has a root
  for (const Bytes& x :
       {small(0), small(1), small(4), small(9), small(13), nearPrime}) {
    SCOPED_TRACE(hex(x.data()));
    Point p = pointAt(x);
    EXPECT_TRUE(curve25519::isOnCurve(p));
    EXPECT_EQ(hex(x.data()), hex(p.x));
    EXPECT_EQ(0, p.y[0] & 1);
    // The other root is the inverse point: odd, unless y is 0.
    Point q = curve25519::negate(p);
    EXPECT_TRUE(curve25519::isOnCurve(q));
    // For x = 0 the point is (0, 0), and y = 0 is its own negation, so it stays even.
    if (x != small(0)) {
      EXPECT_EQ(1, q.y[0] & 1);
    }
  }
  // Multiples of G come back from their x as themselves or their inverse.
  Point g = curve25519::basePoint();
  for (uint32_t seed = 0; seed < 4; ++seed) {
    Point kg = times(scrambled(seed), g);
    Point lifted;
    ASSERT_TRUE(curve25519::pointFromX(kg.x, &lifted));
    // pointFromX always gives the even root, so a multiple whose y is odd is expected back as its
    // inverse.
    std::string expected =
        (kg.y[0] & 1) ? describe(curve25519::negate(kg)) : describe(kg);
    EXPECT_EQ(expected, describe(lifted));
  }
}

TEST(Curve25519Test, PointFromXRejectsTwistAndUnreducedValues) {
  Bytes prime = bytes(kPrimeHex);
  Bytes nineWithTopBit = small(9);
  // 2^255 + 9 is p + 28, unreduced just like p + 9.
  nineWithTopBit[31] = 0x80;
  struct {
    const char* name;
    Bytes x;
  } cases[] = {
      {"2 (twist)", small(2)},
      {"12 (twist)", small(12)},
      {"p - 1 (twist)", minus(prime, small(1))},
      {"p", prime},
      {"p + 9 (9 unreduced)", plus(prime, small(9))},
      {"9 with bit 255 set", nineWithTopBit},
  };
  for (const auto& c : cases) {
    // p starts as G, so the check below shows that a failed call left it untouched.
    Point p = curve25519::basePoint();
    EXPECT_FALSE(curve25519::pointFromX(c.x.data(), &p)) << c.name;
    EXPECT_EQ(describe(curve25519::basePoint()), describe(p)) << c.name;
  }
}

TEST(Curve25519Test, GroupOrderAnnihilatesTheBasePoint) {
  Point g = curve25519::basePoint();
  Bytes order = bytes(kOrderHex);
  // multiply does not reduce k modulo the order n, so n·G is infinity, (n − 1)·G is −G and (n +
  // 1)·G is G.
  EXPECT_TRUE(times(order, g).isInfinity);
  EXPECT_EQ(describe(curve25519::negate(g)),
            describe(times(minus(order, small(1)), g)));
  EXPECT_EQ(describe(g), describe(times(plus(order, small(1)), g)));
  EXPECT_TRUE(times(Bytes{}, g).isInfinity);
  // And the point (0, 0) has order 2.
  Point t = pointAt(small(0));
  EXPECT_TRUE(curve25519::add(t, t).isInfinity);
  // For T of order 2, 3·T = T + 2·T = T + infinity = T.
  EXPECT_EQ(describe(t), describe(times(small(3), t)));
}

TEST(Curve25519Test, AddingMultiplesAddsScalars) {
  Point g = curve25519::basePoint();
  Bytes order = bytes(kOrderHex);
  Bytes half = scrambled(7);
  // Every scalar is kept below 2^255, so a + b stays below 2^256 and plus never wraps.
  half[31] &= 0x7F;  // below 2^255, so sums do not wrap
  struct {
    const char* name;
    Bytes a, b;
  } cases[] = {
      {"unrelated", scrambled(2), scrambled(3)},
      {"equal (doubling through add)", half, half},
      {"inverse points", small(5), minus(order, small(5))},
      {"small", small(1), small(2)},
      {"with zero", Bytes{}, half},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes a = c.a, b = c.b;
    // The masks apply to every case, so the scrambled scalars obey the same bound.
    a[31] &= 0x7F;
    b[31] &= 0x7F;
    Point sum = curve25519::add(times(a, g), times(b, g));
    EXPECT_EQ(describe(times(plus(a, b), g)), describe(sum));
    EXPECT_TRUE(curve25519::isOnCurve(sum));
  }
  // Infinity as the left operand returns the other point unchanged.
  EXPECT_EQ(describe(g), describe(curve25519::add(curve25519::infinity(), g)));
}

// The x-only ladder shares no point formula with the double-and-add, so
// agreement on x checks both.
TEST(Curve25519Test, MultiplyAgreesWithTheLadder) {
  std::vector<Bytes> scalars = {small(1), small(2), small(3), small(8),
                                minus(bytes(kOrderHex), small(1))};
  for (uint32_t seed = 10; seed < 14; ++seed)
    scalars.push_back(scrambled(seed));
  // All ones uses bit 255, which a clamped scalar never has; ladderX takes all 256 bits as given.
  Bytes allOnes;
  allOnes.fill(0xFF);
  scalars.push_back(allOnes);

  for (const Point& p : samplePoints()) {
    for (const Bytes& k : scalars) {
      SCOPED_TRACE(hex(p.x) + " times " + hex(k.data()));
      Point kp = times(k, p);
      Bytes ladder;
      curve25519::ladderX(k.data(), p.x, ladder.data());
      EXPECT_EQ(hex(ladder.data()),
                kp.isInfinity ? hex(Bytes{}.data()) : hex(kp.x));
      EXPECT_TRUE(curve25519::isOnCurve(kp));
    }
  }
}

TEST(Curve25519Test, MultiplyAndAddMatchesSeparateProducts) {
  Point g = curve25519::basePoint();
  Bytes order = bytes(kOrderHex);
  struct {
    const char* name;
    Bytes v;
    Point p;
    Bytes h;
    Point q;
  } cases[] = {
      {"scrambled", scrambled(20), times(scrambled(21), g), scrambled(22), g},
      {"small-order point", scrambled(23), pointAt(small(0)), scrambled(24), g},
      {"point off the subgroup", scrambled(25), pointAt(small(1)),
       scrambled(26), pointAt(small(4))},
      {"sum is infinity", minus(order, small(5)), g, small(5), g},
      {"equal halves", small(77), g, small(77), g},
      {"zero scalars", Bytes{}, g, Bytes{}, g},
      {"infinity as a point", scrambled(27), curve25519::infinity(),
       scrambled(28), g},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Point combined =
        curve25519::multiplyAndAdd(c.v.data(), c.p, c.h.data(), c.q);
    Point separate = curve25519::add(times(c.v, c.p), times(c.h, c.q));
    EXPECT_EQ(describe(separate), describe(combined));
  }
  // describe ignores the coordinates of infinity; this checks directly that the infinity returned
  // carries x = 0, here from (n − 5)·G + 5·G.
  Point sumIsInfinity = curve25519::multiplyAndAdd(
      minus(order, small(5)).data(), g, small(5).data(), g);
  EXPECT_TRUE(sumIsInfinity.isInfinity);
  EXPECT_EQ(hex(Bytes{}.data()), hex(sumIsInfinity.x));
}

}  // namespace
