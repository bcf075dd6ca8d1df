#include "store/space_check.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "store/change_set.h"
#include "store/file_util.h"
#include "store/layout.h"

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

uint64_t blocksFor(off_t bytes, uint32_t blockSize) {
  uint64_t size = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
  return (size + blockSize - 1) / blockSize;
}

// What removing a file gives back: its blocks and its inode, when this is
// its last link.
void giveBack(const struct stat& file, FsSpace* space) {
  if (S_ISDIR(file.st_mode) || file.st_nlink > 1) return;
  space->freeBlocks +=
      static_cast<int64_t>(blocksFor(file.st_size, space->blockSize));
  space->freeInodes += 1;
}

// What a path is, for paths that may not exist yet: a path lies on the
// file system of its nearest existing ancestor, and a path in a directory
// that does not exist does not exist either, which is known without
// asking (a first install stages thousands of paths in new directories).
// Directories found missing are the ones a commit makes.
class TreeFacts {
 public:
  // lstat of path, answered without a system call below a directory known
  // to be missing. *device: the file system path is (or would be) on;
  // *onDevice false when nothing above it can be looked at.
  bool look(const std::string& path, struct stat* status, uint64_t* device,
            bool* onDevice) {
    const std::string directory = parentDir(path);
    const Directory& facts = directoryFacts(directory);
    *onDevice = facts.knowsDevice;
    *device = facts.device;
    if (!facts.exists) return false;
    if (lstat(path.c_str(), status) != 0) return false;
    *device = status->st_dev;
    *onDevice = true;
    return true;
  }

  // The directories above path that do not exist yet and that no earlier
  // call has returned: the commit makes each once.
  std::vector<std::string> directoriesToMake(const std::string& path) {
    std::vector<std::string> made;
    std::string directory = parentDir(path);
    while (directory != "/" && directory != "." && !directory.empty()) {
      if (directoryFacts(directory).exists) break;
      if (!made_.insert(directory).second) break;
      made.push_back(directory);
      directory = parentDir(directory);
    }
    return made;
  }

 private:
  struct Directory {
    bool exists = false;
    bool knowsDevice = false;
    uint64_t device = 0;
  };

  const Directory& directoryFacts(const std::string& directory) {
    auto known = directories_.find(directory);
    if (known != directories_.end()) return known->second;
    Directory facts;
    struct stat status;
    if (stat(directory.c_str(), &status) == 0) {
      facts.exists = S_ISDIR(status.st_mode);
      facts.knowsDevice = true;
      facts.device = status.st_dev;
    } else {
      std::string parent = parentDir(directory);
      if (parent != directory && parent != "." && !parent.empty()) {
        const Directory& above = directoryFacts(parent);
        facts.knowsDevice = above.knowsDevice;
        facts.device = above.device;
      }
    }
    return directories_.emplace(directory, facts).first->second;
  }

  std::map<std::string, Directory> directories_;
  std::set<std::string> made_;
};

// Called after every step that takes room or inodes, and at the end: the
// start, and steps that only give back, are no point at which the commit
// can run short.
void noteLowest(FsSpace* space) {
  if (space->freeBlocks < space->lowestBlocks) {
    space->lowestBlocks = space->freeBlocks;
  }
  if (space->freeInodes < space->lowestInodes) {
    space->lowestInodes = space->freeInodes;
  }
}

}  // namespace

FsSpace FsSpace::of(const std::string& mountPath) {
  FsSpace space;
  space.mountPath = mountPath;
  struct statfs status;
  if (statfs(mountPath.c_str(), &status) == 0) {
    space.blockSize = status.f_bsize > 0 ? static_cast<uint32_t>(status.f_bsize)
                                         : 1;
    space.freeBlocks = static_cast<int64_t>(status.f_bfree);
    // A file system that reports no inodes at all has no such limit.
    space.countsInodes = status.f_files != 0;
    space.freeInodes = static_cast<int64_t>(status.f_ffree);
  }
  struct stat info;
  if (stat(mountPath.c_str(), &info) == 0) {
    space.device = info.st_dev;
    space.knowsDevice = true;
  }
  space.lowestBlocks = INT64_MAX;
  space.lowestInodes = INT64_MAX;
  return space;
}

void projectSpace(const ChangeSet& changes, FsSpace* boot, FsSpace* flash) {
  *boot = FsSpace::of(changes.layout().flashBoot);
  *flash = FsSpace::of(changes.layout().flash);
  // Files that moves still take are not removed with their directory;
  // they are looked up only when a directory is removed.
  std::set<std::pair<uint64_t, uint64_t>> staged;
  bool stagedKnown = false;
  auto stillToMove = [&](const struct stat& file) {
    if (!stagedKnown) {
      stagedKnown = true;
      for (const auto& [path, entry] : changes.entries()) {
        struct stat status;
        if ((entry.kind == ChangeKind::Move ||
             entry.kind == ChangeKind::StagedFile) &&
            lstat(entry.source.c_str(), &status) == 0) {
          staged.insert({status.st_dev, status.st_ino});
        }
      }
    }
    return staged.count({file.st_dev, file.st_ino}) != 0;
  };
  TreeFacts tree;
  for (const auto* item : changes.commitOrder()) {
    const std::string& path = item->first;
    const ChangeSet::Entry& entry = item->second;
    uint64_t device = 0;
    bool onKnownDevice = false;
    struct stat target;
    bool hasTarget = tree.look(path, &target, &device, &onKnownDevice);
    struct stat source;
    bool isMove = entry.kind == ChangeKind::Move ||
                  entry.kind == ChangeKind::StagedFile;
    bool hasSource = isMove && lstat(entry.source.c_str(), &source) == 0;
    std::vector<std::string> made;
    if (entry.kind != ChangeKind::Unlink && (hasSource || !isMove)) {
      made = tree.directoriesToMake(path);
    }
    // Only the flash is tallied.
    if (!startsWith(path, flash->mountPath)) continue;
    for (FsSpace* space : {boot, flash}) {
      // A change counts on the file system its path lies on: a file on a
      // "/flash/boot" of its own is not charged to "/flash" as well, and
      // where "/flash/boot" is a directory of "/flash", each tally sees
      // every change of that one file system. A mount that could not be
      // looked at keeps the plain prefix rule.
      bool charged = space->knowsDevice && onKnownDevice
                         ? device == space->device
                         : startsWith(path, space->mountPath);
      if (!charged) continue;
      // Directories are made first; each takes an inode.
      space->freeInodes -= static_cast<int64_t>(made.size());
      if (!made.empty()) noteLowest(space);
      switch (entry.kind) {
        case ChangeKind::Unlink:
          if (!hasTarget) break;
          if (S_ISDIR(target.st_mode)) {
            // The commit removes the plain files of a directory, not its
            // dot files or subdirectories, nor files still to be moved.
            if (DIR* dir = opendir(path.c_str())) {
              while (struct dirent* child = readdir(dir)) {
                if (child->d_name[0] == '.') continue;
                struct stat status;
                std::string name = path + "/" + child->d_name;
                if (lstat(name.c_str(), &status) == 0 &&
                    !stillToMove(status)) {
                  giveBack(status, space);
                }
              }
              closedir(dir);
            }
          } else {
            giveBack(target, space);
          }
          break;
        case ChangeKind::Symlink:
          if (hasTarget) giveBack(target, space);
          space->freeInodes -= 1;
          noteLowest(space);
          break;
        case ChangeKind::Move:
        case ChangeKind::StagedFile:
          if (!hasSource) break;
          // A file nothing owns may make way first.
          bool replaced = hasTarget;
          if (replaced && entry.replacesStray) {
            giveBack(target, space);
            replaced = false;
          }
          if (source.st_dev != space->device || !space->knowsDevice) {
            // Copied in from another file system (or the tally cannot
            // tell): the copy is made beside the file it replaces and
            // renamed over it, so for a moment both take room.
            space->freeBlocks -= static_cast<int64_t>(
                blocksFor(source.st_size, space->blockSize));
            space->freeInodes -= 1;
            noteLowest(space);
          }
          // The old file goes with the rename; within one file system the
          // new content is on the disk already.
          if (replaced) giveBack(target, space);
          break;
      }
    }
  }
  noteLowest(boot);
  noteLowest(flash);
}

bool fitsThroughout(const FsSpace& space) {
  return space.lowestBlocks > kReserveBlocks &&
         (!space.countsInodes || space.lowestInodes >= 0);
}
