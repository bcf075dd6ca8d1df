#include "store/package_db.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/console.h"
#include "pkgfile/file_source.h"
#include "store/change_set.h"
#include "store/layout.h"
#include "store/path_guard.h"

namespace {

// Size hints for stageFile: they only steer where the temporary file is
// made, so they are generous upper bounds for small text files.
constexpr uint64_t kVersionHint = 32;
constexpr uint64_t kBundleHint = 16;
constexpr uint64_t kStateHint = 8;
constexpr uint64_t kEntryFileHint = 1024;
constexpr uint64_t kFileListHint = 4096;

// Reads the file list into files, putting back the leading "/" that the
// stored form drops.
FileRead readFileList(const std::string& path, std::set<std::string>* files) {
  std::string text;
  FileRead result = readRegularFile(path, kTextFileLimit, &text);
  if (result != FileRead::Read) return result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] != '/') line.insert(0, "/");
    files->insert(line);
  }
  return result;
}

// The content of a small state or meta file, as a stream to parse; empty
// when the file is missing or is anything but a regular file.
std::istringstream textOf(const std::string& path) {
  std::string text;
  readRegularFile(path, kTextFileLimit, &text);
  return std::istringstream(text);
}

bool isRegularFile(const std::string& path) {
  std::string ignored;
  return readRegularFile(path, kTextFileLimit, &ignored) == FileRead::Read;
}

// Whether a staged stream took its content; keeps the errno of the write
// that failed across the close, so that the caller can word the failure.
bool finishStaged(std::ofstream& out) {
  out.flush();
  bool good = out.good();
  int savedErrno = errno;
  out.close();
  errno = savedErrno;
  return good;
}

// Stages a one-line state or marker file; failures are not checked here.
void stageText(ChangeSet& changes, const std::string& path, uint64_t hint,
               const char* text) {
  std::ofstream out = changes.stageFile(path, hint, 0);
  out << text;
}

}  // namespace

PackageDb::PackageDb(const SystemView& system, const Layout& layout)
    : system_(system), layout_(layout) {}

std::string PackageDb::packageDir(const PackageInfo& package) const {
  return layout_.database + package.name + "/";
}

void PackageDb::readPackageMeta(Package& package) {
  const std::string dir = packageDir(package);
  if (package.version == 0) {
    // No package image supplied this record: the database entry is all we
    // know, and whatever of it cannot be read marks the package for
    // removal rather than leaving a half-known package installed.
    std::istringstream versionFile = textOf(dir + "version");
    if (!(versionFile >> package.version >> package.buildTime)) {
      package.pendingAction = PendingAction::Uninstall;
    }
    // Each list is read even when an earlier one was damaged.
    bool listsComplete = readEntryFile(dir + "deps", &package.depends, false);
    listsComplete &= readEntryFile(dir + "provides", &package.provides, true);
    listsComplete &=
        readEntryFile(dir + "conflicts", &package.conflicts, false);
    if (!listsComplete) package.pendingAction = PendingAction::Uninstall;
    // Members of an installed bundle come from the bundle's image. A member
    // read here has lost it (a bundle made without image data, or a record
    // a killed run left half-written): it stays as a package of its own,
    // in its state, rather than being uninstalled behind the user's back.
    // Its "bundle" file goes with the next rewrite of its entry.
    FileRead list = readFileList(dir + "files", &package.files);
    package.isBundle = list == FileRead::Missing;
    // A list that is there but cannot be read tells nothing of the files.
    if (list == FileRead::Unusable) {
      package.pendingAction = PendingAction::Uninstall;
    }
  } else {
    // A record read from its image still has its installed files listed
    // only here; without them its uninstall would leave the files behind.
    readFileList(dir + "files", &package.files);
  }

  package.userForced = false;
  // A state file that is anything but a regular file counts as absent.
  std::string who;
  if (readRegularFile(dir + "disabled", kTextFileLimit, &who) ==
      FileRead::Read) {
    package.disabled = true;
    who = who.substr(0, who.find('\n'));
    package.userForced = who != "auto";
  } else {
    package.disabled = false;
  }
  if (!package.disabled && isRegularFile(dir + "enabled")) {
    package.userForced = true;
  }

  if (isPlaceholder(package)) return;

  std::istringstream schedule =
      textOf(layout_.schedules + package.name + "/schedule");
  std::string word;
  if (!(schedule >> word)) return;
  if (word == "uninstall") {
    package.pendingAction = PendingAction::Uninstall;
  } else if (word == "enable") {
    package.pendingAction = PendingAction::Enable;
    package.userForced = true;
  } else if (word == "disable") {
    package.pendingAction = PendingAction::Disable;
    package.userForced = true;
  }
}

bool PackageDb::readEntryFile(const std::string& path,
                              std::vector<DependencyEntry>* entries,
                              bool withPrecedence) {
  std::string text;
  switch (readRegularFile(path, kTextFileLimit, &text)) {
    case FileRead::Read: break;
    case FileRead::Missing: return true;
    case FileRead::Unusable: return false;
  }
  std::istringstream in(text);
  for (;;) {
    DependencyEntry entry;
    if (!(in >> entry.name)) return true;
    if (!(in >> entry.minVersion >> entry.maxVersion)) return false;
    if (withPrecedence && !(in >> entry.precedence)) return false;
    entries->push_back(entry);
  }
}

bool PackageDb::writePackageMeta(const Package& package, ChangeSet& changes) {
  const std::string dir = packageDir(package);
  // A kept image carries the meta data itself, but not the list of the
  // files that were unpacked from it, which its upgrade and uninstall need.
  // Flag 0x2 asks for no meta files at all.
  if (package.keepsImage && (package.flags & kFlagNoMeta) == 0 &&
      !writeFileList(package, changes)) {
    reportWriteFailure(system_.console, package, "meta/files");
    return false;
  }
  if (!package.keepsImage && (package.flags & kFlagNoMeta) == 0) {
    std::ofstream version = changes.stageFile(dir + "version", kVersionHint, 0);
    version << package.version << ' ' << package.buildTime << '\n';
    if (!finishStaged(version)) {
      reportWriteFailure(system_.console, package, "meta/version");
      return false;
    }
    if (!writeEntryFile(changes, dir + "deps", package.depends, false)) {
      reportWriteFailure(system_.console, package, "meta/deps");
      return false;
    }
    // An empty list is no file. One left from an earlier version (an
    // upgrade reuses the package directory) would go on speaking for it:
    // a conflict the new version dropped would still disable others.
    if (package.provides.empty()) {
      changes.removePath(dir + "provides");
    } else if (!writeEntryFile(changes, dir + "provides", package.provides,
                               true)) {
      reportWriteFailure(system_.console, package, "meta/provides");
      return false;
    }
    if (package.conflicts.empty()) {
      changes.removePath(dir + "conflicts");
    } else if (!writeEntryFile(changes, dir + "conflicts", package.conflicts,
                               false)) {
      reportWriteFailure(system_.console, package, "meta/conflicts");
      return false;
    }
    if (!package.bundle.name.empty()) {
      std::ofstream bundle = changes.stageFile(dir + "bundle", kBundleHint, 0);
      bundle << package.bundle.name << '\n';
      if (!finishStaged(bundle)) {
        reportWriteFailure(system_.console, package, "meta/bundle");
        return false;
      }
    } else {
      changes.removePath(dir + "bundle");
    }
    if (!writeFileList(package, changes)) {
      reportWriteFailure(system_.console, package, "meta/files");
      return false;
    }
  }

  if (package.disabled) {
    stageText(changes, dir + "disabled", kStateHint,
              package.userForced ? "user\n" : "auto\n");
  } else {
    changes.removePath(dir + "disabled");
  }
  if (!package.disabled && package.userForced) {
    stageText(changes, dir + "enabled", kStateHint, "user\n");
  } else {
    changes.removePath(dir + "enabled");
  }
  return true;
}

bool PackageDb::writeEntryFile(ChangeSet& changes, const std::string& path,
                               const std::vector<DependencyEntry>& entries,
                               bool withPrecedence) {
  std::ofstream out = changes.stageFile(path, kEntryFileHint, 0);
  for (const DependencyEntry& entry : entries) {
    out << entry.name << ' ' << entry.minVersion << ' ' << entry.maxVersion;
    if (withPrecedence) out << ' ' << entry.precedence;
    out << '\n';
  }
  return finishStaged(out);
}

bool PackageDb::writeFileList(const Package& package, ChangeSet& changes) {
  if (package.isBundle) return true;
  std::ofstream out =
      changes.stageFile(packageDir(package) + "files", kFileListHint, 0);
  for (const std::string& path : package.files) {
    if (path.empty()) continue;
    out.write(path.data() + (path[0] == '/' ? 1 : 0),
              path.size() - (path[0] == '/' ? 1 : 0));
    out << '\n';
  }
  return finishStaged(out);
}

void PackageDb::enablePackage(Package& package, ChangeSet& changes) {
  const std::string dir = packageDir(package);
  changes.removePath(dir + "disabled");
  if (package.userForced) {
    stageText(changes, dir + "enabled", kStateHint, "user\n");
  } else {
    changes.removePath(dir + "enabled");
  }
  moveFiles(package, changes, false);
  package.disabled = false;
  package.pendingAction = PendingAction::None;
}

void PackageDb::disablePackage(Package& package, ChangeSet& changes) {
  const std::string dir = packageDir(package);
  changes.removePath(dir + "enabled");
  stageText(changes, dir + "disabled", kStateHint,
            package.userForced ? "user\n" : "auto\n");
  moveFiles(package, changes, true);
  package.disabled = true;
  package.pendingAction = PendingAction::None;
}

void PackageDb::leaveBundle(Package& member, ChangeSet& changes) {
  changes.removePath(packageDir(member) + "bundle");
  member.bundle = DependencyEntry();
}

void PackageDb::moveFiles(Package& package, ChangeSet& changes, bool aside) {
  const std::string flash = layout_.flash + "/";
  const std::string own = layout_.aside + package.name + "/";
  std::set<std::string> placed;
  for (const std::string& path : package.files) {
    // A line that is no plain path under "/flash" is nothing to move; the
    // uninstall will say so.
    if (!isConfinedPath(path, layout_.flash)) {
      placed.insert(path);
      continue;
    }
    const bool isAside = path.compare(0, own.size(), own) == 0;
    if (isAside == aside) {
      placed.insert(path);
      continue;
    }
    const std::string to = aside ? own + path.substr(flash.size())
                                 : flash + path.substr(own.size());
    placed.insert(relocate(package, changes, path, to) ? to : path);
  }
  package.files = std::move(placed);
  if ((package.flags & kFlagNoMeta) == 0 &&
      !writeFileList(package, changes)) {
    reportWriteFailure(system_.console, package, "meta/files");
  }
}

bool PackageDb::relocate(const Package& package, ChangeSet& changes,
                         const std::string& from, const std::string& to) {
  if (isListedByAnother(to, package)) {
    system_.console.warning("keeping %s of %s where it is: %s is another "
                            "package's",
                            from.c_str(), package.name.c_str(), to.c_str());
    return false;
  }
  const ChangeSet::Entry* staged = changes.find(from);
  if (staged != nullptr && staged->kind == ChangeKind::StagedFile) {
    // Installed in this run: the new content goes straight to its new
    // place, and whatever an earlier version left at the old one goes.
    changes.retarget(from, to);
    changes.removePath(from);
    return true;
  }
  struct stat status;
  if (lstat(from.c_str(), &status) != 0) {
    // Already moved by a run killed half-way, or gone: either way the
    // package's file belongs at its new place.
    return true;
  }
  changes.movePath(from, to);
  return true;
}

bool PackageDb::isListedByAnother(const std::string& path,
                                  const Package& package) const {
  for (const auto& other : system_.installed) {
    if (other.get() != &package && other->files.count(path) != 0) return true;
  }
  return false;
}

void PackageDb::removePackageFiles(Package& package, ChangeSet& changes) {
  const std::string& flash = layout_.flash;
  // Entries are the full destination paths the unpacker staged. The list
  // is read back from flash, where anything may have been written into it:
  // only plain paths under "/flash" are ever removed.
  for (const std::string& path : package.files) {
    if (!isConfinedPath(path, flash)) {
      system_.console.warning("not removing %s of %s: not a path under %s",
                              path.c_str(), package.name.c_str(),
                              flash.c_str());
      continue;
    }
    if (isStagedForAnother(path, package, changes)) continue;
    changes.removePath(path);
  }
  package.files.clear();
}

bool PackageDb::isStagedForAnother(const std::string& path,
                                   const Package& package,
                                   const ChangeSet& changes) const {
  // New content for the path, staged in this run for another installed
  // package, wins over the removal: when a file moves from a package that
  // goes to one that stays (a bundle member taking over a dropped member's
  // file), the removal would otherwise delete it from under its new owner.
  const ChangeSet::Entry* entry = changes.find(path);
  if (entry == nullptr || entry->kind != ChangeKind::StagedFile) return false;
  for (const auto& other : system_.installed) {
    if (other.get() != &package && other->files.count(path) != 0) return true;
  }
  return false;
}

void PackageDb::removePackageEntry(const Package& package, ChangeSet& changes) {
  const std::string dir = packageDir(package);
  changes.removePath(dir);
  changes.removePath(dir + "image");
  if ((package.flags & kFlagBootImage) == 0) return;
  // A boot image with further links is still someone else's file.
  const std::string& bootImage = layout_.bootImage;
  struct stat status;
  if (stat(bootImage.c_str(), &status) == 0 && status.st_nlink == 1) {
    changes.removePath(bootImage);
  }
}

void PackageDb::uninstallPackage(Package& package, ChangeSet& changes) {
  removePackageFiles(package, changes);
  removePackageEntry(package, changes);
  package.pendingAction = PendingAction::None;
}

bool PackageDb::claimPackageDir(const Package& package, ChangeSet& changes) {
  const std::string dir = packageDir(package);
  // The directory key ends in "/", and a file of that name fails its stat
  // with ENOTDIR as if it were missing; ask about the name itself. A
  // damaged database is worth saying so: the package cannot go in until
  // someone clears the way.
  struct stat status;
  const std::string path = dir.substr(0, dir.size() - 1);
  if (stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
    system_.console.error("installation of %s failed: %s is not a directory",
                          displayName(package).c_str(), path.c_str());
    return false;
  }
  // A database that leads elsewhere through a planted link would take the
  // package's records, and later its removals, with it.
  std::string blocker;
  if (changes.placementOf(dir + "version", &blocker) == Placement::Outside) {
    system_.console.error("installation of %s failed: %s leads outside %s",
                          displayName(package).c_str(), blocker.c_str(),
                          layout_.flash.c_str());
    return false;
  }
  return changes.claimDirectory(dir);
}

bool PackageDb::registerPackage(Package& package, ChangeSet& changes) {
  return claimPackageDir(package, changes) &&
         writePackageMeta(package, changes);
}

std::string displayName(const Package& package) {
  if (!package.bundle.name.empty()) return displayText(package.bundle);
  return displayText(package);
}

void StagedActions::uninstallPackage(Package& package) {
  db_.uninstallPackage(package, changes_);
}

void StagedActions::enablePackage(Package& package) {
  db_.enablePackage(package, changes_);
}

void StagedActions::disablePackage(Package& package) {
  db_.disablePackage(package, changes_);
}

void StagedActions::leaveBundle(Package& member) {
  db_.leaveBundle(member, changes_);
}

void reportWriteFailure(Console& console, const Package& package,
                        const std::string& label) {
  const int error = errno;
  const std::string name = displayName(package);
  if (error == ENOSPC) {
    console.error("installation of %s failed: disk is too small",
                  name.c_str());
  } else if (error == EIO) {
    console.error("installation of %s failed: disk error", name.c_str());
  } else {
    console.error("installation of %s failed: could not create %s: %s",
                  name.c_str(), label.c_str(), std::strerror(error));
  }
}

void reportBrokenPackage(Console& console, const Package& package) {
  console.error("installation of %s failed: broken package",
                  displayName(package).c_str());
}
