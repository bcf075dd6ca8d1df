#ifndef INSTALLER_PKGFILE_SHA1_H_
#define INSTALLER_PKGFILE_SHA1_H_

#include <cstddef>

struct SHAstate_st;

// A running SHA-1 hash over the platform's crypto library. digest() ends
// the message and leaves the object ready for a new one, so one object can
// hash the packages of a bundle one after the other.
class SHA1 {
 public:
  static constexpr size_t kDigestSize = 20;

  SHA1();
  ~SHA1();
  SHA1(const SHA1&) = delete;
  SHA1& operator=(const SHA1&) = delete;

  void update(const void* data, size_t size);
  // Writes the 20-byte digest of everything given since construction or
  // the last digest, and starts a new message.
  void digest(unsigned char* out);

 private:
  SHAstate_st* context_;  // owned
};

#endif  // INSTALLER_PKGFILE_SHA1_H_
