// Reads arbitrary bytes as the database entry of one package: the files
// "version", "deps", "provides", "conflicts", "bundle", "files",
// "disabled", "enabled" and the package's schedule. Then:
//  - loadInstalled over the scratch root finds the same record that
//    readPackageMeta reads;
//  - writePackageMeta into a change set that is cancelled leaves the tree
//    exactly as it was (no temporary file left behind);
//  - written again and committed, the entry reads back as the record that
//    was written, and a second round changes nothing more (but for the
//    file list's leading slashes, one of which each round drops).
//
// With a package image in the entry (or among the kept images), the
// records loadInstalled makes from it must all have names that are safe
// as directory names: a name from a damaged image ("", "..") would make
// the database root, or a directory above it, the package's directory,
// which an uninstall then empties.
//
// Input: two bytes of switches, then the files' contents separated by the
// byte 0x1E, in the order above, then the image: everything after the
// ninth separator, 0x1E bytes included. Bit i of the first byte (i < 8)
// and bit 0 of the second say whether the i-th file exists at all (an
// absent file differs from an empty one). Bit 1 of the second byte makes
// the record one that a package image supplied: its version is set before
// the read, so only the file list and the state files are read. Bits 2
// and 3 put the image into the package directory ("image") and among the
// kept images.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "frontend/installed_set.h"
#include "frontend/installer.h"
#include "fuzz/fuzz_support.h"
#include "model/package.h"
#include "model/names.h"
#include "store/change_set.h"
#include "store/layout.h"
#include "store/package_db.h"

namespace {

constexpr char kSeparator = '\x1e';
constexpr const char* kMetaFiles[] = {"version",   "deps",   "provides",
                                      "conflicts", "bundle", "files",
                                      "disabled",  "enabled"};
constexpr size_t kMetaFileCount = sizeof kMetaFiles / sizeof kMetaFiles[0];
// The version an image-supplied record carries before the read.
constexpr Version kImageVersion = 0x03140000;
constexpr uint32_t kImageBuildTime = 1700000000;

struct Scratch {
  std::string root;
  Layout layout;
  std::string packageDir;   // ends in "/"
  std::string scheduleDir;  // ends in "/"
  std::string keptImage;
};

const Scratch& scratch() {
  static const Scratch made = [] {
    Scratch s;
    s.root = scratchRoot("db_fuzz");
    s.layout = Layout::rootedAt(s.root);
    for (const char* dir : {"/flash", "/flash/boot", "/flash/var",
                            "/flash/var/pdb", "/ram", "/ram/pdb", "/rw"}) {
      makeDirectory(s.root + dir);
    }
    makeDirectory(s.root + "/rw/pckg");
    makeDirectory(s.layout.keptImages);
    s.packageDir = s.layout.database + "pkg/";
    s.scheduleDir = s.layout.schedules + "pkg/";
    s.keptImage = s.layout.keptImages + "pkg";
    return s;
  }();
  return made;
}

[[noreturn]] void fail(const std::string& what) {
  harnessFailure("db_fuzz finding: " + what);
}

bool sameEntries(const std::vector<DependencyEntry>& a,
                 const std::vector<DependencyEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].minVersion != b[i].minVersion ||
        a[i].maxVersion != b[i].maxVersion ||
        a[i].precedence != b[i].precedence) {
      return false;
    }
  }
  return true;
}

// The first field in which the two records differ, or "" when none does.
// pendingAction is left to the caller.
std::string recordDifference(const Package& a, const Package& b) {
  if (a.version != b.version) return "version";
  if (a.buildTime != b.buildTime) return "buildTime";
  if (!sameEntries(a.depends, b.depends)) return "depends";
  if (!sameEntries(a.provides, b.provides)) return "provides";
  if (!sameEntries(a.conflicts, b.conflicts)) return "conflicts";
  if (a.bundle.name != b.bundle.name) return "bundle";
  if (a.files != b.files) return "files";
  if (a.isBundle != b.isBundle) return "isBundle";
  if (a.disabled != b.disabled) return "disabled";
  if (a.userForced != b.userForced) return "userForced";
  return "";
}

// What the file list reads back as once written: the stored form drops
// one leading "/" and skips what is left empty, the reader puts a "/"
// back in front of every line that lacks one.
std::set<std::string> fileListAfterRoundTrip(
    const std::set<std::string>& files) {
  std::set<std::string> expected;
  for (const std::string& path : files) {
    std::string stored = path.empty() || path[0] != '/' ? path : path.substr(1);
    if (stored.empty()) continue;
    expected.insert(stored[0] == '/' ? stored : "/" + stored);
  }
  return expected;
}

std::unique_ptr<Package> readRecord(Installer& installer, bool fromImage) {
  auto record = std::make_unique<Package>();
  record->name = "pkg";
  if (fromImage) {
    record->version = kImageVersion;
    record->buildTime = kImageBuildTime;
  }
  PackageDb(installer.system(), installer.layout()).readPackageMeta(*record);
  return record;
}

// Only the database file names (and no temporary files) may be in the
// package directory after a commit.
void checkPackageDirectory(const Scratch& s) {
  for (const auto& [path, what] : listTree(s.packageDir)) {
    bool known = false;
    for (const char* name : kMetaFiles)
      known = known || path == "/" + std::string(name);
    if (!known) fail("stray file in the package directory: " + path);
  }
}

void checkStagedInside(const ChangeSet& changes, const Scratch& s) {
  for (const auto& [path, entry] : changes.entries()) {
    if (path.compare(0, s.packageDir.size(), s.packageDir) != 0) {
      fail("staged outside the package directory: " + path);
    }
    if (entry.kind == ChangeKind::StagedFile &&
        ::access(entry.source.c_str(), F_OK) != 0) {
      fail("staged file without its temporary file: " + path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Scratch& s = scratch();
  const unsigned present = data[0] | ((data[1] & 1u) << 8);
  const bool fromImage = (data[1] & 2u) != 0;
  const bool imageInEntry = (data[1] & 4u) != 0;
  const bool imageKept = (data[1] & 8u) != 0;
  // The meta files, the schedule, and the image, which may hold any byte.
  constexpr size_t kImagePiece = kMetaFileCount + 1;
  std::vector<std::string> pieces(1);
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == static_cast<uint8_t>(kSeparator) &&
        pieces.size() <= kImagePiece) {
      pieces.emplace_back();
    } else {
      pieces.back() += static_cast<char>(data[i]);
    }
  }
  pieces.resize(kImagePiece + 1);

  removeTree(s.packageDir);
  removeTree(s.scheduleDir);
  ::unlink(s.keptImage.c_str());
  makeDirectory(s.packageDir);
  makeDirectory(s.scheduleDir);
  for (size_t i = 0; i < kMetaFileCount; ++i) {
    if (present & (1u << i))
      writeWholeFile(s.packageDir + kMetaFiles[i], pieces[i]);
  }

  FuzzPlatform platform;
  std::ostream null(nullptr);
  Installer installer(null, platform, s.layout);
  if (imageInEntry || imageKept) {
    if (imageInEntry)
      writeWholeFile(s.packageDir + "image", pieces[kImagePiece]);
    if (imageKept) writeWholeFile(s.keptImage, pieces[kImagePiece]);
    Installer loader(null, platform, s.layout);
    loadInstalled(loader, false, "i386");
    if (loader.installed.empty()) fail("loadInstalled lost the entry");
    for (const auto& record : loader.installed) {
      if (!isSafePackageName(record->name)) {
        fail("loadInstalled made a record named \"" + record->name + "\"");
      }
    }
    // The rest checks the entry without an image.
    ::unlink((s.packageDir + "image").c_str());
  }

  // Read once without the schedule, which alone can also ask for an
  // uninstall: a pending uninstall then means unusable stored data.
  const bool storedDataUsable =
      readRecord(installer, fromImage)->pendingAction == PendingAction::None;
  const bool withSchedule = (present & (1u << kMetaFileCount)) != 0;
  if (withSchedule)
    writeWholeFile(s.scheduleDir + "schedule", pieces[kMetaFileCount]);
  std::unique_ptr<Package> first = readRecord(installer, fromImage);

  if (!fromImage && !imageKept) {
    Installer loader(null, platform, s.layout);
    loadInstalled(loader, false, "i386");
    if (loader.installed.size() != 1) fail("loadInstalled record count");
    const Package& loaded = *loader.installed[0];
    if (loaded.name != "pkg") fail("loadInstalled name");
    std::string difference = recordDifference(loaded, *first);
    if (!difference.empty()) fail("loadInstalled differs in " + difference);
    if (loaded.pendingAction != first->pendingAction) {
      fail("loadInstalled differs in pendingAction");
    }
  }

  // A cancelled write leaves nothing behind.
  const auto before = listTree(s.root);
  {
    ChangeSet changes(s.layout, platform, null);
    if (!PackageDb(installer.system(), installer.layout()).writePackageMeta(*first, changes)) {
      fail("writePackageMeta failed on a scratch tree with room");
    }
    checkStagedInside(changes, s);
    changes.cancel();
    if (!changes.empty()) fail("cancel left entries");
    std::string difference = listingDifference(before, listTree(s.root));
    if (!difference.empty())
      fail("cancelled write left a change: " + difference);
  }

  // Written and committed, the entry reads back as what was written.
  std::unique_ptr<Package> second;
  {
    ChangeSet changes(s.layout, platform, null);
    PackageDb(installer.system(), installer.layout()).writePackageMeta(*first, changes);
    changes.commit(false);
    checkPackageDirectory(s);
    second = readRecord(installer, false);
  }
  if (second->version != first->version ||
      second->buildTime != first->buildTime) {
    fail("version did not read back");
  }
  if (!fromImage && !sameEntries(second->depends, first->depends)) {
    fail("depends did not read back");
  }
  if (!fromImage && !sameEntries(second->provides, first->provides)) {
    fail("provides did not read back");
  }
  if (!fromImage && !sameEntries(second->conflicts, first->conflicts)) {
    fail("conflicts did not read back");
  }
  if (second->bundle.name != first->bundle.name)
    fail("bundle did not read back");
  if (second->files != fileListAfterRoundTrip(first->files)) {
    fail("files did not read back");
  }
  if (second->isBundle != first->isBundle) fail("isBundle did not read back");
  if (second->disabled != first->disabled ||
      second->userForced != first->userForced) {
    fail("state did not read back");
  }
  if (!fromImage && storedDataUsable &&
      second->pendingAction != first->pendingAction) {
    fail("pendingAction did not read back");
  }

  // The stored form is a fixed point: a second round changes nothing.
  {
    ChangeSet changes(s.layout, platform, null);
    PackageDb(installer.system(), installer.layout()).writePackageMeta(*second, changes);
    changes.commit(false);
    checkPackageDirectory(s);
  }
  std::unique_ptr<Package> third = readRecord(installer, false);
  // Each round drops one of several leading slashes ("///y" reads back as
  // "//y", then "/y"): harmless, as the paths name the same file, so the
  // file list is held to the round-trip rule instead.
  if (third->files != fileListAfterRoundTrip(second->files)) {
    fail("second round: files did not read back");
  }
  third->files = second->files;
  std::string difference = recordDifference(*third, *second);
  if (!difference.empty()) fail("second round changed " + difference);
  if (second->pendingAction == PendingAction::None &&
      third->pendingAction != PendingAction::None) {
    fail("second round made the entry unusable");
  }
  return 0;
}
