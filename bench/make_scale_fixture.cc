// Makes the inputs of the scale benchmarks (bench/scale_bench.sh) and
// checks what the installer made of them.
//
//   make_scale_fixture world DIR N [DEPTH]
//       N signed package files for an installed set: a dependency tree,
//       features offered by several providers, conflicts with absent
//       packages and conflicting pairs among the leaves. With DEPTH, only
//       the packages at that depth of the tree: a directory install orders
//       a package only after those it needs that are already placed, so
//       a deep tree goes in one level per run.
//   make_scale_fixture candidates DIR N M
//       M package files to install over that set: upgrades of every fifth
//       package and new packages that need installed ones and features,
//       offer features, and conflict with installed leaves. Also writes the
//       schedule of an uninstall and a disable into DIR/../../../ram/pdb
//       (DIR being ROOT/flash/rw/pckg/).
//   make_scale_fixture check ROOT N M
//       Loads the installed set of ROOT the way the installer does and
//       compares every package's version and state with what the two
//       steps above must give; prints one line per difference.
//   make_scale_fixture stream BYTES FILES
//       Writes to standard output one signed package of FILES regular files
//       holding BYTES of data in all, made while it is written: the files
//       part is zlib's stored form, whose length is known in advance, and
//       the signature is computed on the way. Memory stays small whatever
//       the size, and nothing of the package touches the disk.
//
// Every package is signed with the development key.

#include <errno.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "frontend/installed_set.h"
#include "frontend/installer.h"
#include "model/package.h"
#include "model/version.h"
#include "pkgfile/package_format.h"
#include "pkgfile/signature.h"
#include "platform/platform.h"
#include "store/layout.h"
#include "tools/package_builder.h"
#include "tools/signer.h"

namespace {

const Version kV1 = makeVersion(1, 0, 'f', 0);
const Version kV2 = makeVersion(2, 0, 'f', 0);

std::string numbered(const char* prefix, long i) {
  char text[32];
  snprintf(text, sizeof text, "%s%04ld", prefix, i);
  return text;
}
std::string pkg(long i) { return numbered("pkg", i); }
std::string fresh(long j) { return numbered("new", j); }
std::string feature(long k) { return numbered("feat", k); }

DependencyEntry entry(const std::string& name, Version min = 0) {
  DependencyEntry e;
  e.name = name;
  e.minVersion = min;
  return e;
}

// The rules both the generator and the check follow. Package i of the set
// needs its parent (i - 1) / 2, so packages from n / 2 on are leaves.
struct World {
  long n;  // packages in the installed set
  long m;  // candidates

  long upgrades() const { return (n + 4) / 5; }
  long news() const { return m > upgrades() ? m - upgrades() : 0; }
  bool isUpgraded(long i) const { return i % 5 == 0; }
  long providers() const { return n / 2 < 40 ? n / 2 : 40; }
  // Leaders of conflicting pairs: leader i conflicts with leaf i + 1.
  bool isPairLeader(long i) const {
    return i % 25 == 0 && i >= n * 6 / 10 && i + 1 < n;
  }
  // The installed leaf that new package j conflicts with, or -1.
  long conflictTarget(long j) const {
    return j % 10 == 9 ? n * 7 / 10 + j : -1;
  }
  long scheduledUninstall() const { return n - 9; }
  long scheduledDisable() const { return n - 7; }
};

// Package i of the set, at a version.
PackageRecipe setPackage(const World& world, long i, Version version) {
  PackageRecipe recipe;
  recipe.name = pkg(i);
  recipe.version = version;
  recipe.buildTime = 1700000000;
  std::vector<DependencyEntry> depends;
  if (i > 0) depends.push_back(entry(pkg((i - 1) / 2), kV1));
  if (i % 3 == 0 && i >= world.providers()) {
    depends.push_back(entry(feature(i % 20)));
  }
  if (!depends.empty()) recipe.depends = depends;
  if (i < world.providers()) {
    recipe.provides = std::vector<DependencyEntry>{entry(feature(i % 20))};
  }
  std::vector<DependencyEntry> conflicts;
  if (i % 25 == 24) conflicts.push_back(entry(numbered("ghost", i)));
  if (world.isPairLeader(i)) conflicts.push_back(entry(pkg(i + 1)));
  if (!conflicts.empty()) recipe.conflicts = conflicts;
  std::string data = recipe.name + " " + formatVersion(version) + "\n";
  recipe.filesPayload =
      compressFiles({{"opt/" + recipe.name + "/bin", data, 0x81ED},
                     {"opt/" + recipe.name + "/conf", data},
                     {"opt/" + recipe.name + "/doc", std::string(512, 'd')}});
  return recipe;
}

PackageRecipe newPackage(const World& world, long j) {
  PackageRecipe recipe;
  recipe.name = fresh(j);
  recipe.version = kV1;
  recipe.buildTime = 1700000000;
  // Only inner packages of the tree are needed: the leaves include the
  // packages that end up disabled, which would keep a new one out.
  // Every second one needs a feature too, which some of the new packages
  // offer beside the installed providers.
  std::vector<DependencyEntry> depends{
      entry(pkg((j * 7) % (world.n / 2)), kV1)};
  if (j % 2 == 1) depends.push_back(entry(feature(j % 20)));
  recipe.depends = depends;
  if (j % 10 == 0) {
    recipe.provides = std::vector<DependencyEntry>{entry(feature(j % 20))};
  }
  std::vector<DependencyEntry> conflicts;
  if (j % 10 == 5) conflicts.push_back(entry(numbered("ghost", 10000 + j)));
  if (world.conflictTarget(j) >= 0) {
    conflicts.push_back(entry(pkg(world.conflictTarget(j))));
  }
  if (!conflicts.empty()) recipe.conflicts = conflicts;
  recipe.filesPayload =
      compressFiles({{"opt/" + recipe.name + "/bin", "new\n"}});
  return recipe;
}

bool writePackage(const std::string& dir, const PackageRecipe& recipe) {
  std::string error;
  if (!writeBytesToFile(dir + "/" + recipe.name + ".qpk", buildPackage(recipe),
                        &error)) {
    fprintf(stderr, "make_scale_fixture: %s\n", error.c_str());
    return false;
  }
  return true;
}

bool writeText(const std::string& path, const std::string& text) {
  std::string error;
  if (!writeBytesToFile(path, text, &error)) {
    fprintf(stderr, "make_scale_fixture: %s\n", error.c_str());
    return false;
  }
  return true;
}

long number(const char* text) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) {
    fprintf(stderr, "make_scale_fixture: not a count: %s\n", text);
    exit(2);
  }
  return value;
}

// Package i sits at depth floor(log2(i + 1)) of the tree.
long depthOf(long i) {
  long depth = 0;
  while ((i + 1) >> (depth + 1)) ++depth;
  return depth;
}

// One level of the tree, or all of it when depth is negative.
int makeWorld(const std::string& dir, const World& world, long depth) {
  for (long i = 0; i < world.n; ++i) {
    if (depth >= 0 && depthOf(i) != depth) continue;
    if (!writePackage(dir, setPackage(world, i, kV1))) return 1;
  }
  return 0;
}

int makeCandidates(const std::string& dir, const World& world) {
  for (long i = 0; i < world.n; ++i) {
    if (world.isUpgraded(i) && !writePackage(dir, setPackage(world, i, kV2))) {
      return 1;
    }
  }
  for (long j = 0; j < world.news(); ++j) {
    if (!writePackage(dir, newPackage(world, j))) return 1;
  }
  const std::string schedules = dir + "/../../../ram/pdb/";
  const std::string drop = pkg(world.scheduledUninstall());
  const std::string mute = pkg(world.scheduledDisable());
  std::string command = "mkdir -p " + schedules + drop + " " + schedules + mute;
  if (system(command.c_str()) != 0) return 1;
  if (!writeText(schedules + drop + "/schedule", "uninstall\n")) return 1;
  if (!writeText(schedules + mute + "/schedule", "disable\n")) return 1;
  return 0;
}

// Reads the installed set as the installer does at its start.
int check(const std::string& root, const World& world) {
  const Layout layout = Layout::rootedAt(root);
  bench::NoDevices platform;
  std::ostringstream console;
  Installer installer(console, platform, layout);
  loadInstalled(installer, true, "i386");

  struct Expected {
    std::string name;
    Version version;
    bool disabled;
  };
  std::vector<Expected> expected;
  for (long i = 0; i < world.n; ++i) {
    if (i == world.scheduledUninstall()) continue;
    bool disabled =
        i == world.scheduledDisable() || (i > 0 && world.isPairLeader(i - 1));
    for (long j = 0; j < world.news(); ++j) {
      if (world.conflictTarget(j) == i) disabled = true;
    }
    expected.push_back({pkg(i), world.isUpgraded(i) ? kV2 : kV1, disabled});
  }
  for (long j = 0; j < world.news(); ++j) {
    expected.push_back({fresh(j), kV1, false});
  }

  int problems = 0;
  for (const Expected& want : expected) {
    const Package* got = findInstalled(installer.installed, want.name);
    if (got == nullptr) {
      printf("missing: %s\n", want.name.c_str());
      ++problems;
    } else if (got->version != want.version || got->disabled != want.disabled) {
      printf("%s: version %s%s, expected %s%s\n", want.name.c_str(),
             formatVersion(got->version).c_str(),
             got->disabled ? " disabled" : "",
             formatVersion(want.version).c_str(),
             want.disabled ? " disabled" : "");
      ++problems;
    }
  }
  if (installer.installed.size() != expected.size()) {
    printf("installed: %zu packages, expected %zu\n",
           installer.installed.size(), expected.size());
    ++problems;
  }
  if (problems == 0) {
    printf("check: %zu packages as expected\n", expected.size());
  }
  return problems == 0 ? 0 : 1;
}

// ---- one large package, made while it is written ----

// Writes everything to standard output and the covered part into a SHA-1.
class PackageWriter {
 public:
  PackageWriter() : hash_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(hash_, EVP_sha1(), nullptr);
  }
  ~PackageWriter() { EVP_MD_CTX_free(hash_); }
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  bool emit(const void* data, size_t size, bool covered) {
    if (covered) EVP_DigestUpdate(hash_, data, size);
    return fwrite(data, 1, size, stdout) == size;
  }
  bool emit(const std::string& bytes, bool covered) {
    return emit(bytes.data(), bytes.size(), covered);
  }
  void digest(uint8_t out[kDigestSize]) {
    EVP_DigestFinal_ex(hash_, out, nullptr);
  }

 private:
  EVP_MD_CTX* hash_;
};

// zlib's stored form: a two-byte header, blocks of at most 65535 bytes
// each behind a five-byte block header, and the Adler-32 of the data.
constexpr size_t kStoredBlock = 65535;

uint64_t storedSize(uint64_t raw) {
  uint64_t blocks = raw == 0 ? 1 : (raw + kStoredBlock - 1) / kStoredBlock;
  return 2 + blocks * 5 + raw + 4;
}

class StoredDeflate {
 public:
  StoredDeflate(PackageWriter* out, uint64_t raw) : out_(out), left_(raw) {
    block_.reserve(kStoredBlock);
  }

  bool begin() {
    const uint8_t header[2] = {0x78, 0x01};
    return out_->emit(header, sizeof header, true) &&
           (left_ > 0 || flush(true));
  }

  bool add(const char* data, size_t size) {
    while (size > 0) {
      size_t take = kStoredBlock - block_.size();
      if (take > size) take = size;
      block_.insert(block_.end(), data, data + take);
      adler_ = adler32(adler_, reinterpret_cast<const Bytef*>(data),
                       static_cast<uInt>(take));
      data += take;
      size -= take;
      left_ -= take;
      if (block_.size() == kStoredBlock || left_ == 0) {
        if (!flush(left_ == 0)) return false;
      }
    }
    return true;
  }

  bool end() {
    const uint8_t trailer[4] = {
        static_cast<uint8_t>(adler_ >> 24), static_cast<uint8_t>(adler_ >> 16),
        static_cast<uint8_t>(adler_ >> 8), static_cast<uint8_t>(adler_)};
    return left_ == 0 && out_->emit(trailer, sizeof trailer, true);
  }

 private:
  bool flush(bool last) {
    const uint16_t length = static_cast<uint16_t>(block_.size());
    uint8_t header[5];
    header[0] = last ? 1 : 0;
    storeLe16(header + 1, length);
    storeLe16(header + 3, static_cast<uint16_t>(~length));
    bool ok = out_->emit(header, sizeof header, true) &&
              out_->emit(block_.data(), block_.size(), true);
    block_.clear();
    return ok;
  }

  PackageWriter* const out_;
  uint64_t left_;
  uLong adler_ = adler32(0, Z_NULL, 0);
  std::vector<char> block_;
};

std::string entryName(long file) {
  char name[64];
  snprintf(name, sizeof name, "data/d%03ld/f%06ld", file / 1000, file);
  return name;
}

int streamPackage(uint64_t bytes, long files) {
  if (files <= 0) {
    fprintf(stderr, "make_scale_fixture: at least one file\n");
    return 2;
  }
  // The data the files hold: a pseudo-random megabyte, read from a
  // different place for every file.
  std::vector<char> pattern(1 << 20);
  uint32_t state = 12345;
  for (char& c : pattern) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }

  uint64_t raw = 0;
  for (long f = 0; f < files; ++f) {
    uint64_t size = bytes / files + (f == files - 1 ? bytes % files : 0);
    raw += kFileEntryHeaderSize + entryName(f).size() + size;
  }
  const uint64_t filesLength = storedSize(raw);

  HeaderRecipe header;
  header.name = "scale";
  header.version = kV1;
  header.buildTime = 1700000000;
  const std::string headerPart =
      partBytes(PartType::Header, headerPayload(header));
  const uint64_t body = headerPart.size() + kPartHeaderSize + filesLength +
                        kPartHeaderSize + kSignatureSize;
  if (body > UINT32_MAX - kFileHeaderSize) {
    fprintf(stderr, "make_scale_fixture: %llu bytes do not fit a package\n",
            static_cast<unsigned long long>(bytes));
    return 2;
  }
  auto partHeader = [](PartType type, uint64_t length) {
    std::string bytes = partBytes(type, "");
    storeLe32(reinterpret_cast<uint8_t*>(&bytes[kPartLengthOffset]),
              static_cast<uint32_t>(length));
    return bytes;
  };

  PackageWriter out;
  bool ok =
      out.emit(fileHeaderBytes(kMagicA, static_cast<uint32_t>(body)), false) &&
      out.emit(headerPart, true) &&
      out.emit(partHeader(PartType::Files, filesLength), true);
  StoredDeflate files_part(&out, raw);
  ok = ok && files_part.begin();
  for (long f = 0; ok && f < files; ++f) {
    uint64_t size = bytes / files + (f == files - 1 ? bytes % files : 0);
    const std::string name = entryName(f);
    uint8_t entry[kFileEntryHeaderSize] = {};
    storeLe16(entry + kFileEntryModeOffset, kModeRegularFile | 0644);
    storeLe32(entry + kFileEntryDataSizeOffset, static_cast<uint32_t>(size));
    storeLe16(entry + kFileEntryNameSizeOffset,
              static_cast<uint16_t>(name.size()));
    ok = files_part.add(reinterpret_cast<const char*>(entry), sizeof entry) &&
         files_part.add(name.data(), name.size());
    size_t at = (static_cast<size_t>(f) * 7919) % pattern.size();
    while (ok && size > 0) {
      size_t take = pattern.size() - at;
      if (take > size) take = static_cast<size_t>(size);
      ok = files_part.add(pattern.data() + at, take);
      size -= take;
      at = 0;
    }
  }
  ok = ok && files_part.end() &&
       out.emit(partHeader(PartType::Signature, kSignatureSize), true);
  if (ok) {
    uint8_t digest[kDigestSize];
    out.digest(digest);
    uint8_t signature[kSignatureSize];
    signDigest(developmentKey(), digest, signature);
    ok = out.emit(signature, sizeof signature, false);
  }
  ok = ok && fflush(stdout) == 0;
  if (!ok) {
    fprintf(stderr, "make_scale_fixture: writing: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}

int usage() {
  fprintf(stderr,
          "usage: make_scale_fixture world DIR N\n"
          "       make_scale_fixture candidates DIR N M\n"
          "       make_scale_fixture check ROOT N M\n"
          "       make_scale_fixture stream BYTES FILES\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "world" && (argc == 4 || argc == 5)) {
    return makeWorld(argv[2], World{number(argv[3]), 0},
                     argc == 5 ? number(argv[4]) : -1);
  }
  if (command == "candidates" && argc == 5) {
    return makeCandidates(argv[2], World{number(argv[3]), number(argv[4])});
  }
  if (command == "check" && argc == 5) {
    return check(argv[2], World{number(argv[3]), number(argv[4])});
  }
  if (command == "stream" && argc == 4) {
    return streamPackage(static_cast<uint64_t>(number(argv[2])),
                         number(argv[3]));
  }
  return usage();
}
