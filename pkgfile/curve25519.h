#ifndef INSTALLER_PKGFILE_CURVE25519_H_
#define INSTALLER_PKGFILE_CURVE25519_H_

#include <cstddef>
#include <cstdint>

// Arithmetic on Curve25519, the Montgomery curve y^2 = x^3 + 486662 x^2 + x
// over the integers modulo p = 2^255 - 19, as the package signature needs
// it: whole points (x and y), not only x. Field elements travel as 32 bytes,
// little-endian; every element this code produces is fully reduced (below
// p). Portable C++ on 32-bit limbs with 64-bit products, so it runs the
// same on the 32-bit big-endian board as on a development host. Nothing
// here is constant-time: it only ever handles public values on the
// installer's side; the signer tool uses it on a secret too, on a
// development machine, and accepts that.
namespace curve25519 {

constexpr size_t kElementSize = 32;

// A point in affine coordinates. When isInfinity is set the point is the
// neutral element and x and y are all zero.
struct Point {
  bool isInfinity;
  uint8_t x[kElementSize];
  uint8_t y[kElementSize];
};

// The neutral element.
Point infinity();

// The point with the given x-coordinate whose y is the square root of
// x^3 + 486662 x^2 + x that is even when fully reduced. False, with *point
// untouched, when x is not fully reduced (its value is p or more, bit 255
// included) or when that expression has no square root: such an x names
// no point of the curve, only of its twist.
bool pointFromX(const uint8_t x[kElementSize], Point* point);

// G: x = 9 and the even y.
Point basePoint();

// True when the point satisfies the curve equation (or is infinity) and its
// coordinates are fully reduced.
bool isOnCurve(const Point& point);

// The group law, exactly: doubling, inverse points and infinity included.
Point add(const Point& a, const Point& b);
Point negate(const Point& a);

// k * point, k a 256-bit little-endian integer used as given (no clamping,
// no reduction).
Point multiply(const uint8_t k[kElementSize], const Point& point);

// a * p + b * q, a and b 256-bit little-endian integers used as given; one
// pass of doublings shared by both products.
Point multiplyAndAdd(const uint8_t a[kElementSize], const Point& p,
                     const uint8_t b[kElementSize], const Point& q);

// The x-coordinate of k * (u, y) by the x-only Montgomery ladder, for any
// u (on the curve or its twist; bit 255 of u is ignored) and all 256 bits of
// k as given. Infinity comes out as 0, as does the point (0, 0).
void ladderX(const uint8_t k[kElementSize], const uint8_t u[kElementSize],
             uint8_t out[kElementSize]);

// The X25519 function: ladderX with the scalar clamped (low three bits
// cleared, bit 255 cleared, bit 254 set).
void x25519(const uint8_t scalar[kElementSize], const uint8_t u[kElementSize],
            uint8_t out[kElementSize]);

}  // namespace curve25519

#endif  // INSTALLER_PKGFILE_CURVE25519_H_
