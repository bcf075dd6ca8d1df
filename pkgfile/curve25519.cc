#include "pkgfile/curve25519.h"

#include <cstring>

namespace curve25519 {
namespace {

// A field element as ten limbs of alternately 26 and 25 bits: limb i
// weighs 2^ceil(25.5 i), so the ten limbs span 2^255 and 2^255 folds back
// into limb 0 as 19. Limbs stay unsigned. After carry() every limb is below
// 2^26 (even limbs) or 2^25 + 2^15 (odd limbs), which keeps the sums of
// products in mul() below 2^61 and lets sub() add 2p limb by limb without
// going negative.
struct Fe {
  uint64_t v[10];
};

constexpr int kWidth[10] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};
constexpr uint64_t kMask26 = (uint64_t{1} << 26) - 1;
constexpr uint64_t kMask25 = (uint64_t{1} << 25) - 1;
constexpr uint32_t kA = 486662;
// (A - 2) / 4: the ladder's doubling constant, in z2 = E (AA + a24 E).
constexpr uint32_t kA24 = 121665;

// sqrt(-1) = 2^((p - 1) / 4) mod p, little-endian.
constexpr uint8_t kSqrtMinusOne[kElementSize] = {
    0xb0, 0xa0, 0x0e, 0x4a, 0x27, 0x1b, 0xee, 0xc4, 0x78, 0xe4, 0x2f,
    0xad, 0x06, 0x18, 0x43, 0x2f, 0xa7, 0xd7, 0xfb, 0x3d, 0x99, 0x00,
    0x4d, 0x2b, 0x0b, 0xdf, 0xc1, 0x4f, 0x80, 0x24, 0x83, 0x2b};

uint64_t limbMask(int i) { return kWidth[i] == 26 ? kMask26 : kMask25; }

Fe feSmall(uint32_t n) {
  Fe h = {};
  h.v[0] = n & kMask26;
  h.v[1] = n >> 26;
  return h;
}

// One pass of carries, the top one folded into limb 0, then limb 0's carry
// into limb 1 once more: enough to restore the limb bounds after any
// operation below.
void carry(Fe& h) {
  for (int i = 0; i < 9; ++i) {
    h.v[i + 1] += h.v[i] >> kWidth[i];
    h.v[i] &= limbMask(i);
  }
  h.v[0] += 19 * (h.v[9] >> 25);
  h.v[9] &= kMask25;
  h.v[1] += h.v[0] >> 26;
  h.v[0] &= kMask26;
}

// Carries from the bottom up without folding; returns what leaves the top,
// in units of 2^255.
uint64_t ripple(Fe& h) {
  uint64_t c = 0;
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
  for (uint64_t c = ripple(h); c != 0; c = ripple(h)) h.v[0] += 19 * c;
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
    h.v[i] = acc & limbMask(i);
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
    acc |= h.v[i] << bits;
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
  uint64_t any = 0;
  for (uint64_t limb : h.v) any |= limb;
  return any == 0;
}

bool feIsOdd(const Fe& a) { return (reduced(a).v[0] & 1) != 0; }

Fe feAdd(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 10; ++i) h.v[i] = a.v[i] + b.v[i];
  carry(h);
  return h;
}

// a - b computed as a + 2p - b, limb by limb, so no limb goes negative.
Fe feSub(const Fe& a, const Fe& b) {
  Fe h;
  h.v[0] = a.v[0] + 2 * (kMask26 - 18) - b.v[0];
  for (int i = 1; i < 10; ++i) h.v[i] = a.v[i] + 2 * limbMask(i) - b.v[i];
  carry(h);
  return h;
}

Fe feNeg(const Fe& a) { return feSub(Fe{}, a); }

bool feEqual(const Fe& a, const Fe& b) { return feIsZero(feSub(a, b)); }

Fe feMul(const Fe& a, const Fe& b) {
  uint64_t t[10] = {};
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 10; ++j) {
      uint64_t product = a.v[i] * b.v[j];
      // Two odd limbs meet half a bit above the limb they land in.
      if ((i & j & 1) != 0) product *= 2;
      int k = i + j;
      if (k >= 10) {
        product *= 19;
        k -= 10;
      }
      t[k] += product;
    }
  }
  Fe h;
  std::memcpy(h.v, t, sizeof(t));
  carry(h);
  return h;
}

Fe feSq(const Fe& a) { return feMul(a, a); }

Fe feSqTimes(const Fe& a, int n) {
  Fe h = a;
  for (int i = 0; i < n; ++i) h = feSq(h);
  return h;
}

Fe feMulSmall(const Fe& a, uint32_t n) {
  Fe h;
  for (int i = 0; i < 10; ++i) h.v[i] = a.v[i] * n;
  carry(h);
  return h;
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

// Projective coordinates (X : Y : Z) for x = X/Z, y = Y/Z, with Z = 0 for
// infinity: the group law without an inversion per step. The formulas follow
// the affine ones exactly, with the same tests for doubling and for inverse
// points, so the result is the affine definition's.
struct Projective {
  Fe x, y, z;
};

Projective projectiveInfinity() { return {Fe{}, feSmall(1), Fe{}}; }

bool isInfinity(const Projective& p) { return feIsZero(p.z); }

// The third point on the line through a and b, negated, for the slope
// u / v (v != 0) and finite a and b:
//   x3 = (u/v)^2 - A - xa - xb,  y3 = (u/v)(xa - x3) - ya,
// brought over the common denominator v^3 za zb.
Projective addWithSlope(const Projective& a, const Projective& b, const Fe& u,
                        const Fe& v) {
  Fe w = feMul(a.z, b.z);
  Fe xaZb = feMul(a.x, b.z);
  Fe sumX = feAdd(xaZb, feMul(b.x, a.z));
  Fe v2 = feSq(v);
  Fe v3 = feMul(v2, v);
  Fe nx = feSub(feMul(feSq(u), w),
                feMul(v2, feAdd(feMulSmall(w, kA), sumX)));
  Projective r;
  r.x = feMul(v, nx);
  r.y = feSub(feMul(u, feSub(feMul(v2, xaZb), nx)),
              feMul(v3, feMul(a.y, b.z)));
  r.z = feMul(v3, w);
  return r;
}

Projective projectiveDouble(const Projective& a) {
  if (isInfinity(a)) return a;
  // A point with y = 0 has a vertical tangent: it is its own inverse.
  if (feIsZero(a.y)) return projectiveInfinity();
  // Slope (3x^2 + 2Ax + 1) / 2y as (3X^2 + 2AXZ + Z^2) / 2YZ.
  Fe x2 = feSq(a.x);
  Fe xz = feMul(a.x, a.z);
  Fe u = feAdd(feAdd(feMulSmall(x2, 3), feMulSmall(xz, 2 * kA)), feSq(a.z));
  Fe v = feMulSmall(feMul(a.y, a.z), 2);
  return addWithSlope(a, a, u, v);
}

Projective projectiveAdd(const Projective& a, const Projective& b) {
  if (isInfinity(a)) return b;
  if (isInfinity(b)) return a;
  // Slope (yb - ya) / (xb - xa) as (Yb Za - Ya Zb) / (Xb Za - Xa Zb).
  Fe u = feSub(feMul(b.y, a.z), feMul(a.y, b.z));
  Fe v = feSub(feMul(b.x, a.z), feMul(a.x, b.z));
  if (feIsZero(v)) {
    // Same x: the same point, or its inverse.
    if (feIsZero(u)) return projectiveDouble(a);
    return projectiveInfinity();
  }
  return addWithSlope(a, b, u, v);
}

Projective toProjective(const Point& p) {
  if (p.isInfinity) return projectiveInfinity();
  return {feFromBytes(p.x), feFromBytes(p.y), feSmall(1)};
}

Point toAffine(const Projective& p) {
  if (isInfinity(p)) return infinity();
  Fe zInverse = feInvert(p.z);
  Point r;
  r.isInfinity = false;
  feToBytes(feMul(p.x, zInverse), r.x);
  feToBytes(feMul(p.y, zInverse), r.y);
  return r;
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

Point basePoint() {
  uint8_t nine[kElementSize] = {9};
  Point g;
  pointFromX(nine, &g);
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
  return toAffine(projectiveAdd(toProjective(a), toProjective(b)));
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
// per bit for the pair, and p + q computed once for the bits set in both.
Point multiplyAndAdd(const uint8_t a[kElementSize], const Point& p,
                     const uint8_t b[kElementSize], const Point& q) {
  Projective pp = toProjective(p);
  Projective qq = toProjective(q);
  Projective sum = projectiveAdd(pp, qq);
  Projective r = projectiveInfinity();
  for (int i = 8 * static_cast<int>(kElementSize) - 1; i >= 0; --i) {
    r = projectiveDouble(r);
    int bitA = scalarBit(a, i);
    int bitB = scalarBit(b, i);
    if (bitA && bitB) {
      r = projectiveAdd(r, sum);
    } else if (bitA) {
      r = projectiveAdd(r, pp);
    } else if (bitB) {
      r = projectiveAdd(r, qq);
    }
  }
  return toAffine(r);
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
