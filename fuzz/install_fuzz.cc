// Installs arbitrary bytes as a package stream, the way stream mode and the
// directory install do: installStream over a scratch router whose
// installed set is loaded anew for every input, into a change set that is
// then cancelled. What must hold for any input:
//  - the result is one of the four installStream results;
//  - every staged path lies inside the scratch root, with no ".." in it,
//    whatever names the package file holds;
//  - every staged file's temporary file exists until the cancel;
//  - the copy sink got the bytes read, in order, each once;
//  - after an install that succeeded, every file that a newly installed
//    record lists is staged to be written, and every file staged under
//    the flash belongs to an installed record;
//  - after the cancel the scratch tree is exactly as it was: nothing
//    installed, removed or left behind (a stray temporary file is a leak).
//
// The first input byte sets the router: bits 0-1 the processor (none, or a
// board of hardware variant 1, 2 or 3), bit 2 the environment variable
// "bootimage", bit 3 downgrades accepted, bit 4 architecture "powerpc"
// rather than "i386", bit 5 user states for "full" (disabled) and "bm1"
// (enabled), bit 6 a copy sink, bit 7 the device's minimum system version
// (3.20) answered rather than failing. The rest is the package stream.
//
// The scratch router is made once per process by installing, with the
// installer's own code, what the seeds of fuzz_seeds expect to find:
// "system" 3.20, "libc" 1.0 (its image also kept in "/rw/pckg/.images/"),
// "full" 3.19 for powerpc with files, "stale" 1.0 with a scheduled
// uninstall, the bundle "bundle" 0.9 (members "bm1", "bm2") with its
// image in its database directory, and "dormant" 1.0, disabled by the user
// and scheduled to be enabled.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/installed_set.h"
#include "frontend/installer.h"
#include "frontend/stream_install.h"
#include "fuzz/fuzz_support.h"
#include "model/package.h"
#include "model/version.h"
#include "model/names.h"
#include "store/change_set.h"
#include "store/layout.h"
#include "tools/package_builder.h"

namespace {

struct Scratch {
  std::string root;
  Layout layout;
  std::map<std::string, std::string> baseline;
};

PackageRecipe installedPackage(const std::string& name, Version version,
                             const std::vector<FileEntry>& files) {
  PackageRecipe recipe;
  recipe.name = name;
  recipe.version = version;
  recipe.buildTime = 1600000000;
  recipe.architecture = "powerpc";
  recipe.filesPayload = compressFiles(files);
  return recipe;
}

// Installs bytes into the scratch router and commits; aborts when the
// installer's own packages do not go in, since every later input would
// then meet a router other than the one its seed was made for.
void installForSetUp(const Layout& layout, const std::string& bytes,
                     const char* what, const UserStateMap& userStates = {}) {
  FuzzPlatform platform;
  platform.hasMinVersion = true;
  std::ostringstream console;
  Installer installer(console, platform, layout);
  loadInstalled(installer, false, "powerpc");
  ChangeSet changes(layout, platform, console);
  std::istringstream source(bytes);
  if (installStream(installer, changes, source, kAcceptUpgrade, userStates,
                    nullptr, nullptr, nullptr) != kStreamInstalled) {
    changes.cancel();
    harnessFailure(std::string("set-up install of ") + what + ": " +
                   console.str());
  }
  changes.commit(false);
}

Scratch makeScratch() {
  Scratch s;
  s.root = scratchRoot("install_fuzz");
  s.layout = Layout::rootedAt(s.root);
  for (const char* dir :
       {"/flash", "/flash/boot", "/flash/var", "/flash/var/pdb", "/flash/rw",
        "/flash/rw/pckg", "/ram", "/ram/pdb", "/ram/pdb/stale", "/rw",
        "/rw/pckg", "/rw/pckg/.images"}) {
    makeDirectory(s.root + dir);
  }
  const Layout& layout = s.layout;

  installForSetUp(
      layout,
      buildPackage(installedPackage("system", makeVersion(3, 20, 'f', 0),
                                    {{"lib/system.so", "system"}})),
      "system");
  const std::string libc = buildPackage(installedPackage(
      "libc", makeVersion(1, 0, 'f', 0), {{"lib/libc.so", "libc"}}));
  installForSetUp(layout, libc, "libc");
  writeWholeFile(layout.keptImages + "libc", libc);

  PackageRecipe full =
      installedPackage("full", makeVersion(3, 19, 'f', 1),
                       {{"bin/tool", "old tool", kModeRegularFile | 0755},
                        {"etc/tool.conf", "level=1\n"}});
  full.depends = std::vector<DependencyEntry>{{"libc", 0, 0, 0}};
  full.provides = std::vector<DependencyEntry>{{"shell", 0, 0, 0}};
  installForSetUp(layout, buildPackage(full), "full");

  installForSetUp(
      layout,
      buildPackage(installedPackage("stale", makeVersion(1, 0, 'f', 0),
                                    {{"var/stale", "stale"}})),
      "stale");

  BundleRecipe bundle;
  bundle.name = "bundle";
  bundle.version = makeVersion(0, 9, 'f', 0);
  bundle.buildTime = 1600000000;
  bundle.architecture = "powerpc";
  bundle.imageData = "bundle image";
  bundle.members.push_back(
      installedPackage("bm1", makeVersion(0, 9, 'f', 0), {{"bin/bm1", "bm1"}}));
  bundle.members.push_back(
      installedPackage("bm2", makeVersion(0, 9, 'f', 0), {{"bin/bm2", "bm2"}}));
  const std::string bundleBytes = buildBundle(bundle);
  installForSetUp(layout, bundleBytes, "bundle");
  // Where stream mode would move it: a bundle that keeps its image gets
  // no meta files, so nothing else made the directory.
  makeDirectory(layout.database + "bundle");
  writeWholeFile(layout.database + "bundle/image", bundleBytes);

  // Disabled by the user; scheduled below to be enabled again.
  installForSetUp(
      layout,
      buildPackage(installedPackage("dormant", makeVersion(1, 0, 'f', 0),
                                    {{"bin/dormant", "dormant"}})),
      "dormant", {{"dormant", true}});

  // Schedules last: every set-up install would have carried them out.
  writeWholeFile(layout.schedules + "stale/schedule", "uninstall\n");
  makeDirectory(layout.schedules + "dormant");
  writeWholeFile(layout.schedules + "dormant/schedule", "enable\n");

  FuzzPlatform platform;
  std::ostream null(nullptr);
  Installer check(null, platform, layout);
  loadInstalled(check, true, "powerpc");
  for (const char* name :
       {"system", "libc", "full", "stale", "bundle", "bm1", "bm2", "dormant"}) {
    if (findInstalled(check.installed, name) == nullptr) {
      harnessFailure(std::string("set-up lost ") + name);
    }
  }
  if (!findInstalled(check.installed, "dormant")->disabled) {
    harnessFailure("set-up left dormant enabled");
  }
  s.baseline = listTree(s.root);
  return s;
}

const Scratch& scratch() {
  static const Scratch made = makeScratch();
  return made;
}

[[noreturn]] void fail(const std::string& what) {
  harnessFailure("install_fuzz finding: " + what);
}

bool hasDotDotComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool isInside(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 &&
         path.compare(0, root.size() + 1, root + "/") == 0 &&
         !hasDotDotComponent(path);
}

// After an install that succeeded, the database and flash must agree:
// every file a record installed in this call lists is staged to be
// written (not removed, not forgotten), and every file staged under the
// flash outside the database belongs to some installed record, so that an
// uninstall can find it again.
void checkInstalledFiles(const Installer& installer, const ChangeSet& changes,
                         const std::set<const Package*>& loaded,
                         const Scratch& s) {
  std::set<std::string> owned;
  for (const auto& record : installer.installed) {
    owned.insert(record->files.begin(), record->files.end());
    if (loaded.count(record.get()) != 0) continue;
    for (const std::string& path : record->files) {
      const ChangeSet::Entry* entry = changes.find(path);
      if (entry == nullptr || entry->kind != ChangeKind::StagedFile) {
        fail("file of the installed " + record->name + " not staged: " + path);
      }
    }
  }
  const std::string flash = s.layout.flash + "/";
  for (const auto& [path, entry] : changes.entries()) {
    if (entry.kind != ChangeKind::StagedFile ||
        path.compare(0, flash.size(), flash) != 0 ||
        path.compare(0, s.layout.database.size(), s.layout.database) == 0 ||
        path == s.layout.upgradedMarker) {
      continue;
    }
    if (owned.count(path) == 0)
      fail("staged file that no record owns: " + path);
  }
}

void configure(uint8_t config, FuzzPlatform* platform) {
  switch (config & 3) {
    case 1:
      platform->hasProcessorVersion = true;
      platform->processorVersionValue = 0x00830000;  // variant 1
      break;
    case 2:
      platform->hasProcessorVersion = true;
      platform->processorVersionValue = 0x80211000;  // asks the driver
      platform->hasVariantWord = true;
      platform->variantWord = 0x10;  // variant 2
      break;
    case 3:
      platform->hasProcessorVersion = true;
      platform->processorVersionValue = 0x13020000;  // variant 3
      break;
    default:
      break;
  }
  platform->bootImage = (config & 4) != 0;
  platform->hasMinVersion = (config & 0x80) != 0;
  platform->minVersion = makeVersion(3, 20, 'f', 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& s = scratch();
  if (size == 0) return 0;
  const uint8_t config = data[0];
  FuzzPlatform platform;
  configure(config, &platform);
  const InstallFlags flags =
      kAcceptUpgrade | ((config & 8) != 0 ? kAcceptDowngrade : 0);
  UserStateMap userStates;
  if (config & 0x20) {
    userStates["full"] = true;
    userStates["bm1"] = false;
  }

  std::ostream null(nullptr);
  Installer installer(null, platform, s.layout);
  loadInstalled(installer, false, (config & 0x10) != 0 ? "powerpc" : "i386");
  std::set<const Package*> loaded;
  for (const auto& record : installer.installed) loaded.insert(record.get());
  ChangeSet changes(s.layout, platform, null);
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::istringstream source(bytes);
  std::ostringstream copy;
  std::string databaseDir;
  bool bootFlag = false;
  const int result = installStream(
      installer, changes, source, flags, userStates,
      (config & 0x40) != 0 ? copy.rdbuf() : nullptr, &databaseDir, &bootFlag);

  // For looking at what the seeds do: FUZZ_VERBOSE=1 install_fuzz -runs=0.
  static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
  if (verbose) {
    std::fprintf(stderr, "router 0x%02x: result %d, %zu staged\n", config,
                 result, changes.size());
    for (const std::string& message : installer.messageLog) {
      std::fprintf(stderr, "  %s\n", message.c_str());
    }
    for (const auto& [path, entry] : changes.entries()) {
      std::fprintf(stderr, "  staged %d %s\n", static_cast<int>(entry.kind),
                   path.c_str() + s.root.size());
    }
  }
  if (result != kStreamInstalled && result != kStreamFailed &&
      result != kStreamBundleRefused && result != kStreamBundleEmpty) {
    fail("result " + std::to_string(result));
  }
  const std::string copied = copy.str();
  if (bytes.compare(0, copied.size(), copied) != 0) {
    fail("the copy is not the bytes read");
  }
  if (!databaseDir.empty()) {
    const std::string& database = s.layout.database;
    if (databaseDir.size() < database.size() + 2 ||
        databaseDir.compare(0, database.size(), database) != 0 ||
        databaseDir.back() != '/' ||
        !isSafePackageName(databaseDir.substr(
            database.size(), databaseDir.size() - database.size() - 1))) {
      fail("database directory " + databaseDir);
    }
  }
  for (const auto& [path, entry] : changes.entries()) {
    if (!isInside(path, s.root)) fail("staged outside the root: " + path);
    if (entry.kind == ChangeKind::StagedFile) {
      if (!isInside(entry.source, s.root)) {
        fail("temporary file outside the root: " + entry.source);
      }
      if (::access(entry.source.c_str(), F_OK) != 0) {
        fail("staged file without its temporary file: " + path);
      }
    }
  }

  if (result == kStreamInstalled)
    checkInstalledFiles(installer, changes, loaded, s);

  changes.cancel();
  std::string difference = listingDifference(s.baseline, listTree(s.root));
  if (!difference.empty()) fail("after cancel: " + difference);
  return 0;
}
