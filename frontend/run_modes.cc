#include "frontend/run_modes.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "frontend/directory_install.h"
#include "frontend/installed_set.h"
#include "frontend/installer.h"
#include "frontend/listing.h"
#include "frontend/stream_install.h"
#include "model/planner.h"
#include "platform/platform.h"
#include "store/change_set.h"
#include "store/layout.h"

namespace {

// Packages that cleanup never removes.
bool isCleanupExempt(const Package& package) {
  return package.name == "kelp" || package.name == "disk-drivers" ||
         package.name == "system" || package.isBundle;
}

// The first final release that cleanup keeps packages for: a dependency on
// "system" of at least 3.22.
constexpr Version kCleanupSystemFloor = 0x031665FF;

bool needsCurrentSystem(const Package& package) {
  for (const DependencyEntry& dependency : package.depends) {
    if (dependency.name == "system" &&
        dependency.minVersion > kCleanupSystemFloor) {
      return true;
    }
  }
  return false;
}

}  // namespace

int commitMode(std::ostream& out, Platform& platform, const Layout& layout) {
  ChangeSet changes(layout, platform, out);
  changes.readManifest(layout.manifest);
  out << "finishing install... ";
  out.flush();
  changes.commit(true);
  out << "\b \n";
  out.flush();
  return 0;
}

int cancelMode(std::ostream& out, Platform& platform, const Layout& layout) {
  ChangeSet changes(layout, platform, out);
  changes.readManifest(layout.manifest);
  changes.cancel();
  unlink(layout.manifest.c_str());
  return 0;
}

int showMode(Installer& installer) {
  showPackages(installer);
  return 0;
}

int cleanupMode(Installer& installer) {
  ChangeSet changes(installer.layout(), installer.platform(), installer.out());
  applyPendingActions(installer, changes, 0);
  for (const auto& package : installer.installed) {
    if (isCleanupExempt(*package) || needsCurrentSystem(*package)) continue;
    package->pendingAction = PendingAction::Uninstall;
  }
  applyPendingActions(installer, changes, 1);
  changes.commit(false);
  return 0;
}

int streamMode(Installer& installer, std::istream& in, InstallFlags flags) {
  const Layout& layout = installer.layout();
  ChangeSet changes(layout, installer.platform(), installer.out());
  applyPendingActions(installer, changes, 1);

  std::filebuf image;
  if (!image.open(layout.streamImageOpen,
                  std::ios::out | std::ios::trunc | std::ios::binary)) {
    // Printed directly: the console state may be quiet, and this is the
    // one failure the calling script must always see.
    installer.out() << "ERROR: could not open image\n";
    installer.out().flush();
    return kExitNoImage;
  }
  std::string databaseDir;
  bool bootFlag = false;
  int result = installStream(installer, changes, in, flags | kAcceptUpgrade,
                             UserStateMap(), &image, &databaseDir, &bootFlag);
  image.close();

  if (result == kStreamInstalled) {
    if (bootFlag) {
      changes.movePath(layout.streamImage, layout.bootImage);
      // Only a package with a database directory gets the link to it.
      if (!databaseDir.empty()) {
        changes.linkPath(layout.bootImage, databaseDir + "image");
      }
    } else if (!databaseDir.empty()) {
      changes.movePath(layout.streamImage, databaseDir + "image");
    } else {
      // A package without image data keeps no copy; the received bytes
      // are not left lying around under a bare name.
      unlink(layout.streamImage.c_str());
    }
    changes.commit(false);
  } else {
    // Whatever the failed package or bundle staged must not reach flash,
    // and half of a run is worse than none: drop all of it.
    changes.cancel();
    unlink(layout.streamImage.c_str());
  }
  installer.writePostlog();
  return result;
}

int directoryMode(Installer& installer, InstallFlags flags, bool applyNow) {
  const Layout& layout = installer.layout();
  ChangeSet changes(layout, installer.platform(), installer.out());
  applyPendingActions(installer, changes, 1);
  installFromDirectories(installer, changes, flags | kAcceptUpgrade);
  int status = 0;
  if (!changes.hasRoomForChanges()) {
    installer.error("not enough space for upgrade");
    changes.cancel();
    status = kExitNoSpace;
  }
  if (!changes.empty()) {
    changes.stageFile(layout.changedMarker, 1, 0);
    if (applyNow) {
      changes.commit(false);
    } else {
      changes.writeManifest(layout.manifest);
    }
  }
  installer.writePostlog();
  return status;
}

int runInstaller(int argc, const char* const* argv, std::istream& in,
                 std::ostream& out, Platform& platform, const Layout& layout) {
  CommandLine line = parseCommandLine(argc, argv);
  switch (line.action) {
    case Action::Usage:
      out << kUsage << '\n';
      out.flush();
      return 0;
    case Action::Commit:
      return commitMode(out, platform, layout);
    case Action::Cancel:
      return cancelMode(out, platform, layout);
    case Action::Run:
      break;
  }
  const Options& options = line.options;
  if (!options.root.empty() && chroot(options.root.c_str()) != 0) {
    perror("chroot");
  }
  if (chdir("/") != 0) {
    // The working directory only matters for relative paths, which the
    // installer does not use.
  }
  const char* arch = platform.getEnv("arch");
  std::string architecture = arch != nullptr ? arch : "i386";

  // The one process state of the run; it lives until the mode's status is
  // handed back to main.
  Installer installer(out, platform, layout);
  loadInstalled(installer, options.quiet, architecture);
  switch (chooseMode(options)) {
    case RunMode::Show: return showMode(installer);
    case RunMode::Cleanup: return cleanupMode(installer);
    case RunMode::Stream: return streamMode(installer, in, options.installFlags);
    case RunMode::Directory: break;
  }
  return directoryMode(installer, options.installFlags, options.applyNow);
}
