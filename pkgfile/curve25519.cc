#include "pkgfile/curve25519.h"

#include <cstring>

namespace curve25519 {
namespace {

// A field element as ten limbs of alternately 26 and 25 bits: limb i
// weighs 2^ceil(25.5 i), so the ten limbs span 2^255 and 2^255 folds back
// into limb 0 as 19. Limbs are unsigned 32-bit and products 64-bit, which
// a 32-bit processor multiplies in one step. Every operation returns its
// limbs carried: below 2^26 (even limbs) or 2^25 + 2^15 (odd limbs). That
// keeps each of the product sums below 2^61 and lets feSub() add 2p limb by
// limb without going negative.
struct Fe {
  uint32_t v[10];
};

constexpr int kWidth[10] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};
constexpr uint32_t kMask26 = (uint32_t{1} << 26) - 1;
constexpr uint32_t kMask25 = (uint32_t{1} << 25) - 1;
constexpr uint32_t kA = 486662;
// (A - 2) / 4: the ladder's doubling constant, in z2 = E (AA + a24 E).
constexpr uint32_t kA24 = 121665;

// sqrt(-1) = 2^((p - 1) / 4) mod p, little-endian.
constexpr uint8_t kSqrtMinusOne[kElementSize] = {
    0xb0, 0xa0, 0x0e, 0x4a, 0x27, 0x1b, 0xee, 0xc4, 0x78, 0xe4, 0x2f,
    0xad, 0x06, 0x18, 0x43, 0x2f, 0xa7, 0xd7, 0xfb, 0x3d, 0x99, 0x00,
    0x4d, 0x2b, 0x0b, 0xdf, 0xc1, 0x4f, 0x80, 0x24, 0x83, 0x2b};

uint32_t limbMask(int i) { return kWidth[i] == 26 ? kMask26 : kMask25; }

Fe feSmall(uint32_t n) {
  Fe h = {};
  h.v[0] = n & kMask26;
  h.v[1] = n >> 26;
  return h;
}

// Carries wide sums back within the limb bounds, for any sums below 2^62.
// Two chains run side by side (limbs 0 to 4, and 4 to 9 and round to 0),
// which halves the dependent steps; limbs 1 and 5 are left up to 2^15 over
// their width.
Fe carried(uint64_t t[10]) {
  auto carryUp = [t](int i) {
    t[i + 1] += t[i] >> kWidth[i];
    t[i] &= limbMask(i);
  };
  carryUp(0);
  carryUp(4);
  carryUp(1);
  carryUp(5);
  carryUp(2);
  carryUp(6);
  carryUp(3);
  carryUp(7);
  carryUp(4);
  carryUp(8);
  t[0] += 19 * (t[9] >> 25);
  t[9] &= kMask25;
  carryUp(0);
  Fe h;
  for (int i = 0; i < 10; ++i) h.v[i] = static_cast<uint32_t>(t[i]);
  return h;
}

// Carries from the bottom up without folding; returns what leaves the top,
// in units of 2^255.
uint32_t ripple(Fe& h) {
  uint32_t c = 0;
  for (int i = 0; i < 10; ++i) {
    h.v[i] += c;
    c = h.v[i] >> kWidth[i];
    h.v[i] &= limbMask(i);
  }
  return c;
}

// The fully reduced form: every limb within its width and the value below p.
Fe reduced(const Fe& a) {
  Fe h = a;
  for (uint32_t c = ripple(h); c != 0; c = ripple(h)) h.v[0] += 19 * c;
  // Now h < 2^255; h >= p exactly when h + 19 reaches 2^255.
  Fe t = h;
  t.v[0] += 19;
  if (ripple(t) != 0) return t;
  return h;
}

Fe feFromBytes(const uint8_t in[kElementSize]) {
  Fe h;
  uint64_t acc = 0;
  int bits = 0;
  size_t next = 0;
  for (int i = 0; i < 10; ++i) {
    while (bits < kWidth[i]) {
      acc |= static_cast<uint64_t>(in[next++]) << bits;
      bits += 8;
    }
    h.v[i] = static_cast<uint32_t>(acc) & limbMask(i);
    acc >>= kWidth[i];
    bits -= kWidth[i];
  }
  // The one bit left in acc is bit 255, which an element does not have.
  return h;
}

void feToBytes(const Fe& a, uint8_t out[kElementSize]) {
  Fe h = reduced(a);
  uint64_t acc = 0;
  int bits = 0;
  size_t next = 0;
  for (int i = 0; i < 10; ++i) {
    acc |= static_cast<uint64_t>(h.v[i]) << bits;
    bits += kWidth[i];
    while (bits >= 8) {
      out[next++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  out[next] = static_cast<uint8_t>(acc);
}

bool feIsZero(const Fe& a) {
  Fe h = reduced(a);
  uint32_t any = 0;
  for (uint32_t limb : h.v) any |= limb;
  return any == 0;
}

bool feIsOdd(const Fe& a) { return (reduced(a).v[0] & 1) != 0; }

Fe feAdd(const Fe& a, const Fe& b) {
  uint64_t t[10];
  for (int i = 0; i < 10; ++i) t[i] = uint64_t{a.v[i]} + b.v[i];
  return carried(t);
}

// a - b computed as a + 2p - b, limb by limb, so no limb goes negative.
Fe feSub(const Fe& a, const Fe& b) {
  uint64_t t[10];
  t[0] = uint64_t{a.v[0]} + 2 * (kMask26 - 18) - b.v[0];
  for (int i = 1; i < 10; ++i) {
    t[i] = uint64_t{a.v[i]} + 2 * limbMask(i) - b.v[i];
  }
  return carried(t);
}

Fe feNeg(const Fe& a) { return feSub(Fe{}, a); }

bool feEqual(const Fe& a, const Fe& b) { return feIsZero(feSub(a, b)); }

// A product of limbs i and j lands in limb i + j, times 19 when that passes
// limb 9 (2^255 = 19), and times 2 when i and j are both odd: odd limbs sit
// half a bit off the 25.5-bit grid, so two of them meet one bit above the
// limb they land in.
Fe feMul(const Fe& a, const Fe& b) {
  uint32_t a2[10], b19[10];
  for (int i = 0; i < 10; ++i) {
    a2[i] = (i & 1) ? 2 * a.v[i] : a.v[i];
    b19[i] = 19 * b.v[i];
  }
  uint64_t t[10] = {};
  // Fully unrolled, the branches on i and j fold away; that makes the
  // multiplication, where verification spends its time, a third faster.
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    const uint64_t ai = a.v[i];
    const uint64_t ai2 = a2[i];
#pragma GCC unroll 5
    for (int j = 0; j < 10; j += 2) {
      if (i + j < 10) {
        t[i + j] += ai * b.v[j];
      } else {
        t[i + j - 10] += ai * b19[j];
      }
      if (i + j + 1 < 10) {
        t[i + j + 1] += ai2 * b.v[j + 1];
      } else {
        t[i + j + 1 - 10] += ai2 * b19[j + 1];
      }
    }
  }
  return carried(t);
}

// a * a with each product of two different limbs taken once and doubled.
Fe feSq(const Fe& a) {
  uint32_t a2[10], a19[10];
  for (int i = 0; i < 10; ++i) {
    a2[i] = 2 * a.v[i];
    a19[i] = 19 * a.v[i];
  }
  uint64_t t[10] = {};
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    // The square term, doubled for odd i as in feMul.
    const uint64_t square = uint64_t{(i & 1) ? a2[i] : a.v[i]} * a.v[i];
    if (2 * i < 10) {
      t[2 * i] += square;
    } else {
      t[2 * i - 10] += 19 * square;
    }
    // The cross terms 2 a_i a_j, doubled again when both limbs are odd.
    const uint64_t ai2 = a2[i];
    const uint64_t ai4 = (i & 1) ? 2 * ai2 : ai2;
#pragma GCC unroll 10
    for (int j = i + 1; j < 10; ++j) {
      const uint64_t left = (j & 1) ? ai4 : ai2;
      if (i + j < 10) {
        t[i + j] += left * a.v[j];
      } else {
        t[i + j - 10] += left * a19[j];
      }
    }
  }
  return carried(t);
}

Fe feSqTimes(const Fe& a, int n) {
  Fe h = a;
  for (int i = 0; i < n; ++i) h = feSq(h);
  return h;
}

Fe feMulSmall(const Fe& a, uint32_t n) {
  uint64_t t[10];
  for (int i = 0; i < 10; ++i) t[i] = uint64_t{a.v[i]} * n;
  return carried(t);
}

// z^(2^250 - 1), and z^11 on the way: the common stem of the exponents
// p - 2 (inversion) and (p + 3) / 8 (square root).
Fe powTwo250MinusOne(const Fe& z, Fe* z11) {
  Fe z2 = feSq(z);
  Fe z9 = feMul(feSqTimes(z2, 2), z);
  *z11 = feMul(z9, z2);
  Fe z5 = feMul(feSq(*z11), z9);            // 2^5 - 1
  Fe z10 = feMul(feSqTimes(z5, 5), z5);     // 2^10 - 1
  Fe z20 = feMul(feSqTimes(z10, 10), z10);  // 2^20 - 1
  Fe z40 = feMul(feSqTimes(z20, 20), z20);  // 2^40 - 1
  Fe z50 = feMul(feSqTimes(z40, 10), z10);  // 2^50 - 1
  Fe z100 = feMul(feSqTimes(z50, 50), z50);
  Fe z200 = feMul(feSqTimes(z100, 100), z100);
  return feMul(feSqTimes(z200, 50), z50);  // 2^250 - 1
}

// z^(p - 2), which is 1/z for z != 0 and 0 for z = 0.
Fe feInvert(const Fe& z) {
  Fe z11;
  Fe z250 = powTwo250MinusOne(z, &z11);
  return feMul(feSqTimes(z250, 5), z11);  // 2^255 - 32 + 11
}

// A square root of a when it has one. Since p = 5 (mod 8), a^((p+3)/8) is
// a root of a or of -a; sqrt(-1) turns the second into a root of a.
bool feSqrt(const Fe& a, Fe* root) {
  Fe z11;
  Fe r = feMul(feSqTimes(powTwo250MinusOne(a, &z11), 2), feSq(a));
  Fe r2 = feSq(r);
  if (feEqual(r2, a)) {
    *root = r;
    return true;
  }
  if (feEqual(r2, feNeg(a))) {
    *root = feMul(r, feFromBytes(kSqrtMinusOne));
    return true;
  }
  return false;
}

// x^3 + A x^2 + x.
Fe curveRightSide(const Fe& x) {
  return feMul(x, feAdd(feMul(x, feAdd(x, feSmall(kA))), feSmall(1)));
}

// Points with field-element coordinates, for the arithmetic below.
struct Affine {
  Fe x, y;
  bool isInfinity;
};

// Jacobian coordinates, x = X/Z^2 and y = Y/Z^3: the group law without an
// inversion per step. The formulas are the affine ones over a common
// denominator, with the same tests for doubling and for inverse points, so
// every result is exactly the affine definition's. Infinity is a flag, as
// no formula below makes Z zero for a finite point.
struct Jacobian {
  Fe x, y, z;
  bool isInfinity;
};

Jacobian jacobianInfinity() { return {Fe{}, feSmall(1), Fe{}, true}; }

Jacobian toJacobian(const Affine& a) {
  if (a.isInfinity) return jacobianInfinity();
  return {a.x, a.y, feSmall(1), false};
}

Affine toAffine(const Jacobian& a) {
  if (a.isInfinity) return {Fe{}, Fe{}, true};
  Fe zInverse = feInvert(a.z);
  Fe zInverse2 = feSq(zInverse);
  return {feMul(a.x, zInverse2), feMul(a.y, feMul(zInverse2, zInverse)), false};
}

// Slope (3x^2 + 2Ax + 1) / 2y = M / Z3 with M = 3X^2 + 2AXZ^2 + Z^4 and
// Z3 = 2YZ. Then with S = 4XY^2 = x Z3^2:
//   X3 = M^2 - A Z3^2 - 2S,  Y3 = M (S - X3) - 8Y^4.
Jacobian jacobianDouble(const Jacobian& a) {
  if (a.isInfinity) return a;
  // A point with y = 0 has a vertical tangent: it is its own inverse.
  if (feIsZero(a.y)) return jacobianInfinity();
  Fe xx = feSq(a.x);
  Fe yy = feSq(a.y);
  Fe zz = feSq(a.z);
  Fe m = feAdd(feAdd(feMulSmall(xx, 3), feMulSmall(feMul(a.x, zz), 2 * kA)),
               feSq(zz));
  Fe s = feMulSmall(feMul(a.x, yy), 4);
  Jacobian r;
  r.isInfinity = false;
  r.z = feMulSmall(feMul(a.y, a.z), 2);
  r.x = feSub(feSub(feSq(m), feMulSmall(feSq(r.z), kA)), feMulSmall(s, 2));
  r.y = feSub(feMul(m, feSub(s, r.x)), feMulSmall(feSq(yy), 8));
  return r;
}

// a + b for affine b. With U2 = xb Z^2 and S2 = yb Z^3, H = U2 - X and
// R = S2 - Y, the slope is R / Z3 with Z3 = Z H, and with V = X H^2:
//   X3 = R^2 - H^3 - 2V - A Z3^2,  Y3 = R (V - X3) - Y H^3.
Jacobian jacobianAdd(const Jacobian& a, const Affine& b) {
  if (b.isInfinity) return a;
  if (a.isInfinity) return toJacobian(b);
  Fe zz = feSq(a.z);
  Fe h = feSub(feMul(b.x, zz), a.x);
  Fe r = feSub(feMul(b.y, feMul(a.z, zz)), a.y);
  if (feIsZero(h)) {
    // Same x: the same point, or its inverse.
    if (feIsZero(r)) return jacobianDouble(a);
    return jacobianInfinity();
  }
  Fe hh = feSq(h);
  Fe hhh = feMul(h, hh);
  Fe v = feMul(a.x, hh);
  Jacobian sum;
  sum.isInfinity = false;
  sum.z = feMul(a.z, h);
  sum.x = feSub(feSub(feSub(feSq(r), hhh), feMulSmall(v, 2)),
                feMulSmall(feSq(sum.z), kA));
  sum.y = feSub(feMul(r, feSub(v, sum.x)), feMul(a.y, hhh));
  return sum;
}

Affine fromPoint(const Point& p) {
  if (p.isInfinity) return {Fe{}, Fe{}, true};
  return {feFromBytes(p.x), feFromBytes(p.y), false};
}

Point toPoint(const Affine& a) {
  if (a.isInfinity) return infinity();
  Point p;
  p.isInfinity = false;
  feToBytes(a.x, p.x);
  feToBytes(a.y, p.y);
  return p;
}

int scalarBit(const uint8_t k[kElementSize], int i) {
  return (k[i >> 3] >> (i & 7)) & 1;
}

// Swaps a and b when swap is 1; the mask keeps the ladder free of branches
// on the scalar, which costs nothing.
void conditionalSwap(Fe& a, Fe& b, uint64_t swap) {
  uint64_t mask = 0 - swap;
  for (int i = 0; i < 10; ++i) {
    uint64_t t = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= t;
    b.v[i] ^= t;
  }
}

}  // namespace

Point infinity() {
  Point p;
  std::memset(&p, 0, sizeof(p));
  p.isInfinity = true;
  return p;
}

bool pointFromX(const uint8_t x[kElementSize], Point* point) {
  Fe fx = feFromBytes(x);
  uint8_t canonical[kElementSize];
  feToBytes(fx, canonical);
  if (std::memcmp(canonical, x, kElementSize) != 0) return false;

  Fe y;
  if (!feSqrt(curveRightSide(fx), &y)) return false;
  if (feIsOdd(y)) y = feNeg(y);
  point->isInfinity = false;
  std::memcpy(point->x, canonical, kElementSize);
  feToBytes(y, point->y);
  return true;
}

// Kept as a constant rather than recovered from x = 9 on every signature
// check, which would cost a square root.
Point basePoint() {
  static constexpr uint8_t kEvenY[kElementSize] = {
      0x14, 0x2c, 0x31, 0x81, 0x5d, 0x3a, 0x16, 0xd6, 0x4d, 0x9e, 0x83,
      0x92, 0x81, 0xb2, 0xc2, 0x6d, 0xb3, 0x2e, 0xb7, 0x88, 0xd3, 0x22,
      0xe1, 0x1f, 0x4b, 0x79, 0x5f, 0x47, 0x5e, 0xe6, 0x51, 0x5f};
  Point g = {};
  g.x[0] = 9;
  std::memcpy(g.y, kEvenY, kElementSize);
  return g;
}

bool isOnCurve(const Point& point) {
  if (point.isInfinity) return true;
  Fe x = feFromBytes(point.x);
  Fe y = feFromBytes(point.y);
  uint8_t bytes[kElementSize];
  feToBytes(x, bytes);
  if (std::memcmp(bytes, point.x, kElementSize) != 0) return false;
  feToBytes(y, bytes);
  if (std::memcmp(bytes, point.y, kElementSize) != 0) return false;
  return feEqual(feSq(y), curveRightSide(x));
}

Point add(const Point& a, const Point& b) {
  return toPoint(toAffine(jacobianAdd(toJacobian(fromPoint(a)), fromPoint(b))));
}

Point negate(const Point& a) {
  if (a.isInfinity) return a;
  Point r = a;
  feToBytes(feNeg(feFromBytes(a.y)), r.y);
  return r;
}

Point multiply(const uint8_t k[kElementSize], const Point& point) {
  const uint8_t zero[kElementSize] = {};
  return multiplyAndAdd(k, point, zero, infinity());
}

// Double-and-add over both scalars at once (Straus-Shamir): one doubling
// per bit for the pair, and p + q made affine once for the bits set in both.
Point multiplyAndAdd(const uint8_t a[kElementSize], const Point& p,
                     const uint8_t b[kElementSize], const Point& q) {
  Affine pa = fromPoint(p);
  Affine qa = fromPoint(q);
  Affine both = pa.isInfinity   ? qa
                : qa.isInfinity ? pa
                                : toAffine(jacobianAdd(toJacobian(pa), qa));
  Jacobian r = jacobianInfinity();
  for (int i = 8 * static_cast<int>(kElementSize) - 1; i >= 0; --i) {
    r = jacobianDouble(r);
    int bitA = scalarBit(a, i);
    int bitB = scalarBit(b, i);
    if (bitA && bitB) {
      r = jacobianAdd(r, both);
    } else if (bitA) {
      r = jacobianAdd(r, pa);
    } else if (bitB) {
      r = jacobianAdd(r, qa);
    }
  }
  return toPoint(toAffine(r));
}

void ladderX(const uint8_t k[kElementSize], const uint8_t u[kElementSize],
             uint8_t out[kElementSize]) {
  Fe x1 = feFromBytes(u);
  Fe x2 = feSmall(1), z2 = Fe{};  // infinity
  Fe x3 = x1, z3 = feSmall(1);    // the point itself
  uint64_t swap = 0;
  // Invariant: (x3 : z3) = (x2 : z2) + the point, at every step.
  for (int i = 8 * static_cast<int>(kElementSize) - 1; i >= 0; --i) {
    uint64_t bit = static_cast<uint64_t>(scalarBit(k, i));
    swap ^= bit;
    conditionalSwap(x2, x3, swap);
    conditionalSwap(z2, z3, swap);
    swap = bit;

    Fe a = feAdd(x2, z2);
    Fe aa = feSq(a);
    Fe b = feSub(x2, z2);
    Fe bb = feSq(b);
    Fe e = feSub(aa, bb);
    Fe c = feAdd(x3, z3);
    Fe d = feSub(x3, z3);
    Fe da = feMul(d, a);
    Fe cb = feMul(c, b);
    x3 = feSq(feAdd(da, cb));
    z3 = feMul(x1, feSq(feSub(da, cb)));
    x2 = feMul(aa, bb);
    z2 = feMul(e, feAdd(aa, feMulSmall(e, kA24)));
  }
  conditionalSwap(x2, x3, swap);
  conditionalSwap(z2, z3, swap);
  feToBytes(feMul(x2, feInvert(z2)), out);
}

void x25519(const uint8_t scalar[kElementSize], const uint8_t u[kElementSize],
            uint8_t out[kElementSize]) {
  uint8_t k[kElementSize];
  std::memcpy(k, scalar, kElementSize);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  ladderX(k, u, out);
}

}  // namespace curve25519
