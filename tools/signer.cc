#include "tools/signer.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pkgfile/curve25519.h"
#include "pkgfile/key_hex.h"
#include "pkgfile/package_format.h"
#include "pkgfile/sig_hash.h"

#ifndef INSTALLER_DEV_PRIVATE_KEY_HEX
#error "INSTALLER_DEV_PRIVATE_KEY_HEX must give the development key"
#endif

namespace {

constexpr size_t kScalarSize = kSignatureScalarSize;

// l = 2^252 + 27742317777372353535851937790883648493, the order of G,
// little-endian.
constexpr uint8_t kOrderBytes[kScalarSize] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
    0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// What takes the same time whatever the secrets are, and what does not.
// The arithmetic modulo l on d, k and what is made from them is OpenSSL's
// big-number code on numbers flagged BN_FLG_CONSTTIME, kept to the calls
// that do not branch on the digits: Montgomery multiplication and
// reduction, BN_mod_add_quick (which subtracts l under a mask), and
// BN_mod_exp_mont_consttime for the inverse. Left out are BN_div and what
// calls it (BN_nnmod, BN_mod_mul), whose quotient estimate branches on the
// digits; BN_sub and BN_mod_sub, which compare their operands; and
// BN_mod_inverse. Range checks and the choice of a normalised key run over
// all 32 bytes under masks. What is left: OpenSSL trims leading zero limbs
// from every result, so a value whose top limb is zero (about one in 2^60
// below l) takes a shorter path, and whether a candidate nonce or key is
// rejected shows, which tells only about the discarded one. Not
// constant-time at all are the curve multiplications d^-1 * G and k * G in
// pkgfile/curve25519: double-and-add that branches on every bit of the
// scalar, which its header accepts for a tool run on a development machine.

// OpenSSL's big-number and HMAC calls here fail only when memory runs out,
// as every argument is valid by construction. A command-line tool that
// cannot get a few hundred bytes has nothing better to do than stop, and
// stopping keeps the public functions' plain results.
[[noreturn]] void stopOutOfMemory() {
  std::fputs("signer: out of memory in OpenSSL\n", stderr);
  std::abort();
}

void require(bool ok) {
  if (!ok) stopOutOfMemory();
}

struct ClearingFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Number = std::unique_ptr<BIGNUM, ClearingFree>;

// Arithmetic modulo l for one call of a public function: the BN_CTX for
// temporaries, l and its Montgomery context. Every number it makes is
// flagged constant-time and cleared when freed, public ones too, so that no
// caller has to sort secrets from the rest.
class OrderArithmetic {
 public:
  OrderArithmetic() : context_(BN_CTX_new()), montgomery_(BN_MONT_CTX_new()) {
    require(context_ != nullptr && montgomery_ != nullptr);
    order_ = number();
    require(BN_lebin2bn(kOrderBytes, kScalarSize, order_.get()) != nullptr);
    require(BN_MONT_CTX_set(montgomery_, order_.get(), context_) == 1);
    orderMinusOne_ = number();
    orderMinusTwo_ = number();
    require(BN_copy(orderMinusOne_.get(), order_.get()) != nullptr &&
            BN_sub_word(orderMinusOne_.get(), 1) == 1 &&
            BN_copy(orderMinusTwo_.get(), orderMinusOne_.get()) != nullptr &&
            BN_sub_word(orderMinusTwo_.get(), 1) == 1);
    // Public, so the dividing BN_nnmod is fine here.
    Number offset = number();
    offsetModOrder_ = number();
    require(BN_set_bit(offset.get(), 8 * kScalarSize) == 1 &&
            BN_nnmod(offsetModOrder_.get(), offset.get(), order_.get(),
                     context_) == 1);
  }

  ~OrderArithmetic() {
    BN_MONT_CTX_free(montgomery_);
    BN_CTX_free(context_);
  }

  OrderArithmetic(const OrderArithmetic&) = delete;
  OrderArithmetic& operator=(const OrderArithmetic&) = delete;

  Number number() {
    Number n(BN_new());
    require(n != nullptr);
    BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    return n;
  }

  // Any 256-bit little-endian number x modulo l, without dividing. It is
  // read as x + 2^256 so that BN_lebin2bn finds no leading zero bytes to
  // skip, which would take less time for the one key in sixteen whose top
  // byte is zero. Montgomery reduction divides by R, exactly for any input
  // below l R (R being at least 2^256), and going back into Montgomery form
  // multiplies by R again; that leaves x + 2^256 modulo l, and the offset
  // comes off at the end.
  Number fromBytes(const uint8_t bytes[kScalarSize]) {
    uint8_t offsetBytes[kScalarSize + 1];
    std::memcpy(offsetBytes, bytes, kScalarSize);
    offsetBytes[kScalarSize] = 1;
    Number raw = number();
    require(BN_lebin2bn(offsetBytes, sizeof(offsetBytes), raw.get()) !=
            nullptr);
    OPENSSL_cleanse(offsetBytes, sizeof(offsetBytes));
    Number divided = number();
    require(BN_from_montgomery(divided.get(), raw.get(), montgomery_,
                               context_) == 1);
    Number withOffset = number();
    require(BN_to_montgomery(withOffset.get(), divided.get(), montgomery_,
                             context_) == 1);
    return difference(withOffset.get(), offsetModOrder_.get());
  }

  void toBytes(const BIGNUM* a, uint8_t bytes[kScalarSize]) {
    require(BN_bn2lebinpad(a, bytes, kScalarSize) ==
            static_cast<int>(kScalarSize));
  }

  // a b modulo l for a and b below l: a R times b, Montgomery-reduced.
  Number product(const BIGNUM* a, const BIGNUM* b) {
    Number aR = number();
    require(BN_to_montgomery(aR.get(), a, montgomery_, context_) == 1);
    Number r = number();
    require(BN_mod_mul_montgomery(r.get(), aR.get(), b, montgomery_,
                                  context_) == 1);
    return r;
  }

  // a - b modulo l for a below l and a public b below l, as a + (l - b):
  // the modular sum subtracts l under a mask, where BN_mod_sub would
  // compare a and b, and whether k < h is worth knowing. A zero b is
  // handled apart because l - b must stay below l for the sum.
  Number difference(const BIGNUM* a, const BIGNUM* b) {
    Number r = number();
    if (BN_is_zero(b)) {
      require(BN_copy(r.get(), a) != nullptr);
      return r;
    }
    Number negatedB = number();
    require(BN_usub(negatedB.get(), order_.get(), b) == 1);
    require(BN_mod_add_quick(r.get(), a, negatedB.get(), order_.get()) == 1);
    return r;
  }

  // -a modulo l for a below l, as (l - 1) a: a secret a cannot go through
  // difference(), and zero needs no case of its own here.
  Number negated(const BIGNUM* a) { return product(a, orderMinusOne_.get()); }

  // The inverse of a below l, as a^(l - 2) since l is prime; zero, which
  // has none, gives zero. BN_mod_inverse would take a variable-time path.
  Number inverse(const BIGNUM* a) {
    Number r = number();
    require(BN_mod_exp_mont_consttime(r.get(), a, orderMinusTwo_.get(),
                                      order_.get(), context_,
                                      montgomery_) == 1);
    return r;
  }

 private:
  BN_CTX* const context_;
  BN_MONT_CTX* const montgomery_;
  Number order_;
  Number orderMinusOne_;
  Number orderMinusTwo_;
  Number offsetModOrder_;  // 2^256 mod l, see fromBytes()
};

// Whether a little-endian number is in [1, l): the borrow out of a - l and
// the OR of all bytes, gathered over every byte without branching on any.
bool isInOrderRange(const uint8_t a[kScalarSize]) {
  uint32_t borrow = 0;
  uint32_t any = 0;
  for (size_t i = 0; i < kScalarSize; ++i) {
    uint32_t t = uint32_t{a[i]} - kOrderBytes[i] - borrow;
    borrow = t >> 31;
    any |= a[i];
  }
  return (borrow & ((any + 0xFF) >> 8)) != 0;
}

// Clears the bits above 2^253 so that about half of all candidates fall
// below l; taking them only then keeps the result uniform.
bool maskedBelowOrder(uint8_t candidate[kScalarSize]) {
  candidate[31] &= 0x1F;
  return isInOrderRange(candidate);
}

// d^-1 * G as a whole point, y included.
curve25519::Point inversePoint(OrderArithmetic& arithmetic, const BIGNUM* d) {
  uint8_t inverse[kScalarSize];
  arithmetic.toBytes(arithmetic.inverse(d).get(), inverse);
  curve25519::Point p = curve25519::multiply(inverse, curve25519::basePoint());
  OPENSSL_cleanse(inverse, sizeof(inverse));
  return p;
}

bool hasOddY(const curve25519::Point& point) { return (point.y[0] & 1) != 0; }

// The verifier rebuilds P from its x alone and takes the even y. When
// d^-1 * G has the odd one, the verifier's P is -(d^-1 * G) = (l - d)^-1 * G,
// so l - d is the scalar that matches the published key. Both candidates
// are computed and one is picked with a mask, so that the time does not
// tell which.
Number normalised(OrderArithmetic& arithmetic, const BIGNUM* d) {
  uint8_t asGiven[kScalarSize];
  uint8_t negated[kScalarSize];
  arithmetic.toBytes(d, asGiven);
  arithmetic.toBytes(arithmetic.negated(d).get(), negated);
  const uint8_t takeNegated =
      static_cast<uint8_t>(0 - uint8_t{hasOddY(inversePoint(arithmetic, d))});
  for (size_t i = 0; i < kScalarSize; ++i) {
    asGiven[i] ^= takeNegated & (asGiven[i] ^ negated[i]);
  }
  Number r = arithmetic.fromBytes(asGiven);
  OPENSSL_cleanse(asGiven, sizeof(asGiven));
  OPENSSL_cleanse(negated, sizeof(negated));
  return r;
}

// The nonce k: HMAC-SHA256 keyed with d over D and a counter, taken when it
// falls in [1, l), so a digest always gets the same nonce and two digests
// get unrelated ones.
Number deriveNonce(OrderArithmetic& arithmetic, const BIGNUM* d,
                   const uint8_t digest[kDigestSize]) {
  uint8_t key[kScalarSize];
  arithmetic.toBytes(d, key);
  uint8_t message[kDigestSize + 4];
  std::memcpy(message, digest, kDigestSize);
  uint8_t mac[EVP_MAX_MD_SIZE];
  for (uint32_t counter = 0;; ++counter) {
    for (int i = 0; i < 4; ++i) {
      message[kDigestSize + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    }
    unsigned int macSize = 0;
    require(HMAC(EVP_sha256(), key, sizeof(key), message, sizeof(message), mac,
                 &macSize) != nullptr);
    if (macSize >= kScalarSize && maskedBelowOrder(mac)) break;
  }
  Number k = arithmetic.fromBytes(mac);
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(mac, sizeof(mac));
  return k;
}

constexpr PrivateKey decodeKey(const char* text) {
  keyhex::KeyBytes bytes = keyhex::decode(text);
  PrivateKey key{};
  for (size_t i = 0; i < kScalarSize; ++i) key.d[i] = bytes.bytes[i];
  return key;
}

static_assert(kScalarSize == keyhex::kKeyBytes, "key size");
static_assert(sizeof(INSTALLER_DEV_PRIVATE_KEY_HEX) == 2 * kScalarSize + 1 &&
                  keyhex::isKey(INSTALLER_DEV_PRIVATE_KEY_HEX),
              "keys/development.key must hold 64 hex digits after its kind");

constexpr PrivateKey kDevelopmentKey = decodeKey(INSTALLER_DEV_PRIVATE_KEY_HEX);

}  // namespace

bool generateKey(PrivateKey* key) {
  uint8_t bytes[kScalarSize];
  do {
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
      OPENSSL_cleanse(bytes, sizeof(bytes));
      return false;
    }
  } while (!maskedBelowOrder(bytes));
  OrderArithmetic arithmetic;
  Number d = arithmetic.fromBytes(bytes);
  OPENSSL_cleanse(bytes, sizeof(bytes));
  arithmetic.toBytes(normalised(arithmetic, d.get()).get(), key->d);
  return true;
}

void publicKeyOf(const PrivateKey& key, uint8_t publicKey[kPublicKeySize]) {
  // x is the same for d^-1 * G and its inverse, so any d in [1, l) works
  // here whether or not it is normalised.
  OrderArithmetic arithmetic;
  curve25519::Point p =
      inversePoint(arithmetic, arithmetic.fromBytes(key.d).get());
  std::memcpy(publicKey, p.x, kPublicKeySize);
}

void signDigest(const PrivateKey& key, const uint8_t digest[kDigestSize],
                uint8_t signature[kSignatureSize]) {
  OrderArithmetic arithmetic;
  // Normalised again here so that a key made elsewhere signs correctly too.
  Number d = normalised(arithmetic, arithmetic.fromBytes(key.d).get());
  Number k = deriveNonce(arithmetic, d.get(), digest);

  uint8_t kBytes[kScalarSize];
  arithmetic.toBytes(k.get(), kBytes);
  curve25519::Point w = curve25519::multiply(kBytes, curve25519::basePoint());
  OPENSSL_cleanse(kBytes, sizeof(kBytes));
  uint8_t wHash[kSigHashSize];
  sigHash(w.x, curve25519::kElementSize, wHash);
  const uint8_t* r = wHash;

  uint8_t h[kScalarSize];
  signatureChallenge(digest, r, h);

  // The verifier computes v * P + h * G with P = d^-1 * G, which for
  // v = d (k - h) is (k - h) * G + h * G = k * G = W: the point r hashes.
  Number v = arithmetic.product(
      d.get(),
      arithmetic.difference(k.get(), arithmetic.fromBytes(h).get()).get());

  std::memcpy(signature, digest, kDigestSize);
  std::memcpy(signature + kSignatureROffset, r, kSignatureRSize);
  arithmetic.toBytes(v.get(), signature + kSignatureVOffset);
}

bool isSecretInRange(const PrivateKey& key) { return isInOrderRange(key.d); }

const PrivateKey& developmentKey() { return kDevelopmentKey; }
