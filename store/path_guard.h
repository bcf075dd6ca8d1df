#ifndef INSTALLER_STORE_PATH_GUARD_H_
#define INSTALLER_STORE_PATH_GUARD_H_

#include <map>
#include <string>
#include <vector>

// Paths that come from files on flash or in "/ram" (a package's file list,
// a saved MANIFEST) may have been written by anyone, and a directory on
// flash may have been replaced by a link to anywhere. These checks keep
// every change the installer makes inside its own file systems.

// Whether path lies lexically under root: root, "/", then one or more
// components none of which is empty, "." or "..". Links are not looked at.
bool isConfinedPath(const std::string& path, const std::string& root);

// Where a directory ends up once every link on the way is followed.
enum class Placement {
  Inside,         // under one of the roots
  Outside,        // somewhere else, or behind a link that leads nowhere
  NotADirectory,  // an existing ancestor is a file, so nothing can go there
};

// Answers, for directories that may not exist yet, whether what is created
// in them lands inside the roots: the directory, or its nearest existing
// ancestor, is resolved through its links and compared with the resolved
// roots. Answers are remembered per directory; forget() drops them when
// links may have changed.
class PlacementGuard {
 public:
  // The roots ("/flash", "/ram") as the layout names them; a root that
  // does not exist holds nothing.
  explicit PlacementGuard(std::vector<std::string> roots);

  // *blocker (when not null) receives the existing path that leads outside
  // or is not a directory.
  Placement check(const std::string& directory, std::string* blocker);

  void forget() { known_.clear(); }

 private:
  struct Answer {
    Placement placement;
    std::string blocker;
  };
  Answer resolve(const std::string& directory);

  std::vector<std::string> roots_;
  std::vector<std::string> resolvedRoots_;
  bool rootsResolved_ = false;
  std::map<std::string, Answer> known_;
};

#endif  // INSTALLER_STORE_PATH_GUARD_H_
