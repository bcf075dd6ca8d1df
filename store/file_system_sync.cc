/*
 * Collects the directories a commit wrote to and keeps one open descriptor per distinct device, so
 * that sync can run syncfs on each touched file system; if a directory could not be examined or
 * any syncfs fails, it falls back to a whole-machine sync. add is called for each directory before
 * sync, and the destructor closes the held descriptors. removeDirectory unlinks the entries of a
 * directory that are not in keep, then tries rmdir. A directory that still holds entries is left
 * in place, and the first real failure is reported through errno and *failed.
 */
#include "store/file_system_sync.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TouchedFileSystems::~TouchedFileSystems() {
  for (const Held& held : held_) close(held.fd);
}

void TouchedFileSystems::add(const std::string& directory) {
  // Most files of a run are staged in one directory.
  if (directory == last_) return;
  last_ = directory;
  // last_ only catches repeats in a row; the set makes sure each path is opened at most once, even
  // when calls alternate between directories.
  if (!directories_.insert(directory).second) return;
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A missing path or a non-directory leaves nothing to sync; any other error forces the
    // fallback.
    if (errno != ENOENT && errno != ENOTDIR) syncEverything_ = true;
    return;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    syncEverything_ = true;
    close(fd);
    return;
  }
  // A directory on an already held device is closed again, because syncfs on either descriptor
  // writes back the same file system.
  for (const Held& held : held_) {
    if (held.device == status.st_dev) {
      close(fd);
      return;
    }
  }
  held_.push_back({status.st_dev, fd});
}

void TouchedFileSystems::sync() const {
  if (!syncEverything_) {
    bool synced = true;
    for (const Held& held : held_) {
      if (syncfs(held.fd) != 0) {
        synced = false;
        break;
      }
    }
    if (synced) return;
  }
  ::sync();
}

bool removeDirectory(const std::string& directory, const FileIds& keep,
                     std::string* failed) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    *failed = directory;
    return errno == ENOENT;
  }
  bool removed = true;
  int error = 0;
  while (struct dirent* item = readdir(dir)) {
    // This skips ".", ".." and every dot file, so a dot file makes the later rmdir fail with
    // ENOTEMPTY.
    if (item->d_name[0] == '.') continue;
    std::string child = directory + "/" + item->d_name;
    struct stat status;
    // lstat identifies a link by itself rather than by its target; if lstat fails, the entry is
    // unlinked anyway.
    if (!keep.empty() && lstat(child.c_str(), &status) == 0 &&
        keep.count({status.st_dev, status.st_ino}) != 0) {
      continue;
    }
    // Subdirectories give EISDIR and stay; only the first real failure is recorded, because
    // removed guards the assignment.
    if (unlink(child.c_str()) != 0 && errno != ENOENT && errno != EISDIR &&
        removed) {
      removed = false;
      error = errno;
      *failed = child;
    }
  }
  closedir(dir);
  if (rmdir(directory.c_str()) != 0 && errno != ENOTEMPTY &&
      errno != EEXIST && errno != ENOENT && removed) {
    removed = false;
    error = errno;
    *failed = directory;
  }
  // closedir and rmdir may have overwritten errno, so it is reset to the first failure, or to 0
  // when there was none.
  errno = error;
  return removed;
}
