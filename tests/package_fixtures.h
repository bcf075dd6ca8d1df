#ifndef INSTALLER_TESTS_PACKAGE_FIXTURES_H_
#define INSTALLER_TESTS_PACKAGE_FIXTURES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "model/package.h"
#include "pkgfile/signature.h"
#include "tools/package_builder.h"

class Installer;

// Small helpers for tests that build package files with the package
// builder and then damage them.

// A package with nothing but its header (32 bytes, no flags word) and a
// signature: the smallest complete package file, 120 bytes.
PackageRecipe minimalPackage(const std::string& name, Version version = 0);

// A signed package with one file, "bin/" + name, holding name + " data",
// built at time 500.
PackageRecipe oneFilePackage(const std::string& name, Version version);

// A bare record of a package (Package) or of a package file's header
// (PackageInfo, PackageFile): name, version, build time.
template <typename Record>
std::unique_ptr<Record> record(const std::string& name, Version version,
                               uint32_t buildTime = 100) {
  auto result = std::make_unique<Record>();
  result->name = name;
  result->version = version;
  result->buildTime = buildTime;
  return result;
}

// A dependency, provision, conflict or bundle-list entry; a bound of 0 is
// no bound.
DependencyEntry entry(const std::string& name, Version minVersion = 0,
                      Version maxVersion = 0, int32_t precedence = 0);

// Adds an installed record to the installer's set, as the installed set
// loads it (built at time 100, architecture "i386").
Package& addInstalledRecord(Installer& installer, const std::string& name,
                            Version version,
                            const std::string& bundleName = "");

// The messages of the installer's log that begin with "ERROR: ".
std::vector<std::string> errorMessages(const Installer& installer);

// The public key of the development key pair that the builder signs with
// by default.
const uint8_t* developmentPublicKey();

// The 20-byte SHA-1 of data, as a string.
std::string sha1Of(const std::string& data);

// bytes with the byte at offset XOR-ed with mask.
std::string flipByte(std::string bytes, size_t offset, uint8_t mask = 0x01);

uint32_t le32At(const std::string& bytes, size_t offset);
void setLe32At(std::string* bytes, size_t offset, uint32_t value);

// A source stream buffer over a string that keeps no get area, so that
// every byte it hands out passes through its overrides and is counted. It
// can be made unseekable, and made to report no bytes available before a
// read, like a pipe.
class ByteSource : public std::streambuf {
 public:
  explicit ByteSource(std::string bytes, bool seekable = true,
                      bool reportsAvailable = true);

  // Bytes taken by bulk reads and single-byte reads (put-back bytes count
  // again when they are taken again).
  size_t bytesHandedOut() const { return handedOut_; }
  size_t seekCount() const { return seeks_; }

 protected:
  std::streamsize xsgetn(char_type* buffer, std::streamsize size) override;
  int_type underflow() override;
  int_type uflow() override;
  int_type pbackfail(int_type c) override;
  std::streamsize showmanyc() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  std::string bytes_;
  const bool seekable_;
  const bool reportsAvailable_;
  size_t position_ = 0;
  size_t handedOut_ = 0;
  size_t seeks_ = 0;
};

#endif  // INSTALLER_TESTS_PACKAGE_FIXTURES_H_
