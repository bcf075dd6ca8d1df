/*
 * Implements "qpk inspect" and "qpk verify" on a package file. Both first parse --pub or --key and
 * exactly one file name in readKeyOptions. Inspect then checks the magic, lists the raw parts, and
 * walks the file in detail. Verify instead requires that the stated total length matches the file
 * size and that the parts tile the file, then walks it printing only verdicts. walkPackages keeps
 * the state that links each package header to its signature, and each bundle's own signature to
 * the member signatures it binds.
 */
#include "tools/qpk_inspect.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "model/package.h"
#include "model/text.h"
#include "model/version.h"
#include "pkgfile/bundle_signature.h"
#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "pkgfile/signature.h"
#include "store/inflate_stream.h"
#include "tools/entry_text.h"
#include "tools/qpk_args.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_files.h"
#include "tools/qpk_keys.h"
#include "tools/raw_parts.h"

namespace {

// Any 16-bit value is cast to PartType, so values outside the enum fall through the switch to
// "unknown".
const char* partName(uint16_t type) {
  switch (static_cast<PartType>(type)) {
    case PartType::Header: return "Header";
    case PartType::Text2: return "Text2";
    case PartType::Depends: return "Depends";
    case PartType::Files: return "Files";
    case PartType::Signature: return "Signature";
    case PartType::Architecture: return "Architecture";
    case PartType::Conflicts: return "Conflicts";
    case PartType::BundleHeader: return "BundleHeader";
    case PartType::Provides: return "Provides";
    case PartType::BundleList: return "BundleList";
    case PartType::ImageData: return "ImageData";
    case PartType::Note: return "Note";
    case PartType::Text24: return "Text24";
    case PartType::BundleSignature: return "BundleSignature";
  }
  return "unknown";
}

// walkPackages goes through this list to tell the reader which parts to hand back.
constexpr PartType kKnownParts[] = {
    PartType::Header,     PartType::Text2,        PartType::Depends,
    PartType::Files,      PartType::Signature,    PartType::Architecture,
    PartType::Conflicts,  PartType::BundleHeader, PartType::Provides,
    PartType::BundleList, PartType::ImageData,    PartType::Note,
    PartType::Text24,     PartType::BundleSignature};

// The formatted version is followed by the raw 32-bit value in hex, so a version that formats
// ambiguously can still be told apart.
std::string versionText(Version version) {
  return formatVersion(version) + " (" + hex32(version) + ")";
}

// "?" stands in when formatBuildTime gives nothing; printHeader always prints the raw seconds
// beside it.
std::string timeText(uint32_t seconds) {
  std::string text = formatBuildTime(seconds);
  return text.empty() ? "?" : text;
}

// Prints everything on one line: the label, then each entry after a space, or "(none)" when the
// list is empty.
void printEntries(std::ostream& out, const char* label,
                  const std::vector<DependencyEntry>& entries) {
  out << "  " << label << ":";
  if (entries.empty()) out << " (none)";
  for (const DependencyEntry& entry : entries) {
    out << " " << printable(formatEntryText(entry));
  }
  out << "\n";
}

// The optional text fields are printed only when non-empty, while all three entry lists are always
// printed.
void printHeader(std::ostream& out, const PackageInfo& info) {
  out << (info.isBundle ? "bundle " : "package ") << printable(info.name) << " "
      << versionText(info.version) << "\n";
  out << "  build time: " << info.buildTime << " (" << timeText(info.buildTime)
      << " UTC)\n";
  out << "  flags: " << hex32(info.flags) << "\n";
  out << "  architecture: " << printable(info.architecture) << "\n";
  if (!info.note.empty()) out << "  note: " << printable(info.note) << "\n";
  if (!info.text2.empty()) out << "  text2: " << printable(info.text2) << "\n";
  if (!info.text24.empty()) {
    out << "  text24: " << printable(info.text24) << "\n";
  }
  printEntries(out, "depends", info.depends);
  printEntries(out, "provides", info.provides);
  printEntries(out, "conflicts", info.conflicts);
}

// Prints six zero-padded octal digits, enough for any 16-bit mode; for example, a mode of 0100755
// prints as "100755".
std::string modeText(uint16_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%06o", static_cast<unsigned>(mode));
  return text;
}

// Lists the file entries of the current Files part. False when the run of
// entries is cut inside an entry or the zlib stream is damaged.
bool printFiles(std::ostream& out, PackageReader& reader) {
  // The Files payload is decompressed as a stream. Each entry is a fixed-size header, then the
  // name, then the data, which is skipped and never shown.
  InflateIStream inflate(reader.rdbuf());
  char header[kFileEntryHeaderSize];
  size_t count = 0;
  bool ok = true;
  out << "  files:\n";
  for (;;) {
    inflate.read(header, sizeof header);
    // Reading nothing means a clean end between entries; a partial header reads some bytes and
    // leaves the stream failed.
    if (inflate.gcount() == 0) break;
    if (!inflate) {
      out << "    (cut inside an entry header)\n";
      ok = false;
      break;
    }
    const FileEntryHeader fields = decodeFileEntryHeader(header);
    uint16_t mode = fields.mode;
    unsigned variant = fields.variant;
    uint32_t size = fields.dataSize;
    std::string name(fields.nameLength, '\0');
    // An empty name skips the read, since taking &name[0] of an empty string would point at no
    // bytes to fill.
    if (!name.empty() &&
        !inflate.read(&name[0], static_cast<std::streamsize>(name.size()))) {
      out << "    (cut inside an entry name)\n";
      ok = false;
      break;
    }
    out << "    " << modeText(mode) << " variant " << variant << " size "
        << size << " " << printable(name) << "\n";
    ++count;
    if (size > 0 && !inflate.seekg(size, std::ios_base::cur)) {
      out << "    (cut inside the data of " << printable(name) << ")\n";
      ok = false;
      break;
    }
  }
  // A damaged zlib stream reads as its end; the signature check is what
  // catches it.
  if (ok && count == 0) out << "    (none)\n";
  return ok;
}

// Walks a package file with the installer's reader and reports what it
// decodes and each package's signature status. Returns true when every
// package verifies with publicKey; *packages counts them. Prints nothing
// but the verdicts unless detailed.
bool walkPackages(const std::string& path, const uint8_t* publicKey,
                  bool detailed, std::ostream& out, int* packages) {
  // This stream is separate from any bytes a caller has already read, so the file is read a second
  // time here.
  std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
  PackageReader reader(in, true, nullptr);
  // Without detail, only the two header kinds and the two signature kinds are asked for, which is
  // all the verdicts need; detailed mode asks for every known part so that each is printed.
  for (PartType type : kKnownParts) {
    if (detailed || type == PartType::Header ||
        type == PartType::BundleHeader || type == PartType::Signature ||
        type == PartType::BundleSignature) {
      reader.want(type);
    }
  }
  bool allGood = true;
  // True from a package Header until its Signature, so a package that never reaches a signature
  // can be reported.
  bool inPackage = false;
  std::string current;
  // A bundle's own signature, and the member signatures it binds.
  std::string bundle;
  bool bundleFlagged = false;
  bool sealSeen = false;
  bool sealGood = false;
  std::vector<MemberSignature> bound;
  // Counts the member packages that have reached a Signature part since the bundle header; it is
  // compared with bound both per member and at the end.
  size_t members = 0;
  *packages = 0;
  // nextPart returns -1 at the end of the file.
  int32_t type = reader.nextPart();
  while (type != -1) {
    if (type == partId(PartType::Header) ||
        type == partId(PartType::BundleHeader)) {
      // A new header arriving while a package is still open means the previous package had no
      // signature.
      if (inPackage) {
        out << current << ": signature: missing\n";
        allGood = false;
      }
      PackageInfo info;
      bool decoded = readHeader(reader, info);
      // The label is built before the decode result is checked, so the malformed-header message
      // can name whatever was read.
      current = printable(info.name) + "-" + formatVersion(info.version);
      if (detailed) printHeader(out, info);
      if (!decoded) {
        out << current << ": malformed header\n";
        allGood = false;
        // A bad header ends the walk, but the checks after the loop for a missing signature and
        // the bundle verdict still run.
        break;
      }
      // The file header is signed by nothing; the magic the package was
      // made with is stated in its signed flags.
      if (!magicAsStated(reader, info.flags)) {
        out << current << ": magic: relabelled, made as magic "
            << ((info.flags & kFlagMadeMagicB) != 0 ? "B" : "A") << "\n";
        allGood = false;
      }
      // A BundleHeader opens no package; it only records the bundle's label and whether its flags
      // claim a bundle signature.
      inPackage = type == partId(PartType::Header);
      if (inPackage) {
        ++*packages;
      } else {
        bundle = current;
        bundleFlagged = (info.flags & kFlagSignedBundle) != 0;
      }
      // readHeader has already moved past the optional parts it decoded, so the part it stopped on
      // is taken as current rather than skipped over by nextPart.
      type = reader.partType();
      continue;
    }
    if (type == partId(PartType::BundleSignature)) {
      // Only the last of a bundle's own parts is its signature.
      if (bundle.empty() || *packages > 0 || sealSeen) {
        out << "bundle signature part out of place\n";
        allGood = false;
      } else {
        sealSeen = true;
        // On success, bound receives the member signatures in the order the bundle signature names
        // them.
        sealGood = reader.verifyBundleSignature(publicKey, &bound);
        if (detailed) {
          out << "  bundle signature over " << bound.size() << " members\n";
        }
      }
    } else if (type == partId(PartType::Signature)) {
      // Verification runs only inside a package, so a stray Signature part counts as bad and
      // clears allGood below.
      bool good = inPackage && reader.verifySignature(publicKey);
      if (!inPackage) {
        out << "signature part outside a package\n";
      } else if (detailed) {
        out << "  signature: " << (good ? "good" : "bad") << "\n";
      } else {
        out << current << ": signature: " << (good ? "good" : "bad") << "\n";
      }
      // Each member must be the one the bundle signature names there.
      if (inPackage && sealGood &&
          (members >= bound.size() || !good ||
           reader.lastSignature() != bound[members])) {
        sealGood = false;
      }
      if (inPackage && !bundle.empty()) ++members;
      allGood = allGood && good;
      // Closing the package here stops the next header from reporting this package as unsigned.
      inPackage = false;
    } else if (type == partId(PartType::BundleList)) {
      std::vector<DependencyEntry> list;
      if (!readEntryList(reader, list)) {
        out << "  bundle list: cut short\n";
        allGood = false;
      }
      // The list is printed whether or not it was read to the end.
      printEntries(out, "bundle list", list);
    } else if (type == partId(PartType::ImageData)) {
      out << "  image data: " << reader.partLength() << " bytes\n";
    } else if (type == partId(PartType::Files)) {
      // A truncated entry run fails the walk; a damaged zlib stream does not fail here but does
      // fail the signature check.
      if (!printFiles(out, reader)) allGood = false;
    } else {
      // readHeader decodes the optional parts in one forward pass; one
      // that comes out of its place is left current and lands here.
      out << "  " << partName(static_cast<uint16_t>(type))
          << " part out of place at " << reader.partOffset() - kPartHeaderSize
          << ", not decoded\n";
    }
    type = reader.nextPart();
  }
  // The last package in the file can also be missing its signature.
  if (inPackage) {
    out << current << ": signature: missing\n";
    allGood = false;
  }
  if (!bundle.empty()) {
    // A bundle that says it is signed but carries no signature was
    // stripped of it.
    const char* verdict =
        sealSeen ? (sealGood && members == bound.size() ? "good" : "bad")
                 : (bundleFlagged ? "bad" : "absent");
    out << bundle << ": bundle signature: " << verdict << "\n";
    if (std::strcmp(verdict, "bad") == 0) allGood = false;
  }
  // A file with no package fails even if everything in it verified, so a bundle with no members
  // fails too.
  return allGood && *packages > 0;
}

bool readKeyOptions(const std::vector<std::string>& args, const char* usage,
                    std::string* file, uint8_t publicKey[kPublicKeySize],
                    std::ostream& err, int* status) {
  // Starts at 1 because args[0] is the command word.
  ArgCursor cursor(args, 1);
  std::string pubHex, keyFile;
  std::vector<std::string> positional;
  while (!cursor.done()) {
    if (!looksLikeOption(cursor.current())) {
      positional.push_back(cursor.current());
      cursor.next();
    } else if (!cursor.option("--pub", &pubHex) &&
               !cursor.option("--key", &keyFile)) {
      err << "qpk: unknown option " << cursor.current() << "\n";
      *status = kQpkUsage;
      return false;
    }
    // missing() names an option that was given without its value.
    if (!cursor.missing().empty()) {
      err << "qpk: option " << cursor.missing() << " needs a value\n";
      *status = kQpkUsage;
      return false;
    }
  }
  if (positional.size() != 1) {
    err << usage;
    *status = kQpkUsage;
    return false;
  }
  std::string error;
  // A key that cannot be loaded is a failure, not a usage error.
  if (!loadPublicKey(pubHex, keyFile, publicKey, &error)) {
    err << "qpk: " << error << "\n";
    *status = kQpkFailed;
    return false;
  }
  *file = positional[0];
  return true;
}

}  // namespace

int runInspect(const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  std::string path;
  uint8_t publicKey[kPublicKeySize];
  int status = kQpkOk;
  if (!readKeyOptions(args,
                      "usage: qpk inspect [--pub HEX | --key KEYFILE] "
                      "FILE\n",
                      &path, publicKey, err, &status)) {
    return status;
  }
  std::string bytes, error;
  if (!readWholeFile(path, &bytes, &error)) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  // Files shorter than 4 bytes get kMagicNone, which matches neither accepted magic.
  uint32_t magic =
      bytes.size() >= 4
          ? loadLe32(reinterpret_cast<const uint8_t*>(bytes.data()))
          : kMagicNone;
  if (magic != kMagicA && magic != kMagicB) {
    err << "qpk: " << path << ": not a package file\n";
    return kQpkFailed;
  }
  std::vector<RawPart> parts;
  std::string problem;
  // A problem in the raw layout does not stop inspection: the parts found are still listed and the
  // walk still runs. Only the exit status records the problem.
  listRawParts(bytes, &parts, &problem);
  out << "file " << path << ": " << bytes.size() << " bytes, magic "
      << hex32(magic) << (magic == kMagicB ? " (B)" : " (A)") << "\n";
  out << "parts:\n";
  for (const RawPart& part : parts) {
    out << "  " << part.type << " " << partName(part.type) << " at "
        << part.offset << ", " << part.length << " bytes\n";
  }
  if (!problem.empty()) out << "  problem: " << problem << "\n";
  // The copy is released before the walk, which reads the file again through its own stream.
  bytes.clear();
  int packages = 0;
  // The walk's verdict is ignored, so inspect exits kQpkOk even when a signature is bad, as long
  // as the layout had no problem.
  walkPackages(path, publicKey, true, out, &packages);
  return problem.empty() ? kQpkOk : kQpkFailed;
}

int runVerify(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  std::string path;
  uint8_t publicKey[kPublicKeySize];
  int status = kQpkOk;
  if (!readKeyOptions(args,
                      "usage: qpk verify [--pub HEX | --key KEYFILE] "
                      "FILE\n",
                      &path, publicKey, err, &status)) {
    return status;
  }
  struct stat fileStatus;
  // stat runs first so that a missing file is reported with the system's reason.
  if (::stat(path.c_str(), &fileStatus) != 0) {
    err << "qpk: " << path << ": " << std::strerror(errno) << "\n";
    return kQpkFailed;
  }
  std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
  PackageReader header(in, false, nullptr);
  // bad() here means the file header itself could not be read as a package header.
  if (header.bad()) {
    err << "qpk: " << path << ": not a package file\n";
    return kQpkFailed;
  }
  // The installer drops a file whose size differs from what it states.
  if (static_cast<uint64_t>(fileStatus.st_size) != header.totalLength()) {
    err << "qpk: " << path << ": the file header states "
        << header.totalLength() << " bytes, the file has " << fileStatus.st_size
        << "\n";
    return kQpkFailed;
  }
  // A file whose parts do not tile it exactly is not one the installer
  // would take whole, however good the signatures inside it are.
  std::string bytes, error;
  if (!readWholeFile(path, &bytes, &error)) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  std::vector<RawPart> parts;
  std::string problem;
  listRawParts(bytes, &parts, &problem);
  if (!problem.empty()) {
    err << "qpk: " << path << ": " << problem << "\n";
    return kQpkFailed;
  }
  int packages = 0;
  bool good = walkPackages(path, publicKey, false, out, &packages);
  // No package also makes walkPackages return false, so this message is followed by "verification
  // failed".
  if (packages == 0) err << "qpk: " << path << ": no package in the file\n";
  if (!good) {
    err << "qpk: " << path << ": verification failed\n";
    return kQpkFailed;
  }
  // The count is of packages only; a bundle header is not counted.
  out << path << ": " << packages << (packages == 1 ? " package" : " packages")
      << " verified\n";
  return kQpkOk;
}
