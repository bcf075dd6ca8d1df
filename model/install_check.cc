#include "model/install_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/console.h"
#include "model/names.h"
#include "model/version.h"
#include "platform/platform.h"

namespace {

// Releases older than 3.20rc2 cannot run on flash with 256 KiB erase blocks.
constexpr Version kLargeEraseBlockMinVersion = 0x03146302;
constexpr uint32_t kLargeEraseBlockSize = 0x40000;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool endsWith(const std::string& text, const char* suffix) {
  std::string tail(suffix);
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isSystemPackage(const std::string& name) {
  return name == "system" || name.compare(0, 8, "quandrel") == 0;
}

bool related(const PackageInfo& a, const PackageInfo& b) {
  return coversName(a, b.name) || coversName(b, a.name);
}

// True when another candidate makes a superfluous; warns about the drop
// when asked to.
bool isSuperseded(Console& console, const std::vector<PackageInfo*>& list,
                  size_t index, bool preferOlder, bool verbose) {
  const PackageInfo& a = *list[index];
  for (size_t other = 0; other < list.size(); ++other) {
    if (other == index) continue;
    const PackageInfo& b = *list[other];
    if (!related(a, b)) continue;
    int order = preferOlder ? comparePackagesInverted(b, a)
                            : comparePackages(b, a);
    if (order > 0) {
      if (verbose) {
        console.warning(preferOlder
                              ? "omitting package %s: older package is "
                                "already provided"
                              : "omitting package %s: newer package is "
                                "already provided",
                          displayText(a).c_str());
      }
      return true;
    }
    if (order < 0) continue;
    if (a.isBundle != b.isBundle) {
      // An equally new bundle wins over a plain package, silently.
      if (b.isBundle) return true;
      continue;
    }
    // Two equal candidates of one kind: the first in list order stays, so
    // that exactly one of them is installed.
    if (other < index) return true;
  }
  return false;
}

// Whether the flash has the 256 KiB erase blocks that old releases cannot
// handle; a device that does not answer has not.
bool hasLargeEraseBlocks(Platform& platform) {
  uint32_t size = 0;
  return platform.mtdEraseSize(&size) && size == kLargeEraseBlockSize;
}

}  // namespace

namespace {

// A name that could leave the package database or break its text files
// makes the whole file a broken package, members included.
bool hasSafeNames(const PackageInfo& package) {
  if (!isSafePackageName(package.name)) return false;
  for (const auto& member : package.members) {
    if (!hasSafeNames(*member)) return false;
  }
  return true;
}

}  // namespace

void scanPackageDirectory(
    Console& console, const std::string& directory, PackageFileScanner scan,
    std::vector<std::unique_ptr<PackageFile>>* candidates) {
  DirHandle dir(opendir(directory.c_str()));
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (!endsWith(name, ".qpk") && !endsWith(name, ".kpk")) continue;
    auto file = std::make_unique<PackageFile>();
    file->path = directory + name;
    // Only regular files are read: the stream library answers a read error
    // (a directory, say) with an exception, which this program cannot
    // catch, and a fifo would block the run. Neither can be a package.
    struct stat status;
    bool regular = stat(file->path.c_str(), &status) == 0 &&
                   S_ISREG(status.st_mode);
    if (!regular || !scan(*file) || !hasSafeNames(*file)) {
      console.error("broken package %s", name.c_str());
      continue;
    }
    candidates->push_back(std::move(file));
  }
}

void selectCandidates(Console& console, std::vector<PackageInfo*>* list,
                      bool preferOlder, bool verbose) {
  std::vector<PackageInfo*> kept;
  for (size_t i = 0; i < list->size(); ++i) {
    if (!isSuperseded(console, *list, i, preferOlder, verbose)) {
      kept.push_back((*list)[i]);
    }
  }

  // Each package goes right after the last one already placed that it needs
  // or that conflicts with it, or to the front when there is none.
  std::vector<PackageInfo*> ordered;
  ordered.reserve(kept.size());
  for (PackageInfo* package : kept) {
    size_t position = 0;
    for (size_t k = ordered.size(); k > 0; --k) {
      const PackageInfo& placed = *ordered[k - 1];
      if (dependsOn(*package, placed) || conflictsWith(placed, *package)) {
        position = k;
        break;
      }
    }
    ordered.insert(ordered.begin() + position, package);
  }
  *list = std::move(ordered);
}

InstallVerdict checkCandidate(const SystemView& system,
                              const PackageInfo& candidate, bool inBundle,
                              CheckMode mode) {
  Console& console = system.console;
  InstallVerdict verdict = 0;
  // Once one message is out, later findings only add their bits: the first
  // reason is the one the user needs.
  bool reported = false;
  std::string candidateText = displayText(candidate);

  if (const Package* installed =
          findInstalled(system.installed, candidate.name)) {
    int order = comparePackages(candidate, *installed);
    if (order < 0) {
      verdict = kVerdictDowngrade;
      if (!mode.acceptsDowngrade()) {
        console.warning(
            "omitting package %s: newer package %s is already installed",
            candidateText.c_str(), displayText(*installed).c_str());
        reported = true;
      }
    } else if (order == 0) {
      bool installedInBundle = !installed->bundle.name.empty();
      if (installedInBundle == inBundle) {
        // The very same package: say so, but let it go in again over the
        // installed one. Refusing it would cancel a whole directory install
        // over a package that is merely being repaired.
        console.warning("omitting package %s: it is already installed",
                          candidateText.c_str());
        reported = true;
      } else {
        verdict = kVerdictSameVersion;
      }
    } else {
      verdict = kVerdictUpgrade;
    }
  }

  if (isSystemPackage(candidate.name)) {
    bool report = !reported && !mode.quietRefusals();
    if (!checkDevice(system, candidate, report)) {
      verdict |= kVerdictNotInstallable;
      if (report) reported = true;
    }
  }

  if (!candidate.architecture.empty() &&
      candidate.architecture != system.architecture) {
    if (!reported && !mode.quietRefusals()) {
      console.error("can not install %s: it is not made for %s, but for %s",
                    candidateText.c_str(), system.architecture.c_str(),
                    candidate.architecture.c_str());
      reported = true;
    }
    verdict |= kVerdictNotInstallable;
  }

  for (const DependencyEntry& dependency : candidate.depends) {
    if (!collectProviders(system.installed, dependency, false).empty()) {
      continue;
    }
    if (!reported && !mode.quietRefusals()) {
      console.error("can not install %s: %s is not installed, but is required",
                    candidateText.c_str(), displayText(dependency).c_str());
      reported = true;
    }
    verdict |= kVerdictNotInstallable;
    break;
  }

  if (const Package* rival =
          findConflicting(system.installed, candidate)) {
    verdict |= kVerdictConflict;
    if (!reported && !mode.acceptsConflict()) {
      console.error("can not install %s: it conflicts with %s",
                    candidateText.c_str(), displayText(*rival).c_str());
    }
  }
  return verdict;
}

bool checkDevice(const SystemView& system, const PackageInfo& candidate,
                 bool report) {
  uint32_t minimum = 0;
  if (!system.platform.flashMinVersion(&minimum)) minimum = 0;
  // A router with the "option" package may run releases below the minimum.
  if (candidate.version < minimum &&
      findInstalled(system.installed, "option") == nullptr) {
    if (report) {
      system.console.error("omitting package %s: min Quandrel version is %s",
                           displayText(candidate).c_str(),
                           formatVersion(minimum).c_str());
    }
    return false;
  }
  if (candidate.version < kLargeEraseBlockMinVersion &&
      hasLargeEraseBlocks(system.platform)) {
    if (report) {
      system.console.warning(
          "omitting package %s: it does not support current file system",
          displayText(candidate).c_str());
    }
    return false;
  }
  return true;
}
