#include "tools/qpk_check.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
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
#include "tools/check_report.h"
#include "tools/key_files.h"
#include "tools/qpk_args.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_files.h"
#include "tools/qpk_keys.h"
#include "tools/raw_parts.h"

namespace {

// Tells the file entries of the current Files part. False when the run of
// entries is cut inside an entry; a damaged zlib stream reads as its end,
// and the signature check is what catches it.
bool reportFiles(CheckReport& report, PackageReader& reader) {
  InflateIStream inflate(reader.rdbuf());
  char header[kFileEntryHeaderSize];
  for (;;) {
    inflate.read(header, sizeof header);
    if (inflate.gcount() == 0) return true;
    if (!inflate) {
      report.filesProblem("cut inside an entry header");
      return false;
    }
    const FileEntryHeader fields = decodeFileEntryHeader(header);
    std::string name(fields.nameLength, '\0');
    if (!name.empty() &&
        !inflate.read(&name[0], static_cast<std::streamsize>(name.size()))) {
      report.filesProblem("cut inside an entry name");
      return false;
    }
    report.fileEntry(fields.mode, fields.variant, fields.dataSize, name);
    if (fields.dataSize > 0 &&
        !inflate.seekg(fields.dataSize, std::ios_base::cur)) {
      report.filesProblem("cut inside the data of " + printable(name));
      return false;
    }
  }
}

// Walks a package file with the installer's reader and reports what it
// decodes and each package's signature status. Returns true when every
// package verifies with publicKey and nothing is out of order; *packages
// counts them. Only the header, signature and bundle parts are read unless
// detailed.
bool walkPackages(const std::string& path, const uint8_t* publicKey,
                  bool detailed, CheckReport& report, int* packages) {
  std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
  PackageReader reader(in, true, nullptr);
  for (PartType type : kAllPartTypes) {
    if (detailed || type == PartType::Header ||
        type == PartType::BundleHeader || type == PartType::Signature ||
        type == PartType::BundleSignature) {
      reader.want(type);
    }
  }
  bool allGood = true;
  bool inPackage = false;
  std::string current;
  // A bundle's own signature, and the member signatures it binds.
  std::string bundle;
  bool bundleFlagged = false;
  bool sealSeen = false;
  bool sealGood = false;
  std::vector<MemberSignature> bound;
  size_t members = 0;
  *packages = 0;
  int32_t type = reader.nextPart();
  while (type != -1) {
    if (type == partId(PartType::Header) ||
        type == partId(PartType::BundleHeader)) {
      if (inPackage) {
        report.signature(current, "missing");
        allGood = false;
      }
      PackageInfo info;
      const bool decoded = readHeader(reader, info);
      current = printable(info.name) + "-" + formatVersion(info.version);
      report.header(info, !bundle.empty(), decoded);
      if (!decoded) {
        allGood = false;
        break;
      }
      // The file header is signed by nothing; the magic the package was
      // made with is stated in its signed flags.
      if (!magicAsStated(reader, info.flags)) {
        report.relabelled(current,
                          (info.flags & kFlagMadeMagicB) != 0 ? 'B' : 'A');
        allGood = false;
      }
      inPackage = type == partId(PartType::Header);
      if (inPackage) {
        ++*packages;
      } else {
        bundle = current;
        bundleFlagged = (info.flags & kFlagSignedBundle) != 0;
      }
      type = reader.partType();
      continue;
    }
    if (type == partId(PartType::BundleSignature)) {
      // Only the last of a bundle's own parts is its signature.
      if (bundle.empty() || *packages > 0 || sealSeen) {
        report.note("bundle signature part out of place");
        allGood = false;
      } else {
        sealSeen = true;
        sealGood = reader.verifyBundleSignature(publicKey, &bound);
      }
    } else if (type == partId(PartType::Signature)) {
      const bool good = inPackage && reader.verifySignature(publicKey);
      if (!inPackage) {
        report.note("signature part outside a package");
      } else {
        report.signature(current, good ? "good" : "bad");
      }
      // Each member must be the one the bundle signature names there.
      if (inPackage && sealGood &&
          (members >= bound.size() || !good ||
           reader.lastSignature() != bound[members])) {
        sealGood = false;
      }
      if (inPackage && !bundle.empty()) ++members;
      allGood = allGood && good;
      inPackage = false;
    } else if (type == partId(PartType::BundleList)) {
      std::vector<DependencyEntry> list;
      const bool whole = readEntryList(reader, list);
      report.bundleList(list, !whole);
      if (!whole) allGood = false;
    } else if (type == partId(PartType::ImageData)) {
      report.image(reader.partLength());
    } else if (type == partId(PartType::Files)) {
      if (!reportFiles(report, reader)) allGood = false;
    } else {
      // readHeader decodes the optional parts in one forward pass; one
      // that comes out of its place is left current and lands here.
      report.note(std::string(partTypeName(type)) + " part out of place at " +
                  std::to_string(reader.partOffset() - kPartHeaderSize) +
                  ", not decoded");
    }
    type = reader.nextPart();
  }
  if (inPackage) {
    report.signature(current, "missing");
    allGood = false;
  }
  if (!bundle.empty()) {
    // A bundle that says it is signed but carries no signature was
    // stripped of it.
    const char* verdict =
        sealSeen ? (sealGood && members == bound.size() ? "good" : "bad")
                 : (bundleFlagged ? "bad" : "absent");
    report.bundleSignature(bundle, verdict, sealSeen ? bound.size() : 0);
    if (std::strcmp(verdict, "bad") == 0) allGood = false;
  }
  return allGood && *packages > 0;
}

struct CheckOptions {
  std::string path;
  bool json = false;
  uint8_t publicKey[kPublicKeySize];
  CheckedKey key;
};

bool readCheckOptions(const std::vector<std::string>& args, bool inspect,
                      CheckOptions* options, std::ostream& err, int* status) {
  ArgCursor cursor(args, 1);
  std::string pubHex, keyFile;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  while (!cursor.done()) {
    if (optionsEnded || !looksLikeOption(cursor.current())) {
      positional.push_back(cursor.current());
      cursor.next();
    } else if (cursor.flag("--")) {
      optionsEnded = true;
    } else if (inspect && cursor.flag("--json")) {
      options->json = true;
    } else if (!cursor.option("--pub", &pubHex) &&
               !cursor.option("--key", &keyFile)) {
      err << "qpk: unknown option " << cursor.current() << " (qpk "
          << args[0] << " --help)\n";
      *status = kQpkUsage;
      return false;
    }
    if (!cursor.missing().empty()) {
      err << "qpk: option " << cursor.missing() << " needs a value\n";
      *status = kQpkUsage;
      return false;
    }
  }
  if (positional.size() != 1) {
    err << "usage: qpk " << args[0] << " [options] FILE (qpk " << args[0]
        << " --help)\n";
    *status = kQpkUsage;
    return false;
  }
  std::string error;
  if (!loadPublicKey(pubHex, keyFile, options->publicKey, &error)) {
    err << "qpk: " << error << "\n";
    *status = kQpkFailed;
    return false;
  }
  options->path = positional[0];
  options->key.fingerprint = keyFingerprint(options->publicKey);
  options->key.hex = toHex(options->publicKey, kPublicKeySize);
  options->key.source = !pubHex.empty()    ? "given with --pub"
                        : !keyFile.empty() ? "from the key file " + keyFile
                                           : "trusted by this build";
  options->key.development = isDevelopmentPublicKey(options->publicKey);
  return true;
}

// The file's shape from its part headers: each part told to the report.
// False when the file cannot be opened or is not a package file at all
// (the reason in *error); *problem says what is wrong with its shape.
bool walkShape(const std::string& path, CheckReport& report,
               const CheckedKey& key, std::string* problem,
               std::string* error) {
  InputFile file;
  if (!file.open(path, error)) return false;
  uint8_t magicBytes[4];
  std::string ignored;
  const uint32_t magic =
      file.size() >= 4 && file.readExactly(0, magicBytes, 4, &ignored)
          ? loadLe32(magicBytes)
          : kMagicNone;
  if (magic != kMagicA && magic != kMagicB) {
    *error = path + ": not a package file";
    return false;
  }
  report.file(path, file.size(), magic, key);
  walkRawParts(
      file, [&report](const RawPart& part) { report.part(part); }, problem);
  if (!problem->empty()) report.shapeProblem(*problem);
  return true;
}

}  // namespace

int runInspect(const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  CheckOptions options;
  int status = kQpkOk;
  if (!readCheckOptions(args, true, &options, err, &status)) return status;
  std::unique_ptr<CheckReport> report =
      options.json ? jsonReport(out) : textReport(out);
  std::string problem, error;
  if (!walkShape(options.path, *report, options.key, &problem, &error)) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  int packages = 0;
  const bool good =
      walkPackages(options.path, options.publicKey, true, *report, &packages);
  report->end(good && problem.empty(), packages);
  return good && problem.empty() ? kQpkOk : kQpkFailed;
}

int runVerify(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  CheckOptions options;
  int status = kQpkOk;
  if (!readCheckOptions(args, false, &options, err, &status)) return status;
  std::unique_ptr<CheckReport> report = verdictReport(out);
  // A file whose parts do not tile it exactly as its header states is not
  // one the installer would take whole, however good the signatures inside
  // it are.
  std::string problem, error;
  if (!walkShape(options.path, *report, options.key, &problem, &error)) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  if (!problem.empty()) {
    err << "qpk: " << options.path << ": " << problem << "\n";
    return kQpkFailed;
  }
  int packages = 0;
  const bool good =
      walkPackages(options.path, options.publicKey, false, *report, &packages);
  if (packages == 0) {
    err << "qpk: " << options.path << ": no package in the file\n";
  }
  if (!good) {
    err << "qpk: " << options.path << ": verification failed\n";
    return kQpkFailed;
  }
  out << options.path << ": " << packages
      << (packages == 1 ? " package" : " packages") << " verified\n";
  return kQpkOk;
}
