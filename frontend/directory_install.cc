#include "frontend/directory_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frontend/actions.h"
#include "frontend/installer.h"
#include "frontend/stream_install.h"
#include "model/install_check.h"
#include "model/package.h"
#include "pkgfile/file_source.h"
#include "pkgfile/package_reader.h"
#include "store/change_set.h"
#include "store/layout.h"

namespace {

// Consumes the marker that lets the next directory install go back to
// older packages; true when it was there.
bool takeDowngradeMarker(const Layout& layout) {
  struct stat status;
  if (lstat(layout.downgradeMarker.c_str(), &status) != 0) return false;
  unlink(layout.downgradeMarker.c_str());
  return true;
}

// The state the user chose for each package, kept across its upgrade.
UserStateMap userStatesOf(const PackageList& installed) {
  UserStateMap states;
  for (const auto& package : installed) {
    if (package->userForced) states.emplace(package->name, package->disabled);
  }
  return states;
}

// Every name an enabled package answers to: its own and its provisions.
std::set<std::string> enabledNamesOf(const PackageList& installed) {
  std::set<std::string> names;
  for (const auto& package : installed) {
    if (package->disabled) continue;
    names.insert(package->name);
    for (const DependencyEntry& provision : package->provides) {
      names.insert(provision.name);
    }
  }
  return names;
}

// Enables again what answered to a name before the install and is now
// disabled, unless an enabled package conflicts with it.
void reenable(Installer& installer, ChangeSet& changes,
              const std::set<std::string>& names) {
  std::vector<Package*> enables;
  for (const std::string& name : names) {
    Package* provider = findProvider(installer.installed, name);
    if (provider == nullptr || !provider->disabled) continue;
    if (findConflicting(installer.installed, *provider) != nullptr) continue;
    // A package that answers to several of the names is enabled once.
    if (std::find(enables.begin(), enables.end(), provider) != enables.end()) {
      continue;
    }
    enables.push_back(provider);
  }
  executeEnables(installer, changes, enables, Verbosity::Normal);
}

}  // namespace

void installFromDirectories(Installer& installer, ChangeSet& changes,
                            InstallFlags flags) {
  const Layout& layout = installer.layout();
  if (takeDowngradeMarker(layout)) flags |= kAcceptDowngrade;

  std::vector<std::unique_ptr<PackageFile>> files;
  scanPackageDirectory(installer, layout.packageDir1, scanPackageFile, &files);
  if (files.empty()) {
    scanPackageDirectory(installer, layout.packageDir2, scanPackageFile,
                         &files);
  }
  std::vector<PackageInfo*> candidates;
  for (const auto& file : files) candidates.push_back(file.get());
  selectCandidates(installer, &candidates, (flags & kAcceptDowngrade) != 0,
                   true);

  const UserStateMap userStates = userStatesOf(installer.installed);
  const std::set<std::string> enabledBefore =
      enabledNamesOf(installer.installed);
  if (!candidates.empty()) installer.readPostlog();

  for (PackageInfo* info : candidates) {
    // Every candidate came from the scan above as a PackageFile.
    const PackageFile& candidate = static_cast<const PackageFile&>(*info);
    FileSource file(candidate.path);
    if (!file.isOpen()) continue;
    bool bootFlag = false;
    bool passedOver = false;
    int result = installStream(installer, changes, file, flags, userStates,
                               nullptr, nullptr, &bootFlag, &passedOver);
    if (result != kStreamInstalled) {
      // All or nothing: the check has said why this one stays out, and
      // the run says that nothing of it happened, so that no "installed"
      // line above stands uncorrected in the log.
      changes.cancel();
      installer.error("installation cancelled, nothing was changed");
      return;
    }
    if (!candidate.keepsImage || passedOver) continue;
    // No fixed-size buffer: the path is as long as it needs to be.
    std::string target = layout.database + candidate.name + "/image";
    if (bootFlag) {
      changes.movePath(candidate.path, layout.bootImage);
      changes.linkPath(layout.bootImage, target);
    } else {
      changes.movePath(candidate.path, target);
    }
  }

  reenable(installer, changes, enabledBefore);
  if (installer.installed.empty()) {
    installer.error("router installation failed!!!");
    changes.cancel();
  }
}
