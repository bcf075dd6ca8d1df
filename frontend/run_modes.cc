#include "frontend/run_modes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include "frontend/actions.h"
#include "frontend/directory_install.h"
#include "frontend/installed_set.h"
#include "frontend/installer.h"
#include "frontend/listing.h"
#include "frontend/stream_install.h"
#include "model/text.h"
#include "pkgfile/file_source.h"
#include "platform/platform.h"
#include "store/change_set.h"
#include "store/file_util.h"
#include "store/layout.h"
#include "store/path_guard.h"

namespace {

// The space check measures "/flash" and "/flash/boot"; where one of them
// cannot be read it finds no room at all, and the bare "not enough space"
// would send the operator looking for files to delete. Empty when both
// are there.
std::string missingRootHint(const Layout& layout) {
  for (const std::string* path : {&layout.flash, &layout.flashBoot}) {
    struct stat status;
    std::string reason;
    if (stat(path->c_str(), &status) != 0) {
      reason = std::strerror(errno);
    } else if (!S_ISDIR(status.st_mode)) {
      reason = "not a directory";
    } else {
      continue;
    }
    return "cannot read " + *path + " (" + reason +
           "): the root needs the directories /flash, /flash/boot, /ram and "
           "/rw";
  }
  return std::string();
}

void warnOfMissingRoot(Installer& installer) {
  const std::string hint = missingRootHint(installer.layout());
  if (!hint.empty()) installer.warning("%s", hint.c_str());
}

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

// The copy sink of stream mode: forwards every byte to the image file's
// descriptor through a buffer of its own and remembers a write that
// failed, so that a cut image is never kept.
class ImageSink : public std::streambuf {
 public:
  // fd is borrowed; finish() must be called before it is closed.
  explicit ImageSink(int fd) : fd_(fd) { setp(buffer_, buffer_ + kSize); }
  bool failed() const { return failed_; }
  // Writes what is buffered; false when any write failed.
  bool finish() {
    drain();
    return !failed_;
  }

 protected:
  int_type overflow(int_type c) override {
    drain();
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  int sync() override {
    drain();
    return failed_ ? -1 : 0;
  }

 private:
  static constexpr size_t kSize = 65536;
  void drain() {
    size_t size = static_cast<size_t>(pptr() - pbase());
    if (size > 0 && !failed_ && !writeAll(fd_, pbase(), size)) failed_ = true;
    setp(buffer_, buffer_ + kSize);
  }

  const int fd_;  // not owned
  bool failed_ = false;
  char buffer_[kSize];
};

// Creates the file that receives the image in stream mode. Whatever
// stands at its path (a link to a file elsewhere, a FIFO, a partial image
// of a run that died) is removed first, and the new file is made without
// following a link, inside a database directory that does not itself lead
// outside "/flash". -1 when it cannot be made.
int createImageFile(const Layout& layout) {
  PlacementGuard guard({layout.flash});
  if (guard.check(parentDir(layout.streamImage), nullptr) !=
      Placement::Inside) {
    return -1;
  }
  struct stat status;
  if (lstat(layout.streamImageOpen.c_str(), &status) == 0 &&
      !S_ISDIR(status.st_mode)) {
    unlink(layout.streamImageOpen.c_str());
  }
  return open(layout.streamImageOpen.c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// The directory path and every directory above it, up to and including
// top.
void addWithAncestors(const std::string& directory, const std::string& top,
                      std::set<std::string>* directories) {
  std::string at = directory;
  while (at.size() > top.size() && at.compare(0, top.size(), top) == 0 &&
         at[top.size()] == '/') {
    if (!directories->insert(at).second) return;
    at = parentDir(at);
  }
  directories->insert(top);
}

// Deletes what runs that died before or during their commit left on
// flash: files of this program's temporary form ("tmp" and six letters or
// digits) in the directories its change sets stage into for what is
// installed, and that nothing else writes to: "/flash" itself, the
// package database with its entries, and every directory that holds an
// installed package's files, with the directories above it. Spared are
// the files "/ram/MANIFEST" still names (a saved set waiting for
// "--commit") and any path that an installed package lists as its own.
// Directories elsewhere on flash may hold another component's temporary
// files and are left alone, as is "/ram", which the next boot clears.
void sweepStagingLitter(Installer& installer) {
  const Layout& layout = installer.layout();
  std::set<std::string> spared;
  {
    ChangeSet saved(layout, installer.platform(), installer.out());
    saved.readManifest(layout.manifest);
    for (const auto& item : saved.entries()) spared.insert(item.second.source);
  }
  // File lists are read from flash and may name anything: only plain paths
  // under "/flash" lead the sweep, and only into directories that do not
  // lead elsewhere through a link.
  PlacementGuard guard({layout.flash});
  std::set<std::string> directories = {layout.flash};
  std::string database = layout.database;
  while (!database.empty() && database.back() == '/') database.pop_back();
  addWithAncestors(database, layout.flash, &directories);
  for (const auto& package : installer.installed) {
    addWithAncestors(database + "/" + package->name, layout.flash,
                     &directories);
    for (const std::string& path : package->files) {
      if (!isConfinedPath(path, layout.flash)) continue;
      spared.insert(path);
      addWithAncestors(parentDir(path), layout.flash, &directories);
    }
  }
  // Entries of the database that no record stands for any more.
  if (DIR* dir = opendir(database.c_str())) {
    while (struct dirent* item = readdir(dir)) {
      if (item->d_name[0] != '.') {
        directories.insert(database + "/" + item->d_name);
      }
    }
    closedir(dir);
  }
  for (const std::string& directory : directories) {
    if (guard.check(directory, nullptr) != Placement::Inside) continue;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> found;
    while (struct dirent* item = readdir(dir)) {
      if (isTemporaryName(item->d_name)) {
        found.push_back(directory + "/" + item->d_name);
      }
    }
    closedir(dir);
    for (const std::string& path : found) {
      struct stat status;
      if (spared.count(path) != 0 || lstat(path.c_str(), &status) != 0 ||
          !S_ISREG(status.st_mode)) {
        continue;
      }
      unlink(path.c_str());
    }
  }
  // The partial image a stream run killed while it received left behind;
  // no later run would ever place it, and the loader would take it for a
  // package.
  struct stat status;
  if (spared.count(layout.streamImage) == 0 &&
      lstat(layout.streamImage.c_str(), &status) == 0 &&
      !S_ISDIR(status.st_mode)) {
    unlink(layout.streamImage.c_str());
  }
}

// Says which lines of a saved MANIFEST are left out because they name
// places outside the installer's file systems.
void reportSkippedLines(std::ostream& out,
                        const std::vector<std::string>& skipped) {
  for (const std::string& line : skipped) {
    out << "WARNING: ignoring MANIFEST line \"" << printable(line)
        << "\": not a path under /flash or /ram\n";
  }
  out.flush();
}

// Drops a change set that a "--safe" run saved and that is still waiting,
// with the temporary files it staged, as "--cancel" would. True when there
// was one.
bool dropSavedSet(const Layout& layout, Platform& platform,
                  std::ostream& console) {
  // Only a regular file is a saved set; anything else in its place is
  // left for writeManifest to replace or to report.
  std::string ignored;
  if (readRegularFile(layout.manifest, kTextFileLimit, &ignored) !=
      FileRead::Read) {
    return false;
  }
  ChangeSet saved(layout, platform, console);
  saved.readManifest(layout.manifest);
  saved.claimStagedFiles();
  saved.cancel();
  unlink(layout.manifest.c_str());
  return true;
}

// A run that changes flash makes a set saved before it stale: committed
// later, it would undo what this run did. It goes first, with a word.
void dropStaleSavedSet(Installer& installer) {
  if (dropSavedSet(installer.layout(), installer.platform(), installer.out())) {
    installer.warning("dropped the change set waiting in %s: this run "
                      "changes flash itself",
                      installer.layout().manifest.c_str());
  }
}

// Commits the run's set; every step that failed is reported as an error.
// Returns 0, or kExitCommitFailed when anything failed.
int commitReported(Installer& installer, ChangeSet& changes) {
  std::vector<ChangeSet::Failure> failures;
  if (changes.commit(false, &failures)) return 0;
  for (const ChangeSet::Failure& failure : failures) {
    installer.error("could not %s %s: %s", failure.action.c_str(),
                    failure.path.c_str(), failure.reason.c_str());
  }
  return kExitCommitFailed;
}

}  // namespace

int commitMode(std::ostream& out, Platform& platform, const Layout& layout) {
  ChangeSet changes(layout, platform, out);
  std::vector<std::string> skipped;
  changes.readManifest(layout.manifest, &skipped);
  reportSkippedLines(out, skipped);
  // The flash may have filled up since the set was saved; half of it
  // carried out is worse than none. The MANIFEST and its files stay for a
  // later "--commit" or "--cancel".
  if (!changes.empty() && !changes.hasRoomForChanges()) {
    const std::string hint = missingRootHint(layout);
    if (!hint.empty()) out << "WARNING: " << hint << "\n";
    out << "ERROR: not enough space for upgrade\n";
    out.flush();
    return kExitNoSpace;
  }
  // Carried out, the set has had its one life: the MANIFEST goes, so that
  // no later "--commit" replays it over what was installed since, and so
  // do the staged files in "/ram" once they are placed.
  changes.claimStagedFiles();
  out << "finishing install... ";
  out.flush();
  std::vector<ChangeSet::Failure> failures;
  bool committed = changes.commit(true, &failures);
  unlink(layout.manifest.c_str());
  out << "\b \n";
  for (const ChangeSet::Failure& failure : failures) {
    out << "ERROR: could not " << failure.action << ' '
        << printable(failure.path) << ": " << failure.reason << '\n';
  }
  out.flush();
  return committed ? 0 : kExitCommitFailed;
}

int cancelMode(std::ostream& out, Platform& platform, const Layout& layout) {
  ChangeSet changes(layout, platform, out);
  std::vector<std::string> skipped;
  changes.readManifest(layout.manifest, &skipped);
  reportSkippedLines(out, skipped);
  // Read back, the staged files are plain moves; without this they would
  // stay behind, on flash too, with nothing left that names them.
  changes.claimStagedFiles();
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
  applyPendingActions(installer, changes, Verbosity::Silent);
  for (const auto& package : installer.installed) {
    if (isCleanupExempt(*package) || needsCurrentSystem(*package)) continue;
    package->pendingAction = PendingAction::Uninstall;
  }
  applyPendingActions(installer, changes, Verbosity::Normal);
  if (changes.empty()) return 0;
  dropStaleSavedSet(installer);
  return commitReported(installer, changes);
}

int streamMode(Installer& installer, std::istream& in, InstallFlags flags) {
  const Layout& layout = installer.layout();
  ChangeSet changes(layout, installer.platform(), installer.out());
  applyPendingActions(installer, changes, Verbosity::Normal);

  int image = createImageFile(layout);
  if (image < 0) {
    // Printed directly: the console state may be quiet, and this is the
    // one failure the calling script must always see.
    installer.out() << "ERROR: could not open image\n";
    installer.out().flush();
    return kExitNoImage;
  }
  std::string databaseDir;
  bool bootFlag = false;
  bool passedOver = false;
  ImageSink sink(image);
  int result =
      installStream(installer, changes, in, flags | kAcceptUpgrade,
                    UserStateMap(), &sink, &databaseDir, &bootFlag, &passedOver);
  bool imageWhole = sink.finish();
  // close can be the first to report a failed write-back.
  imageWhole = close(image) == 0 && imageWhole;
  bool imageKept = bootFlag || !databaseDir.empty();

  if (result == kStreamInstalled && imageKept && !imageWhole) {
    installer.error("could not write image");
    result = kExitNoImage;
  }
  if (result == kStreamInstalled && !passedOver) {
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
  } else if (result == kStreamInstalled) {
    // Passed over as installed already: the received copy is not kept.
    unlink(layout.streamImage.c_str());
  }
  // Stream mode carries out its set at once; without the check a full
  // flash would take some of the copies and refuse the rest.
  if (result == kStreamInstalled && !changes.empty() &&
      !changes.hasRoomForChanges()) {
    warnOfMissingRoot(installer);
    installer.error("not enough space for upgrade");
    result = kExitNoSpace;
  }
  if (result == kStreamInstalled) {
    if (!changes.empty()) dropStaleSavedSet(installer);
    if (commitReported(installer, changes) != 0) result = kExitCommitFailed;
  } else {
    // Whatever the failed package or bundle staged must not reach flash,
    // and half of a run is worse than none: drop all of it.
    changes.cancel();
    unlink(layout.streamImage.c_str());
    if (result >= kStreamFailed && result <= kStreamBundleEmpty) {
      installer.error("installation cancelled, nothing was changed");
    }
  }
  installer.writePostlog();
  return result;
}

int directoryMode(Installer& installer, InstallFlags flags, bool applyNow) {
  const Layout& layout = installer.layout();
  ChangeSet changes(layout, installer.platform(), installer.out());
  applyPendingActions(installer, changes, Verbosity::Normal);
  installFromDirectories(installer, changes, flags | kAcceptUpgrade);
  int status = 0;
  if (!changes.hasRoomForChanges()) {
    warnOfMissingRoot(installer);
    installer.error("not enough space for upgrade");
    changes.cancel();
    status = kExitNoSpace;
  }
  if (!changes.empty()) {
    changes.stageFile(layout.changedMarker, 1, 0);
    if (applyNow) {
      dropStaleSavedSet(installer);
      if (commitReported(installer, changes) != 0) status = kExitCommitFailed;
    } else {
      // One set waits at a time: an earlier one, made against a flash that
      // this one already takes as it is, goes with its files.
      if (dropSavedSet(layout, installer.platform(), installer.out())) {
        installer.warning("dropped the change set waiting in %s: this run "
                          "saves its own",
                          layout.manifest.c_str());
      }
      if (!changes.writeManifest(layout.manifest)) {
        installer.error("could not write %s: %s", layout.manifest.c_str(),
                        std::strerror(errno));
        changes.cancel();
      }
    }
  }
  installer.writePostlog();
  return status;
}

int runInstaller(int argc, const char* const* argv, std::istream& in,
                 std::ostream& out, Platform& platform, const Layout& layout,
                 bool requireSignedBundles) {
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
  // Going on in the old root would install into the router's own flash
  // what was meant for another tree.
  if (!options.root.empty() && chroot(options.root.c_str()) != 0) {
    perror("chroot");
    return kExitNoRoot;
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
  installer.requireSignedBundles = requireSignedBundles;
  loadInstalled(installer, options.quiet, architecture);
  RunMode mode = chooseMode(options);
  if (mode == RunMode::Stream || mode == RunMode::Directory) {
    sweepStagingLitter(installer);
  }
  switch (mode) {
    case RunMode::Show: return showMode(installer);
    case RunMode::Cleanup: return cleanupMode(installer);
    case RunMode::Stream: return streamMode(installer, in, options.installFlags);
    case RunMode::Directory: break;
  }
  return directoryMode(installer, options.installFlags, options.applyNow);
}
