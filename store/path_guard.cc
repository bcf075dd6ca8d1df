/*
 * Checks whether paths stay under given roots in two ways: lexically, by looking only at the
 * path's components, and on disk, by following links. PlacementGuard::check answers from a
 * per-directory cache and calls resolve only on a miss. On its first miss, resolve runs realpath
 * on every root once. It then climbs from the directory to its nearest existing ancestor and
 * compares that ancestor's real path with the resolved roots. forget() clears the cached answers,
 * but the resolved roots are kept.
 */
#include "store/path_guard.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <utility>

#include "store/file_util.h"

namespace {

// Matching happens only at a component boundary, so "/flashy" is not under "/flash": path[6] is
// 'y', not '/'.
bool isUnder(const std::string& path, const std::string& root) {
  if (path == root) return true;
  // A root of "/" holds everything.
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() &&
         path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool realPath(const std::string& path, std::string* resolved) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return false;
  *resolved = buffer;
  return true;
}

}  // namespace

// The size test rejects both the root itself and root plus "/": "/flash/" has size 7, which is not
// more than 6 + 1.
bool isConfinedPath(const std::string& path, const std::string& root) {
  if (path.size() <= root.size() + 1 ||
      path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') {
    return false;
  }
  size_t start = root.size() + 1;
  // Using "<=" lets a trailing "/" produce one last empty component. For "/flash/bin/", start
  // reaches 11, which is the size, so length is 0 and the path is rejected.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    size_t length = end - start;
    if (length == 0) return false;
    // Comparing only the first length characters of ".." catches both "." and ".." but lets "..."
    // and "a..b" through.
    if (length <= 2 && path.compare(start, length, "..", length) == 0) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

PlacementGuard::PlacementGuard(std::vector<std::string> roots)
    : roots_(std::move(roots)) {}

Placement PlacementGuard::check(const std::string& directory,
                                std::string* blocker) {
  auto found = known_.find(directory);
  if (found == known_.end()) {
    // The answer stays cached even if links change on disk, until forget() is called.
    found = known_.emplace(directory, resolve(directory)).first;
  }
  if (blocker != nullptr) *blocker = found->second.blocker;
  return found->second.placement;
}

PlacementGuard::Answer PlacementGuard::resolve(const std::string& directory) {
  if (!rootsResolved_) {
    rootsResolved_ = true;
    for (const std::string& root : roots_) {
      std::string resolved;
      // A root that realpath cannot resolve is left out, so nothing can fall under it.
      if (realPath(root, &resolved)) resolvedRoots_.push_back(resolved);
    }
  }
  std::string at = directory;
  for (;;) {
    struct stat status;
    if (lstat(at.c_str(), &status) == 0) {
      // realpath follows every link on the way, the last component's too;
      // a link that leads nowhere cannot be trusted with anything.
      std::string resolved;
      if (!realPath(at, &resolved)) return Answer{Placement::Outside, at};
      bool inside = false;
      for (const std::string& root : resolvedRoots_) {
        if (isUnder(resolved, root)) inside = true;
      }
      if (!inside) return Answer{Placement::Outside, at};
      // If the directory is missing and the walk stopped at a file, this case applies. For
      // "/flash/file/new", lstat fails with ENOTDIR, the walk climbs to "/flash/file", which is
      // inside but not a directory, and that path becomes the blocker.
      if (stat(resolved.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return Answer{Placement::NotADirectory, at};
      }
      return Answer{Placement::Inside, std::string()};
    }
    // ENOENT: not there yet; ENOTDIR: something above is a file, which the
    // walk up will meet.
    if (errno != ENOENT && errno != ENOTDIR) {
      return Answer{Placement::Outside, at};
    }
    std::string parent = parentDir(at);
    // The climb stops without finding an existing ancestor when parentDir stops changing, gives
    // ".", or the path is empty. Such a directory counts as Outside.
    if (parent == at || parent == "." || at.empty()) {
      return Answer{Placement::Outside, at};
    }
    at = parent;
  }
}
