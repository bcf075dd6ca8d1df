#ifndef INSTALLER_STORE_FILE_SYSTEM_SYNC_H_
#define INSTALLER_STORE_FILE_SYSTEM_SYNC_H_

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

// The file systems a commit touches, each held by one open directory on it,
// so that each can be synced on its own: a sync of every file system of the
// machine would also wait for writes that are none of this run's business.
class TouchedFileSystems {
 public:
  TouchedFileSystems() = default;
  TouchedFileSystems(const TouchedFileSystems&) = delete;
  TouchedFileSystems& operator=(const TouchedFileSystems&) = delete;
  ~TouchedFileSystems();

  // Notes the file system of directory. One that is gone holds nothing to
  // sync; one that cannot be looked at is caught by a sync of everything.
  void add(const std::string& directory);

  // Writes back everything on the noted file systems, or on all of them
  // when one cannot be synced alone.
  void sync() const;

 private:
  struct Held {
    dev_t device;
    int fd;
  };
  std::string last_;
  std::set<std::string> directories_;
  std::vector<Held> held_;
  bool syncEverything_ = false;
};

// Identities (device, inode) of files.
using FileIds = std::set<std::pair<dev_t, ino_t>>;

// Empties directory of every entry whose name does not begin with "." (and
// of none of the files in keep), then removes it; a directory that keeps
// something (a dot file, a subdirectory, a file still to be moved) stays.
// Returns false with errno set, and *failed naming the path, when a file
// could not be removed for any other reason.
bool removeDirectory(const std::string& directory, const FileIds& keep,
                     std::string* failed);

#endif  // INSTALLER_STORE_FILE_SYSTEM_SYNC_H_
