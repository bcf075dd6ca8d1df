#include "store/change_set.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "store/layout.h"

namespace {

// The free blocks both flash file systems must keep after a commit.
constexpr int32_t kReserveBlocks = 16;

// Identities of the files that moves still have to take, so that emptying
// a directory does not delete a file staged inside it.
using FileIds = std::set<std::pair<dev_t, ino_t>>;

bool isMove(ChangeKind kind) {
  return kind == ChangeKind::Move || kind == ChangeKind::StagedFile;
}

// Empties directory of every entry whose name does not begin with "." (and
// of none of the files in keep), then removes it; a directory that keeps
// something stays.
void removeDirectory(const std::string& directory, const FileIds& keep) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  while (struct dirent* item = readdir(dir)) {
    if (item->d_name[0] == '.') continue;
    std::string child = directory + "/" + item->d_name;
    struct stat status;
    if (!keep.empty() && lstat(child.c_str(), &status) == 0 &&
        keep.count({status.st_dev, status.st_ino}) != 0) {
      continue;
    }
    unlink(child.c_str());
  }
  closedir(dir);
  rmdir(directory.c_str());
}

std::vector<std::string> splitAtSpaces(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    if (space == std::string::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, space - start));
    start = space + 1;
  }
}

uint64_t blocksOf(off_t size, uint32_t blockSize) {
  uint64_t bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
  return (bytes + blockSize - 1) / blockSize;
}

// The tally is 32-bit on the router; it wraps there instead of being
// undefined here.
void addBlocks(FsSpace* space, uint64_t blocks) {
  space->freeBlocks = static_cast<int32_t>(
      static_cast<uint32_t>(space->freeBlocks) + static_cast<uint32_t>(blocks));
}

void subtractBlocks(FsSpace* space, uint64_t blocks) {
  space->freeBlocks = static_cast<int32_t>(
      static_cast<uint32_t>(space->freeBlocks) - static_cast<uint32_t>(blocks));
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

FsSpace FsSpace::of(const std::string& mountPath) {
  FsSpace space;
  space.mountPath = mountPath;
  struct statfs status;
  if (statfs(mountPath.c_str(), &status) != 0) return space;
  space.blockSize = static_cast<uint32_t>(status.f_bsize);
  space.freeBlocks = status.f_bfree > static_cast<uint64_t>(INT32_MAX)
                         ? INT32_MAX
                         : static_cast<int32_t>(status.f_bfree);
  return space;
}

ChangeSet::ChangeSet(const Layout& layout, Platform& platform,
                     std::ostream& console)
    : layout_(layout), spinner_(platform, console) {}

void ChangeSet::setEntry(const std::string& path, ChangeKind kind,
                         const std::string& source) {
  auto found = entries_.find(path);
  if (found == entries_.end()) {
    entries_.emplace(path, Entry{kind, source});
    return;
  }
  if (found->second.kind == ChangeKind::StagedFile) {
    unlink(found->second.source.c_str());
  }
  found->second = Entry{kind, source};
}

std::ofstream ChangeSet::stageFile(const std::string& path, uint64_t sizeHint,
                                   uint32_t mode) {
  std::string directory = layout_.ram;
  if (sizeHint != 0) {
    // The nearest existing ancestor tells the target's file system; a
    // temporary file there turns the commit into a rename.
    std::string ancestor = parentDir(path);
    for (;;) {
      struct statfs status;
      if (statfs(ancestor.c_str(), &status) == 0) {
        uint64_t freeBytes = static_cast<uint64_t>(status.f_bsize) *
                             static_cast<uint64_t>(status.f_bfree);
        if (sizeHint + sizeHint / 10 < freeBytes) directory = ancestor;
        break;
      }
      if (ancestor == "/" || ancestor == ".") break;
      ancestor = parentDir(ancestor);
    }
  }

  std::ofstream stream;
  std::string temporary;
  int fd = makeTempFile(directory, &temporary);
  if (fd < 0) {
    int saved = errno;
    stream.setstate(std::ios::failbit);
    errno = saved;
    return stream;
  }
  close(fd);
  if (mode != 0) (void)chmod(temporary.c_str(), static_cast<mode_t>(mode));
  setEntry(path, ChangeKind::StagedFile, temporary);
  stream.open(temporary, std::ios::out | std::ios::trunc | std::ios::binary);
  return stream;
}

void ChangeSet::removePath(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    setEntry(path, ChangeKind::Unlink, "");
    return;
  }
  auto found = entries_.find(path);
  if (found == entries_.end()) return;
  // Nothing else refers to a forgotten staged file; left behind it would
  // only fill "/ram" or the flash.
  if (found->second.kind == ChangeKind::StagedFile) {
    unlink(found->second.source.c_str());
  }
  entries_.erase(found);
}

bool ChangeSet::claimDirectory(const std::string& path) {
  auto found = entries_.find(path);
  if (found != entries_.end()) {
    if (found->second.kind != ChangeKind::Unlink) return false;
    entries_.erase(found);
  }
  struct stat status;
  // Only a path that is truly absent is free: with a trailing "/", a plain
  // file there makes stat fail with ENOTDIR rather than succeed.
  if (stat(path.c_str(), &status) != 0) return errno == ENOENT;
  return S_ISDIR(status.st_mode);
}

void ChangeSet::movePath(const std::string& source, const std::string& path) {
  setEntry(path, ChangeKind::Move, source);
}

void ChangeSet::linkPath(const std::string& linkText, const std::string& path) {
  setEntry(path, ChangeKind::Symlink, linkText);
}

void ChangeSet::commit(bool showProgress) {
  FileIds pendingSources;
  for (const auto& [path, entry] : entries_) {
    struct stat status;
    if (isMove(entry.kind) && lstat(entry.source.c_str(), &status) == 0) {
      pendingSources.insert({status.st_dev, status.st_ino});
    }
  }

  // Removals and links go first, so that every move lands in a tree that
  // already has its final shape.
  for (const auto& [path, entry] : entries_) {
    if (entry.kind == ChangeKind::Unlink) {
      if (unlink(path.c_str()) != 0 && errno == EISDIR) {
        removeDirectory(path, pendingSources);
      }
    } else if (entry.kind == ChangeKind::Symlink) {
      makeDirs(parentDir(path));
      unlink(path.c_str());
      if (symlink(entry.source.c_str(), path.c_str()) != 0) perror("symlink");
    }
  }

  Spinner* spinner = showProgress ? &spinner_ : nullptr;
  for (const auto& [path, entry] : entries_) {
    if (!isMove(entry.kind)) continue;
    makeDirs(parentDir(path));
    if (rename(entry.source.c_str(), path.c_str()) == 0) continue;
    if (errno == EXDEV) {
      // The source stays: a "/ram" file goes with the next reboot, and a
      // MANIFEST's files may still be wanted by a later run.
      (void)copyFile(entry.source, path, spinner);
    } else {
      perror("rename");
    }
  }
}

void ChangeSet::cancel() {
  for (const auto& [path, entry] : entries_) {
    if (entry.kind == ChangeKind::StagedFile) unlink(entry.source.c_str());
  }
  entries_.clear();
}

bool ChangeSet::writeManifest(const std::string& file) const {
  std::ofstream out(file, std::ios::out | std::ios::trunc | std::ios::binary);
  for (const auto& [path, entry] : entries_) {
    switch (entry.kind) {
      case ChangeKind::Unlink:
        out << "U " << path << '\n';
        break;
      case ChangeKind::Symlink:
        out << "L " << path << ' ' << entry.source << '\n';
        break;
      case ChangeKind::Move:
      case ChangeKind::StagedFile:
        out << "M " << path << ' ' << entry.source << '\n';
        break;
    }
  }
  out.close();
  return !out.fail();
}

bool ChangeSet::readManifest(const std::string& file) {
  std::ifstream in(file, std::ios::in | std::ios::binary);
  if (!in.is_open()) return false;
  for (;;) {
    if (in.fail()) return !entries_.empty();
    std::string line;
    std::getline(in, line);
    // The end of the file also reads as an empty line.
    if (line.empty()) return true;
    std::vector<std::string> fields = splitAtSpaces(line);
    if (fields.size() < 2) return false;
    const std::string& tag = fields[0];
    if (tag == "U") {
      setEntry(fields[1], ChangeKind::Unlink, "");
    } else if (tag == "L") {
      if (fields.size() < 3) return false;
      setEntry(fields[1], ChangeKind::Symlink, fields[2]);
    } else if (tag == "M") {
      if (fields.size() < 3) return false;
      // This run does not own the file, so it is a plain Move.
      setEntry(fields[1], ChangeKind::Move, fields[2]);
    }
    // Lines with any other tag are skipped, for MANIFESTs of newer runs.
  }
}

void ChangeSet::projectSpace(FsSpace* boot, FsSpace* flash) const {
  *boot = FsSpace::of(layout_.flashBoot);
  *flash = FsSpace::of(layout_.flash);
  for (const auto& [path, entry] : entries_) {
    if (entry.kind == ChangeKind::Symlink) continue;
    struct stat target;
    struct stat source;
    bool hasTarget = stat(path.c_str(), &target) == 0;
    bool hasSource =
        isMove(entry.kind) && stat(entry.source.c_str(), &source) == 0;
    for (FsSpace* space : {boot, flash}) {
      // A plain prefix test: "/flash" also holds every path under
      // "/flash/boot", so such a file counts against both.
      if (!startsWith(path, space->mountPath)) continue;
      if (entry.kind == ChangeKind::Unlink) {
        if (hasTarget)
          addBlocks(space, blocksOf(target.st_size, space->blockSize));
        continue;
      }
      if (hasSource) {
        // A rename within one file system neither takes nor frees room.
        if (hasTarget && source.st_dev == target.st_dev) continue;
        subtractBlocks(space, blocksOf(source.st_size, space->blockSize));
      }
      if (hasTarget)
        addBlocks(space, blocksOf(target.st_size, space->blockSize));
    }
  }
}

bool ChangeSet::hasRoomForChanges() const {
  FsSpace boot;
  FsSpace flash;
  projectSpace(&boot, &flash);
  return boot.freeBlocks > kReserveBlocks && flash.freeBlocks > kReserveBlocks;
}

const ChangeSet::Entry* ChangeSet::find(const std::string& path) const {
  auto found = entries_.find(path);
  return found == entries_.end() ? nullptr : &found->second;
}
