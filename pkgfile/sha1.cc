// The digest-specific calls of the crypto library are used rather than its
// generic digest interface: that interface first looks the algorithm up
// among loadable implementations, which pulls about two megabytes of the
// library into memory to hash with the same code. They are marked as
// deprecated in favour of that interface, but remain part of it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "pkgfile/sha1.h"

#include <openssl/sha.h>

#include <cstdlib>

// The crypto library fails these calls only on a null context; a hash that
// silently stopped hashing would let a package through unchecked, so the
// process stops instead. Nothing is committed to flash before a run ends,
// so stopping leaves the device as it was.
namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

SHA1::SHA1() : context_(new SHA_CTX) { require(SHA1_Init(context_) == 1); }

SHA1::~SHA1() { delete context_; }

void SHA1::update(const void* data, size_t size) {
  if (size == 0) return;
  require(SHA1_Update(context_, data, size) == 1);
}

void SHA1::digest(unsigned char* out) {
  require(SHA1_Final(out, context_) == 1);
  require(SHA1_Init(context_) == 1);
}
