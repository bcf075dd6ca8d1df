// Writes a seed corpus for one fuzz target: fuzz_seeds TARGET DIRECTORY.
// The seeds are valid inputs made with the builder library that qpk and the
// tests use, so the fuzzers start from well-formed packages and streams and
// mutate from there. An unknown target gets no seeds.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pkgfile/package_format.h"
#include "pkgfile/sha1.h"
#include "pkgfile/signature.h"
#include "tools/package_builder.h"
#include "tools/signer.h"

namespace {

PackageSpec smallPackage(const std::string& name) {
  PackageSpec spec;
  spec.name = name;
  spec.version = makeVersion(3, 20, 'f', 1);
  spec.buildTime = 1700000000;
  spec.headerSize = kHeaderPayloadSize;
  return spec;
}

std::vector<FileEntry> sampleFiles() {
  std::vector<FileEntry> files(4);
  files[0].name = "bin/tool";
  files[0].data = "#!/bin/sh\necho tool\n";
  files[0].mode = kModeRegularFile | 0755;
  files[1].name = "/etc/tool.conf";
  files[1].data = "level=3\n";
  files[1].hardwareVariant = 3;
  files[2].name = "var/empty";
  files[3].name = "lib";  // a directory entry, skipped by the unpacker
  files[3].mode = 0x4000 | 0755;
  return files;
}

PackageSpec fullPackage() {
  PackageSpec spec = smallPackage("full");
  spec.flags = kFlagBootImage;
  spec.headerSize = kHeaderWithFlagsSize;
  spec.text24 = "t24";
  spec.architecture = "powerpc";
  spec.text2 = "t2";
  spec.note = "a note";
  spec.depends = std::vector<DependencyEntry>{
      {"system", makeVersion(3, 20, 'f', 0), 0, 0}, {"libc", 0, 0, 0}};
  spec.provides = std::vector<DependencyEntry>{
      {"shell", makeVersion(1, 0, 'f', 0), makeVersion(2, 0, 'f', 0), -1}};
  spec.conflicts = std::vector<DependencyEntry>{
      {"oldtool", 0, makeVersion(1, 0, 'f', 0), 0}};
  spec.filesPayload = compressFiles(sampleFiles());
  return spec;
}

std::vector<std::string> readerSeeds() {
  std::vector<std::string> seeds;
  seeds.push_back(buildPackage(smallPackage("min")));
  seeds.push_back(buildPackage(fullPackage()));
  PackageSpec image = fullPackage();
  image.imageData = std::string(300, 'I');
  seeds.push_back(buildPackage(image, kMagicB));

  PackageSpec odd = smallPackage("odd");
  odd.depends = std::vector<DependencyEntry>{{"dep", 0, 0, 0}};
  odd.extraParts.push_back(ExtraPart{7, "unknown", partId(PartType::Header)});
  odd.extraParts.push_back(
      ExtraPart{partId(PartType::Note), "late", partId(PartType::Depends)});
  odd.signatureSize = 100;
  seeds.push_back(buildPackage(odd));

  BundleSpec bundle;
  bundle.name = "bundle";
  bundle.version = makeVersion(1, 0, 'c', 2);
  bundle.note = "two members";
  bundle.imageData = "bundle image";
  bundle.bundleList =
      std::vector<DependencyEntry>{{"full", 0, 0, 0}, {"min", 0, 0, 0}};
  bundle.members.push_back(fullPackage());
  bundle.members.push_back(smallPackage("min"));
  seeds.push_back(buildBundle(bundle));
  return seeds;
}

std::vector<std::string> inflateSeeds() {
  std::vector<std::string> seeds;
  // The first byte is the fuzzer's mode: read size, skipping, putting back.
  const std::string entries = fileEntryBytes(sampleFiles());
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
  const struct {
    char mode;
    const std::string* data;
    int level;
  } cases[] = {{0x00, &entries, 9}, {0x41, &entries, 9}, {'\x85', &text, 1},
               {0x10, &text, 0},    {0x00, &text, 9}};
  for (const auto& c : cases) {
    std::string compressed;
    if (zlibCompress(*c.data, c.level, &compressed)) {
      seeds.push_back(std::string(1, c.mode) + compressed);
    }
  }
  std::string empty;
  if (zlibCompress("", 9, &empty)) seeds.push_back(std::string(1, 0) + empty);
  return seeds;
}

std::vector<std::string> manifestSeeds() {
  return {
      "M /flash/bin/tool /flash/bin/.tmpA1b2C3\n"
      "L /flash/lib/libx.so libx.so.1\n"
      "U /flash/var/pdb/old\n",
      "U /flash/a\n\nM /flash/b /ram/tmp\n",
      "M /flash/only-two\n",
      "X unknown tag line\nU /flash/x extra fields here\n",
  };
}

std::vector<std::string> signatureSeeds() {
  uint8_t digest[kDigestSize];
  SHA1 hash;
  hash.update("seed", 4);
  hash.digest(digest);
  uint8_t signature[kSignatureSize];
  signDigest(developmentKey(), digest, signature);
  uint8_t publicKey[kPublicKeySize];
  publicKeyOf(developmentKey(), publicKey);
  std::string seed(reinterpret_cast<const char*>(digest), sizeof digest);
  seed.append(reinterpret_cast<const char*>(signature), sizeof signature);
  seed.append(reinterpret_cast<const char*>(publicKey), sizeof publicKey);
  return {seed};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds TARGET DIRECTORY\n");
    return 2;
  }
  const std::string target = argv[1];
  std::vector<std::string> seeds;
  if (target == "reader_fuzz" || target == "qpk_inspect_fuzz") {
    seeds = readerSeeds();
  } else if (target == "inflate_fuzz") {
    seeds = inflateSeeds();
  } else if (target == "manifest_fuzz") {
    seeds = manifestSeeds();
  } else if (target == "signature_fuzz") {
    seeds = signatureSeeds();
  } else {
    std::fprintf(stderr, "fuzz_seeds: no seeds for %s\n", argv[1]);
    return 0;
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::string path = std::string(argv[2]) + "/seed-" + std::to_string(i);
    std::string error;
    if (!writeBytesToFile(path, seeds[i], &error)) {
      std::fprintf(stderr, "fuzz_seeds: %s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}
