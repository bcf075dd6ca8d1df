#include "tools/qpk_bundle.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pkgfile/package_format.h"
#include "tools/package_builder.h"
#include "tools/qpk_build.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_files.h"
#include "tools/raw_parts.h"
#include "tools/key_files.h"
#include "tools/signer.h"

namespace {

// Reads a member package file and returns its package: everything after
// the file header, byte for byte, so that its signature still holds.
bool readMember(const std::string& path, std::string* body,
                std::string* error) {
  std::string bytes;
  if (!readWholeFile(path, &bytes, error)) return false;
  std::vector<RawPart> parts;
  std::string problem;
  listRawParts(bytes, &parts, &problem);
  uint32_t magic =
      bytes.size() >= 4
          ? loadLe32(reinterpret_cast<const uint8_t*>(bytes.data()))
          : kMagicNone;
  if (magic != kMagicA && magic != kMagicB) {
    problem = "not a package file";
  } else if (problem.empty() && magic == kMagicB) {
    problem = "a magic-B package cannot be a bundle member";
  } else if (problem.empty() &&
             (parts.empty() ||
              parts.front().type != partId(PartType::Header))) {
    problem = "does not start with a package header (a bundle?)";
  } else if (problem.empty() &&
             parts.back().type != partId(PartType::Signature)) {
    problem = "does not end with a signature";
  } else if (problem.empty() &&
             std::count_if(parts.begin(), parts.end(), [](const RawPart& p) {
               return p.type == partId(PartType::Header) ||
                      p.type == partId(PartType::BundleHeader);
             }) != 1) {
    problem = "holds more than one package";
  }
  if (!problem.empty()) {
    *error = path + ": " + problem;
    return false;
  }
  *body = bytes.substr(kFileHeaderSize);
  return true;
}

}  // namespace

int runBundle(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  HeaderOptions options;
  int status = readHeaderOptions(args, true, &options, err);
  if (status != kQpkOk) return status;
  if (options.positional.empty()) {
    err << "usage: qpk bundle [options] -o OUTPUT MEMBER...\n";
    return kQpkUsage;
  }
  std::string error;
  BundleRecipe recipe;
  PrivateKey key;
  std::string bytes;
  bool ok = completeHeader(&options, &error);
  if (ok && !options.keyFile.empty()) {
    ok = readSecretKeyFile(options.keyFile, &key, &error);
  }
  if (ok) {
    static_cast<HeaderRecipe&>(recipe) = std::move(options.recipe);
    // A bundle keeps its image: that is where the installer finds its
    // members again at the next run. Without --image the part is empty.
    if (!recipe.imageData) recipe.imageData = std::string();
    recipe.bundleSignature = !options.unsignedBundle;
    recipe.key = options.keyFile.empty() ? &developmentKey() : &key;
    ok = parseEntries(options.bundleList, "--list", &recipe.bundleList, &error);
  }
  std::vector<std::string> members;
  if (ok) {
    // The members go in as they are, byte for byte, so that their own
    // signatures still hold; the bundle's signature binds them.
    for (const std::string& member : options.positional) {
      std::string body;
      if (!readMember(member, &body, &error)) {
        ok = false;
        break;
      }
      members.push_back(std::move(body));
    }
  }
  if (ok) {
    const std::string body = bundleBody(recipe, members);
    bytes = fileHeaderBytes(options.magicB ? kMagicB : kMagicA,
                            static_cast<uint32_t>(body.size())) +
            body;
  }
  std::memset(&key, 0, sizeof key);
  ok = ok && fitsPackageFile(bytes, &error) &&
       writeFileSafely(options.output, bytes, 0644, true, &error);
  if (!ok) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  if (recipe.bundleSignature) {
    uint8_t publicKey[kPublicKeySize];
    publicKeyOf(*recipe.key, publicKey);
    out << "signed the bundle with key " << keyFingerprint(publicKey) << "\n";
  }
  out << "wrote " << options.output << " (" << bytes.size() << " bytes, "
      << options.positional.size() << " members)\n";
  return kQpkOk;
}
