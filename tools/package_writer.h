#ifndef INSTALLER_TOOLS_PACKAGE_WRITER_H_
#define INSTALLER_TOOLS_PACKAGE_WRITER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/package.h"
#include "pkgfile/bundle_signature.h"
#include "tools/package_builder.h"
#include "tools/qpk_files.h"

struct PrivateKey;

// qpk's back end: package and bundle files written part by part straight
// to their output, so that memory stays the same whatever the size of the
// tree, the image or the members. Payloads are read from their files as
// they are written; only the header parts, which are small, are held.

// One file of a tree, read when the package is written.
struct TreeFile {
  std::string source;  // path on this machine
  std::string name;    // entry name in the package
  uint16_t mode = 0;   // file type and permission bits, as written
  uint8_t variant = 0;
  uint64_t size = 0;  // as collected; the file must still have it
};

// Told the bytes of input done so far and the total, now and then.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

struct PackageSource {
  // The header parts; imageData must be absent (the image streams from
  // imagePath).
  HeaderRecipe header;
  std::string imagePath;  // an ImageData part from this file unless empty
  std::vector<TreeFile> files;
};

// Writes a whole package file: file header, header parts, image, Files
// (zlib at the best compression), Signature made with key. The Files
// payload is deflated straight into the output; its length is patched in
// afterwards, and the signed bytes are then read back to be hashed. False
// with the reason in *error (the output is then incomplete).
bool writePackage(const PackageSource& source, uint32_t magic,
                  const PrivateKey& key, OutputFile* out,
                  const Progress& progress, std::string* error);

// A member of a bundle: a package file of one package, as qpk build
// writes it.
struct BundleMember {
  std::string path;
  uint64_t size = 0;          // of the whole file, file header included
  MemberSignature signature;  // its Signature part's first 68 bytes
};

struct BundleSource {
  HeaderRecipe header;  // imageData absent, as for a package
  // The ImageData part's bytes; without a file the part is there, empty,
  // so that the installer keeps the bundle's file.
  std::string imagePath;
  std::optional<std::vector<DependencyEntry>> bundleList;
  // A BundleSignature part made with key (and kFlagSignedBundle in the
  // header's flags); with nullptr the bundle's own parts stay unsigned.
  const PrivateKey* key = nullptr;
  std::vector<BundleMember> members;
};

// Writes a whole bundle file: its own parts, its signature when asked
// for, then each member's bytes after its file header, unchanged. A member
// file that changes meanwhile is noticed by its size only; qpk verify of
// the result checks every signature.
bool writeBundle(const BundleSource& source, OutputFile* out,
                 const Progress& progress, std::string* error);

#endif  // INSTALLER_TOOLS_PACKAGE_WRITER_H_
