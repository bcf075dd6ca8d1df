#include "pkgfile/sha1.h"

#include <openssl/evp.h>

#include <cstdlib>

// The crypto library fails these calls only when it cannot allocate or is
// misconfigured; a hash that silently stops hashing would let a package
// through unchecked, so the process stops instead. Nothing is committed to
// flash before a run ends, so stopping leaves the device as it was.
namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

SHA1::SHA1() : context_(EVP_MD_CTX_new()) {
  require(context_ != nullptr);
  require(EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) == 1);
}

SHA1::~SHA1() { EVP_MD_CTX_free(context_); }

void SHA1::update(const void* data, size_t size) {
  if (size == 0) return;
  require(EVP_DigestUpdate(context_, data, size) == 1);
}

void SHA1::digest(unsigned char* out) {
  unsigned int size = 0;
  require(EVP_DigestFinal_ex(context_, out, &size) == 1 && size == kDigestSize);
  require(EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) == 1);
}
