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

PackageRecipe smallPackage(const std::string& name) {
  PackageRecipe recipe;
  recipe.name = name;
  recipe.version = makeVersion(3, 20, 'f', 1);
  recipe.buildTime = 1700000000;
  recipe.headerSize = kHeaderPayloadSize;
  return recipe;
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

PackageRecipe fullPackage() {
  PackageRecipe recipe = smallPackage("full");
  recipe.flags = kFlagBootImage;
  recipe.headerSize = kHeaderWithFlagsSize;
  recipe.text24 = "t24";
  recipe.architecture = "powerpc";
  recipe.text2 = "t2";
  recipe.note = "a note";
  recipe.depends = std::vector<DependencyEntry>{
      {"system", makeVersion(3, 20, 'f', 0), 0, 0}, {"libc", 0, 0, 0}};
  recipe.provides = std::vector<DependencyEntry>{
      {"shell", makeVersion(1, 0, 'f', 0), makeVersion(2, 0, 'f', 0), -1}};
  recipe.conflicts = std::vector<DependencyEntry>{
      {"oldtool", 0, makeVersion(1, 0, 'f', 0), 0}};
  recipe.filesPayload = compressFiles(sampleFiles());
  return recipe;
}

std::vector<std::string> readerSeeds() {
  std::vector<std::string> seeds;
  seeds.push_back(buildPackage(smallPackage("min")));
  seeds.push_back(buildPackage(fullPackage()));
  PackageRecipe image = fullPackage();
  image.imageData = std::string(300, 'I');
  seeds.push_back(buildPackage(image, kMagicB));

  PackageRecipe odd = smallPackage("odd");
  odd.depends = std::vector<DependencyEntry>{{"dep", 0, 0, 0}};
  odd.extraParts.push_back(ExtraPart{7, "unknown", partId(PartType::Header)});
  odd.extraParts.push_back(
      ExtraPart{partId(PartType::Note), "late", partId(PartType::Depends)});
  odd.signatureSize = 100;
  seeds.push_back(buildPackage(odd));

  BundleRecipe bundle;
  bundle.name = "bundle";
  bundle.version = makeVersion(1, 0, 'c', 2);
  bundle.note = "two members";
  bundle.imageData = "bundle image";
  bundle.bundleList =
      std::vector<DependencyEntry>{{"full", 0, 0, 0}, {"min", 0, 0, 0}};
  bundle.members.push_back(fullPackage());
  bundle.members.push_back(smallPackage("min"));
  seeds.push_back(buildBundle(bundle));
  // As tools that sign only the members make it.
  bundle.bundleSignature = false;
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
  } cases[] = {{0x00, &entries, 9},
               {0x41, &entries, 9},
               {'\x85', &text, 1},
               {0x10, &text, 0},
               {0x00, &text, 9}};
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

// Install seeds: a router byte (see install_fuzz.cc), then a package file.
// They are made for the scratch router install_fuzz sets up: "system"
// 3.20, "libc" 1.0, "full" 3.19, "stale" 1.0, "bundle" 0.9 with "bm1" and
// "bm2".
PackageRecipe signedPackage(const std::string& name, Version version,
                          const std::vector<FileEntry>& files) {
  PackageRecipe recipe = smallPackage(name);
  recipe.version = version;
  recipe.headerSize = kHeaderWithFlagsSize;
  recipe.filesPayload = compressFiles(files);
  return recipe;
}

std::vector<std::string> installSeeds() {
  std::vector<std::string> seeds;
  auto add = [&seeds](uint8_t router, const std::string& package) {
    seeds.push_back(std::string(1, static_cast<char>(router)) + package);
  };
  // A fresh install, plain and with the copy sink.
  const std::string fresh = buildPackage(
      signedPackage("min", makeVersion(1, 0, 'f', 0), {{"bin/min", "min\n"}}));
  add(0x00, fresh);
  add(0x40, fresh);

  // An upgrade of "full" with hardware-variant entries, on each board.
  PackageRecipe full = fullPackage();
  full.flags = 0;
  std::vector<FileEntry> files = sampleFiles();
  for (uint8_t variant = 1; variant <= 3; ++variant) {
    FileEntry entry;
    entry.name = "lib/variant" + std::to_string(variant);
    entry.data = std::string(variant * 10, 'v');
    entry.hardwareVariant = variant;
    files.push_back(entry);
  }
  full.filesPayload = compressFiles(files);
  const std::string upgrade = buildPackage(full);
  for (uint8_t router : {0x90, 0x91, 0x92, 0x93, 0xB0}) add(router, upgrade);
  // The same as a downgrade, accepted and not.
  full.version = makeVersion(3, 18, 'f', 0);
  add(0x98, buildPackage(full));
  add(0x90, buildPackage(full));

  // A bundle upgrade that drops "bm2", brings "bm3" disabled through its
  // BundleList, and keeps its image.
  BundleRecipe bundle;
  bundle.name = "bundle";
  bundle.version = makeVersion(1, 0, 'f', 0);
  bundle.buildTime = 1700000000;
  bundle.imageData = "bundle image";
  bundle.bundleList = std::vector<DependencyEntry>{{"bm3", 0, 0, 0}};
  bundle.members.push_back(
      signedPackage("bm1", makeVersion(1, 0, 'f', 0), {{"bin/bm1", "bm1 v1"}}));
  bundle.members.push_back(
      signedPackage("bm3", makeVersion(1, 0, 'f', 0), {{"bin/bm3", "bm3"}}));
  add(0x40, buildBundle(bundle));
  add(0x60, buildBundle(bundle));
  // A file that moves from the dropped member "bm2" to "bm3", enabled.
  bundle.members[1].filesPayload =
      compressFiles({{"bin/bm3", "bm3"}, {"bin/bm2", "now bm3's"}});
  bundle.bundleList.reset();
  add(0x40, buildBundle(bundle));
  // A bundle all of whose members are refused.
  bundle.members[0].architecture = "mips";
  bundle.members[1].architecture = "mips";
  add(0x00, buildBundle(bundle));

  // A package that keeps its image and carries the boot image.
  PackageRecipe kept = signedPackage("kimg", makeVersion(2, 0, 'f', 0),
                                   {{"boot/kernel", "kernel"}});
  kept.flags = kFlagBootImage;
  kept.imageData = std::string(5000, 'K');
  add(0x04, buildPackage(kept));
  add(0x44, buildPackage(kept));
  // Magic B: files only, no database entry.
  add(0x00, buildPackage(signedPackage("patch", makeVersion(1, 0, 'f', 1),
                                       {{"etc/patched", "patched"}}),
                         kMagicB));
  // A conflict with an enabled package: installed disabled.
  PackageRecipe rival = signedPackage("rival", makeVersion(1, 0, 'f', 0),
                                    {{"bin/rival", "rival"}});
  rival.conflicts = std::vector<DependencyEntry>{{"full", 0, 0, 0}};
  add(0x00, buildPackage(rival));
  // The same version of "libc" again, and a system package checked
  // against the device.
  add(0x00, buildPackage(signedPackage("libc", makeVersion(1, 0, 'f', 0),
                                       {{"lib/libc.so", "libc"}})));
  add(0x80, buildPackage(signedPackage("system", makeVersion(3, 21, 'f', 0),
                                       {{"lib/system.so", "system 3.21"}})));

  // Hostile names: the package's own, and its entries'.
  for (const char* name : {"../evil", "sp ace", "..", "a/b"}) {
    add(0x00, buildPackage(signedPackage(name, makeVersion(1, 0, 'f', 0),
                                         {{"bin/x", "x"}})));
  }
  for (const char* entry : {"../../etc/passwd", "x/../../y", "a b", "dir/", ".",
                            "/abs/ok", "new\nline"}) {
    add(0x00, buildPackage(
                  signedPackage("evil", makeVersion(1, 0, 'f', 0),
                                {{"bin/fine", "fine"}, {entry, "hostile"}})));
  }
  // A damaged signature: the files are staged, then refused.
  std::string damaged = fresh;
  damaged[damaged.size() - 1] ^= 1;
  add(0x00, damaged);
  return seeds;
}

// Database seeds: two switch bytes, then the files "version", "deps",
// "provides", "conflicts", "bundle", "files", "disabled", "enabled" and
// the schedule, separated by 0x1E (see db_fuzz.cc).
std::vector<std::string> dbSeeds() {
  struct Case {
    uint8_t present;  // bit i: the i-th file exists
    uint8_t more;     // bit 0: the schedule exists; bit 1: image record
    std::vector<std::string> files;
  };
  const std::string version =
      std::to_string(makeVersion(3, 20, 'f', 1)) + " 1700000000\n";
  const Case cases[] = {
      // A whole entry, enabled by the user, with a scheduled enable.
      {0xAF,
       1,
       {version, "libc 0 0\nsystem 51642368 0\n", "shell 1 2 -1\n", "old 0 5\n",
        "", "bin/tool\n/etc/tool.conf\n", "", "user\n", "enable\n"}},
      // A bundle's own entry (no "files"), disabled by the installer.
      {0x43, 0, {version, "", "", "", "", "", "auto\n"}},
      // A member that lost its bundle.
      {0x33, 0, {version, "", "", "", "bndl\n", "lib/x\n"}},
      // Damaged: one number in "version", an entry cut short in "deps".
      {0x23, 1, {"12\n", "a 1\n", "", "", "", "x\n", "", "", "disable\n"}},
      // An image record whose file list has odd lines.
      {0x60,
       3,
       {"", "", "", "", "", "x\n//y\n/\n\n", "user\n", "", "uninstall"}},
      // A placeholder, which has no schedule.
      {0x21,
       1,
       {"4294967295 4294967295\n", "", "", "", "", "a\n", "", "", "enable\n"}},
  };
  std::vector<std::string> seeds;
  for (const Case& c : cases) {
    std::string seed;
    seed += static_cast<char>(c.present);
    seed += static_cast<char>(c.more);
    for (size_t i = 0; i < c.files.size(); ++i) {
      if (i > 0) seed += '\x1e';
      seed += c.files[i];
    }
    seeds.push_back(seed);
  }
  // Entries with a package image (after the ninth separator): a package,
  // and a bundle, in the entry and among the kept images.
  BundleRecipe bundle;
  bundle.name = "pkg";
  bundle.version = makeVersion(1, 0, 'c', 2);
  bundle.imageData = "bundle image";
  bundle.members.push_back(smallPackage("m1"));
  bundle.members.push_back(smallPackage("m2"));
  const struct {
    uint8_t more;
    std::string image;
  } images[] = {{0x04, buildPackage(fullPackage())},
                {0x08, buildPackage(smallPackage("pkg"))},
                {0x0C, buildBundle(bundle)}};
  for (const auto& image : images) {
    std::string seed;
    seed += static_cast<char>(0x23);
    seed += static_cast<char>(image.more);
    seed += version + "\x1e\x1e\x1e\x1e\x1e" + "bin/tool\n";
    seed += std::string(4, '\x1e') + image.image;
    seeds.push_back(seed);
  }
  return seeds;
}

std::vector<std::string> cmdlineSeeds() {
  const std::string nul(1, '\0');
  return {"-q" + nul + "-r" + nul + "/tmp" + nul + "-down" + nul + "--safe",
          "--show" + nul + "--cleanup",
          "--cleanup" + nul + "--show",
          "-" + nul + "-q",
          "--commit",
          "-r",
          "--cancel" + nul + "x",
          "-b" + nul + "--force" + nul + "--noupgrade" + nul + "-i" + nul + "-",
          "unknown"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds TARGET DIRECTORY\n");
    return 2;
  }
  const std::string target = argv[1];
  std::vector<std::string> seeds;
  if (target == "reader_fuzz" || target == "qpk_listing_fuzz") {
    seeds = readerSeeds();
  } else if (target == "inflate_fuzz") {
    seeds = inflateSeeds();
  } else if (target == "manifest_fuzz") {
    seeds = manifestSeeds();
  } else if (target == "signature_fuzz") {
    seeds = signatureSeeds();
  } else if (target == "install_fuzz") {
    seeds = installSeeds();
  } else if (target == "db_fuzz") {
    seeds = dbSeeds();
  } else if (target == "cmdline_fuzz") {
    seeds = cmdlineSeeds();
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
