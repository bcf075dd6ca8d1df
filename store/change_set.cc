#include "store/change_set.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "pkgfile/file_source.h"
#include "store/file_system_sync.h"
#include "store/layout.h"

namespace {


bool isMove(ChangeKind kind) {
  return kind == ChangeKind::Move || kind == ChangeKind::StagedFile;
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

bool isUnder(const std::string& path, const std::string& directory) {
  return path.compare(0, directory.size(), directory) == 0;
}

// Whether directory (no trailing "/") lies above path.
bool isAncestorOf(const std::string& directory, const std::string& path) {
  if (directory == "/") return !path.empty() && path[0] == '/';
  return path.size() > directory.size() + 1 &&
         path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

// Whether source has the form of a temporary file that stageFile made for
// path: "tmp" and the six letters or digits of mkstemp, in "/ram" or in a
// directory above path (stageFile uses the nearest existing ancestor).
// Package files (".qpk", ".kpk") and the received image never have that
// form, and package files lie beside, not above, their targets.
bool isStagedTemporary(const std::string& source, const std::string& path,
                       const std::string& ram) {
  size_t slash = source.rfind('/');
  if (slash == std::string::npos) return false;
  if (!isTemporaryName(source.substr(slash + 1))) return false;
  const std::string directory = source.substr(0, slash);
  if (directory.empty()) return false;
  if (directory == ram) return true;
  return path.size() > directory.size() + 1 &&
         path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}


}  // namespace

StagedFd& StagedFd::operator=(StagedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

StagedFd::~StagedFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool StagedFd::write(const char* data, size_t size) {
  return writeAll(fd_, data, size);
}

bool StagedFd::close() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

ChangeSet::ChangeSet(const Layout& layout, Platform& platform,
                     std::ostream& console)
    : layout_(layout),
      spinner_(platform, console),
      placements_({layout.flash, layout.ram}) {}

bool ChangeSet::isOwnPath(const std::string& path) const {
  // A directory's key ends in "/" (a package directory, say).
  const std::string plain =
      !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1)
                                          : path;
  return isConfinedPath(plain, layout_.flash) ||
         isConfinedPath(plain, layout_.ram);
}

namespace {

// Whether directory is the directory of path as parentDir gives it, for a
// path without a trailing "/"; asked without making a string.
bool isDirectoryOf(const std::string& directory, const std::string& path) {
  size_t slash = path.rfind('/');
  return slash != std::string::npos && slash > 0 &&
         slash == directory.size() && path.back() != '/' &&
         path.compare(0, slash, directory) == 0;
}

}  // namespace

Placement ChangeSet::placementOf(const std::string& path,
                                 std::string* blocker) {
  // The files of a package come one directory after another.
  if (isDirectoryOf(lastPlaced_, path)) {
    if (blocker != nullptr) blocker->clear();
    return Placement::Inside;
  }
  std::string at;
  const std::string directory = parentDir(path);
  Placement placement = placements_.check(directory, &at);
  if (placement == Placement::Inside) lastPlaced_ = directory;
  // A file in the way that the set removes first is no obstacle: the
  // removals are carried out before any file moves in.
  if (placement == Placement::NotADirectory) {
    const Entry* entry = find(at);
    if (entry != nullptr && entry->kind == ChangeKind::Unlink) {
      placement = Placement::Inside;
      at.clear();
    }
  }
  if (blocker != nullptr) *blocker = at;
  return placement;
}

void ChangeSet::setEntry(const std::string& path, ChangeKind kind,
                         const std::string& source) {
  auto found = entries_.lower_bound(path);
  if (found == entries_.end() || found->first != path) {
    entries_.emplace_hint(found, path, Entry{kind, source});
    return;
  }
  if (found->second.kind == ChangeKind::StagedFile) {
    unlink(found->second.source.c_str());
  }
  found->second = Entry{kind, source};
}

std::string ChangeSet::stagingDirectory(const std::string& path,
                                        uint64_t sizeHint,
                                        bool* parentMissing) {
  *parentMissing = false;
  if (sizeHint == 0) return layout_.ram;
  const std::string directory = parentDir(path);
  const uint64_t needed = sizeHint + sizeHint / 10;
  auto known = ancestors_.find(directory);
  // Asking the file system for its free space before every file costs one
  // system call per file of a package with thousands of them. Between two
  // questions the set counts down what it staged itself, a block more per
  // file than the data can take; while that count leaves a wide margin the
  // answer cannot differ from the file system's, so it is not asked.
  if (known != ancestors_.end()) {
    StagingSpace& space = spaces_[known->second.fileSystem];
    if (space.stagedSinceAsked < kStagedBetweenQuestions &&
        needed + kStagingMargin < space.freeBytes) {
      space.charge(sizeHint);
      *parentMissing = known->second.path != directory;
      return known->second.path;
    }
  }
  std::string ancestor =
      known != ancestors_.end() ? known->second.path : directory;
  // The directories found missing on the way up, which share the answer.
  std::vector<std::string> missing;
  // The nearest existing ancestor tells the target's file system; a
  // temporary file there turns the commit into a rename.
  for (;;) {
    if (ancestor != directory) {
      // A missing directory met before (a sibling's parent) already knows
      // where its walk ended.
      auto met = ancestors_.find(ancestor);
      if (met != ancestors_.end() && met->second.path != ancestor) {
        missing.push_back(ancestor);
        ancestor = met->second.path;
      }
    }
    struct statfs status;
    if (statfs(ancestor.c_str(), &status) == 0) {
      uint64_t fileSystem = 0;
      static_assert(sizeof(status.f_fsid) == sizeof(fileSystem), "fsid");
      memcpy(&fileSystem, &status.f_fsid, sizeof(fileSystem));
      ancestors_[directory] = StagingAncestor{ancestor, fileSystem};
      for (const std::string& gone : missing) {
        if (gone != ancestor) {
          ancestors_[gone] = StagingAncestor{ancestor, fileSystem};
        }
      }
      StagingSpace& space = spaces_[fileSystem];
      space.blockSize = status.f_bsize > 0 ? status.f_bsize : 1;
      space.freeBytes = static_cast<uint64_t>(status.f_bsize) *
                        static_cast<uint64_t>(status.f_bfree);
      space.stagedSinceAsked = 0;
      *parentMissing = ancestor != directory;
      if (needed < space.freeBytes) {
        space.charge(sizeHint);
        return ancestor;
      }
      return layout_.ram;
    }
    if (ancestor == "/" || ancestor == ".") return layout_.ram;
    if (ancestor != directory) missing.push_back(ancestor);
    ancestor = parentDir(ancestor);
  }
}

void ChangeSet::StagingSpace::charge(uint64_t bytes) {
  uint64_t blocks = (bytes + blockSize - 1) / blockSize + 1;
  uint64_t taken = blocks * blockSize;
  freeBytes = taken < freeBytes ? freeBytes - taken : 0;
  ++stagedSinceAsked;
}

int ChangeSet::createStaged(const std::string& path, uint64_t sizeHint,
                            uint32_t mode, std::string* made, bool* replaced) {
  // Nothing is staged where the commit would have to follow a planted
  // link out of the installer's file systems, or could not make the
  // directory.
  switch (placementOf(path, nullptr)) {
    case Placement::Inside:
      break;
    case Placement::Outside:
      errno = EPERM;
      return -1;
    case Placement::NotADirectory:
      errno = ENOTDIR;
      return -1;
  }
  bool parentMissing = false;
  const std::string directory =
      stagingDirectory(path, sizeHint, &parentMissing);
  // A file cannot be moved onto a directory: refused now, the install
  // fails cleanly instead of leaving the commit half done. Where the
  // target's directory does not exist yet (every file of a first install)
  // there is nothing to look at.
  // lstat: a link at the path is replaced by the move, not followed.
  struct stat target;
  if (!parentMissing && lstat(path.c_str(), &target) == 0 &&
      S_ISDIR(target.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  std::string temporary;
  int fd = makeTempFile(directory, &temporary);
  if (fd < 0 && errno == ENOENT && directory != layout_.ram) {
    // The remembered ancestor has gone since it was looked up (the set did
    // not remove it; something else did): look again.
    ancestors_.erase(parentDir(path));
    fd = makeTempFile(stagingDirectory(path, sizeHint, &parentMissing),
                      &temporary);
  }
  if (fd < 0) return -1;
  if (mode != 0) (void)fchmod(fd, static_cast<mode_t>(mode));
  if (replaced != nullptr) *replaced = entries_.count(path) != 0;
  setEntry(path, ChangeKind::StagedFile, temporary);
  if (made != nullptr) *made = std::move(temporary);
  return fd;
}

std::ofstream ChangeSet::stageFile(const std::string& path, uint64_t sizeHint,
                                   uint32_t mode) {
  std::ofstream stream;
  int fd = createStaged(path, sizeHint, mode);
  if (fd < 0) {
    int saved = errno;
    stream.setstate(std::ios::failbit);
    errno = saved;
    return stream;
  }
  close(fd);
  // Opened without truncating: the file is new and empty, and on some file
  // systems (ext4) truncating a file makes its close wait for write-back.
  const std::string& temporary = entries_.find(path)->second.source;
  stream.open(temporary, std::ios::in | std::ios::out | std::ios::binary);
  return stream;
}

StagedFd ChangeSet::stageFileFd(const std::string& path, uint64_t sizeHint,
                                uint32_t mode, std::string* temporary,
                                bool* replaced) {
  return StagedFd(createStaged(path, sizeHint, mode, temporary, replaced));
}

void ChangeSet::forget(const std::string& path) {
  auto found = entries_.find(path);
  if (found == entries_.end()) return;
  if (found->second.kind == ChangeKind::StagedFile) {
    unlink(found->second.source.c_str());
  }
  entries_.erase(found);
}

void ChangeSet::retarget(const std::string& from, const std::string& to) {
  auto found = entries_.find(from);
  if (found == entries_.end() || found->second.kind != ChangeKind::StagedFile) {
    return;
  }
  std::string temporary = found->second.source;
  entries_.erase(found);
  // claimStagedFiles knows a temporary file by where it lies: in "/ram" or
  // above its target. One beside the old target may not be above the new.
  const std::string directory = parentDir(temporary);
  if (directory != layout_.ram && !isAncestorOf(directory, to)) {
    std::string common = directory;
    while (!isAncestorOf(common, to) && common != "/" && common != ".") {
      common = parentDir(common);
    }
    const std::string moved =
        common + temporary.substr(temporary.rfind('/'));
    struct stat status;
    if (lstat(moved.c_str(), &status) != 0 &&
        rename(temporary.c_str(), moved.c_str()) == 0) {
      temporary = moved;
    }
  }
  setEntry(to, ChangeKind::StagedFile, temporary);
}

void ChangeSet::markReplacesStray(const std::string& path) {
  auto found = entries_.find(path);
  if (found != entries_.end() && found->second.kind == ChangeKind::StagedFile) {
    found->second.replacesStray = true;
  }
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

bool ChangeSet::mayChange(const std::string& path, const std::string* source,
                          std::vector<Failure>* failures) {
  for (const std::string* checked : {&path, source}) {
    if (checked == nullptr) continue;
    if (!isOwnPath(*checked)) {
      failures->push_back({"change", *checked,
                           "not a path under " + layout_.flash + " or " +
                               layout_.ram});
      return false;
    }
    // Paths come in order, and most share the directory of the one
    // before, which needs no second look.
    if (isDirectoryOf(lastInside_, *checked)) continue;
    std::string blocker;
    const std::string directory = parentDir(*checked);
    if (placements_.check(directory, &blocker) == Placement::Outside) {
      failures->push_back({"change", *checked,
                           blocker + " leads outside " + layout_.flash +
                               " and " + layout_.ram});
      return false;
    }
    lastInside_ = directory;
  }
  return true;
}

std::vector<const std::pair<const std::string, ChangeSet::Entry>*>
ChangeSet::commitOrder() const {
  std::vector<const std::pair<const std::string, Entry>*> order;
  order.reserve(entries_.size());
  for (bool inDatabase : {false, true}) {
    for (bool moves : {false, true}) {
      for (const auto& item : entries_) {
        if (isUnder(item.first, layout_.database) == inDatabase &&
            isMove(item.second.kind) == moves) {
          order.push_back(&item);
        }
      }
    }
  }
  return order;
}

bool ChangeSet::commit(bool showProgress, std::vector<Failure>* failures) {
  std::vector<Failure> ignored;
  if (failures == nullptr) failures = &ignored;
  const size_t failedBefore = failures->size();
  auto fail = [failures](const char* action, const std::string& path,
                         int error) {
    failures->push_back({action, path, std::strerror(error)});
  };

  bool removes = false;
  TouchedFileSystems touched;
  for (const auto& [path, entry] : entries_) {
    if (entry.kind == ChangeKind::Unlink) removes = true;
    if (isMove(entry.kind)) touched.add(parentDir(entry.source));
  }
  // Only emptying a directory needs to know which files are still to move.
  FileIds pendingSources;
  if (removes) {
    for (const auto& [path, entry] : entries_) {
      struct stat status;
      if (isMove(entry.kind) && lstat(entry.source.c_str(), &status) == 0) {
        pendingSources.insert({status.st_dev, status.st_ino});
      }
    }
  }

  // Links the set itself makes can change where a directory leads, so the
  // answers are asked afresh for this commit and after every link.
  placements_.forget();
  lastInside_.clear();
  lastPlaced_.clear();
  Spinner* spinner = showProgress ? &spinner_ : nullptr;
  bool movedYet = false;
  bool inDatabase = false;
  // Files come in path order, so most share the parent of the one before.
  std::string madeDirectory;
  for (const auto* item : commitOrder()) {
    const std::string& path = item->first;
    const Entry& entry = item->second;
    if (!inDatabase && isUnder(path, layout_.database)) {
      inDatabase = true;
      // The files outside are on the disk before the database says that
      // they are there.
      if (movedYet) touched.sync();
    }
    if (!isMove(entry.kind)) {
      if (!mayChange(path, nullptr, failures)) continue;
      if (entry.kind == ChangeKind::Unlink) {
        if (unlink(path.c_str()) != 0) {
          std::string failed;
          if (errno == EISDIR) {
            if (!removeDirectory(path, pendingSources, &failed)) {
              fail("remove", failed, errno);
            }
          } else if (errno != ENOENT) {
            // Already gone is what was wanted (a run killed half-way
            // removed it before).
            fail("remove", path, errno);
          }
        }
      } else {
        if (!makeDirs(parentDir(path))) {
          fail("make directory", parentDir(path), errno);
          continue;
        }
        unlink(path.c_str());
        if (symlink(entry.source.c_str(), path.c_str()) != 0) {
          fail("link", path, errno);
        }
        placements_.forget();
        lastInside_.clear();
        lastPlaced_.clear();
      }
      touched.add(parentDir(path));
      continue;
    }
    if (!movedYet) {
      // A rename is written to the disk independently of the data it names:
      // a power cut after it could leave a file in place with its contents
      // lost. One sync of the staging file systems before the first move
      // makes the data durable at the price of one wait, not one per file.
      touched.sync();
      movedYet = true;
    }
    // A staged file was made by this set, in a place it looked at then.
    if (!mayChange(path,
                   entry.kind == ChangeKind::StagedFile ? nullptr : &entry.source,
                   failures)) {
      continue;
    }
    std::string directory = parentDir(path);
    if (directory != madeDirectory) {
      if (!makeDirs(directory)) {
        fail("make directory", directory, errno);
        continue;
      }
      madeDirectory = directory;
    }
    if (rename(entry.source.c_str(), path.c_str()) == 0) continue;
    if (errno != EXDEV) {
      fail("move", path, errno);
      continue;
    }
    // copyFile writes a temporary copy beside path, syncs it and renames
    // it into place, so the file is whole, old or new, at any moment. The
    // free-space check has made sure that both fit for that moment; an old
    // file is removed first to make room only when nothing installed owns
    // it.
    bool copied = copyFile(entry.source, path, spinner);
    if (!copied && errno == ENOSPC && entry.replacesStray &&
        unlink(path.c_str()) == 0) {
      copied = copyFile(entry.source, path, spinner);
    }
    if (!copied) {
      fail("copy", path, errno);
    } else if (entry.kind == ChangeKind::StagedFile) {
      // Placed, the staged file is of no more use; in "/ram" it would only
      // take memory until the next boot. A plain move's source (a package
      // file) is not the set's to delete.
      unlink(entry.source.c_str());
    }
    touched.add(directory);
  }
  touched.sync();
  ancestors_.clear();
  spaces_.clear();
  return failures->size() == failedBefore;
}

void ChangeSet::claimStagedFiles() {
  for (auto& [path, entry] : entries_) {
    // A file behind a directory that leads elsewhere is nobody's to take:
    // it stays a plain move, which the commit refuses.
    if (entry.kind == ChangeKind::Move &&
        isStagedTemporary(entry.source, path, layout_.ram) &&
        placements_.check(parentDir(entry.source), nullptr) ==
            Placement::Inside) {
      entry.kind = ChangeKind::StagedFile;
    }
  }
}

void ChangeSet::cancel() {
  for (const auto& [path, entry] : entries_) {
    if (entry.kind == ChangeKind::StagedFile) unlink(entry.source.c_str());
  }
  entries_.clear();
  ancestors_.clear();
  spaces_.clear();
  placements_.forget();
  lastPlaced_.clear();
}

bool ChangeSet::writeManifest(const std::string& file) const {
  // Written under a temporary name and renamed into place, so that a run
  // that dies or fills its disk half-way never leaves part of a change set
  // for a later "--commit" to carry out.
  std::string temporary;
  int fd = makeTempFile(parentDir(file), &temporary);
  if (fd < 0) return false;
  close(fd);
  std::ofstream out(temporary,
                    std::ios::out | std::ios::trunc | std::ios::binary);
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
  if (out.fail() || rename(temporary.c_str(), file.c_str()) != 0) {
    int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    return false;
  }
  return true;
}

bool ChangeSet::readManifest(const std::string& file,
                             std::vector<std::string>* skipped) {
  std::string text;
  if (readRegularFile(file, kTextFileLimit, &text) != FileRead::Read) {
    return false;
  }
  size_t at = 0;
  for (;;) {
    size_t end = text.find('\n', at);
    // The end of the file also reads as an empty line; so does a last line
    // without its newline, which a whole MANIFEST never has.
    if (end == std::string::npos) return true;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) return true;
    std::vector<std::string> fields = splitAtSpaces(line);
    if (fields.size() < 2) return false;
    const std::string& tag = fields[0];
    if (tag != "U" && tag != "L" && tag != "M") {
      // Lines with any other tag are skipped, for MANIFESTs of newer runs.
      continue;
    }
    if (tag != "U" && fields.size() < 3) return false;
    // A MANIFEST in "/ram" may have been written by anyone: it may change
    // only the installer's own file systems. A link's text is free.
    if (!isOwnPath(fields[1]) || (tag == "M" && !isOwnPath(fields[2]))) {
      if (skipped != nullptr) skipped->push_back(line);
      continue;
    }
    if (tag == "U") {
      setEntry(fields[1], ChangeKind::Unlink, "");
    } else if (tag == "L") {
      setEntry(fields[1], ChangeKind::Symlink, fields[2]);
    } else {
      // This run does not own the file, so it is a plain Move.
      setEntry(fields[1], ChangeKind::Move, fields[2]);
    }
  }
}

bool ChangeSet::hasRoomForChanges() const {
  FsSpace boot;
  FsSpace flash;
  projectSpace(*this, &boot, &flash);
  return fitsThroughout(boot) && fitsThroughout(flash);
}

const ChangeSet::Entry* ChangeSet::find(const std::string& path) const {
  auto found = entries_.find(path);
  return found == entries_.end() ? nullptr : &found->second;
}
