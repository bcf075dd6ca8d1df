#ifndef INSTALLER_STORE_CHANGE_SET_H_
#define INSTALLER_STORE_CHANGE_SET_H_

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "store/file_util.h"
#include "store/path_guard.h"
#include "store/space_check.h"

class Platform;
struct Layout;

// What happens to a path when the change set is committed. The values are
// fixed; no kind has the value 2.
enum class ChangeKind : uint32_t {
  Move = 0,        // rename source to the path (copy across file systems)
  StagedFile = 1,  // as Move; source is a temporary file the set owns
  Symlink = 3,     // make the path a symbolic link whose text is source
  Unlink = 4,      // remove the path; a directory is emptied and removed
};

// The open temporary file of a staged file, for writers that want no stream
// buffer between their data and the file (the unpacker). Closes the
// descriptor when destroyed unless close() came first. Not copyable; it can
// be moved from.
class StagedFd {
 public:
  StagedFd() = default;
  explicit StagedFd(int fd) : fd_(fd) {}
  StagedFd(StagedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StagedFd& operator=(StagedFd&& other) noexcept;
  StagedFd(const StagedFd&) = delete;
  StagedFd& operator=(const StagedFd&) = delete;
  ~StagedFd();

  bool isOpen() const { return fd_ >= 0; }
  // Writes all of data, retrying after interruptions. False with errno set
  // when the file system refuses (a write that makes no progress counts as
  // ENOSPC).
  [[nodiscard]] bool write(const char* data, size_t size);
  // Closes the descriptor. False with errno set when close reports a failed
  // write-back, or when nothing was open (EBADF).
  [[nodiscard]] bool close();

 private:
  int fd_ = -1;
};

// Every file-system change of a run, keyed by the path that changes, at
// most one per path. Paths are compared byte-wise as written, and every
// pass over the set goes in that order. New contents are written at once
// into temporary files that the set owns; nothing reaches its final place
// until commit(). A set can instead be written to a MANIFEST file for a
// later run, or cancelled.
//
// Destroying the set deletes no file: after writeManifest the temporary
// files must outlive this process. Call cancel() to drop them.
class ChangeSet {
 public:
  struct Entry {
    ChangeKind kind;
    // The file to move in (Move, StagedFile), the link text (Symlink), or
    // empty (Unlink).
    std::string source;
    // A StagedFile whose path holds a file that nothing installed owns (a
    // run killed in its commit may have left one): it may be removed
    // before its replacement is copied in, where the two do not fit side
    // by side. Not kept in a MANIFEST.
    bool replacesStray = false;
  };

  // layout gives "/ram" (the fallback for temporary files) and the two
  // flash file systems of the free-space check; platform is the tick clock
  // of the spinner, which draws on console. All three are borrowed and must
  // outlive the set.
  ChangeSet(const Layout& layout, Platform& platform, std::ostream& console);
  ChangeSet(const ChangeSet&) = delete;
  ChangeSet& operator=(const ChangeSet&) = delete;

  // Inserts or replaces the entry of path; a replaced StagedFile's
  // temporary file is deleted.
  void setEntry(const std::string& path, ChangeKind kind,
                const std::string& source);

  // Opens a new temporary file that becomes the content of path at commit.
  // sizeHint (bytes, 0 for none) picks where it is made: on the file system
  // of path's nearest existing ancestor when that has room for the size
  // plus a tenth, otherwise in "/ram". A non-zero mode is applied to the
  // file with chmod. Reports nothing: when the temporary file cannot be
  // made, path is an existing directory (EISDIR), its directory leads
  // outside "/flash" and "/ram" (EPERM) or cannot be one (ENOTDIR, see
  // placementOf), nothing is staged and the stream comes back failed with
  // errno telling why; callers check is_open()/good() and word the
  // failure.
  std::ofstream stageFile(const std::string& path, uint64_t sizeHint,
                          uint32_t mode);
  // As stageFile, handing back the temporary file's descriptor in place of
  // a stream. When the file cannot be made, nothing is staged and the
  // result is not open, with errno telling why.
  // *temporary (when not null) receives the temporary file's path, and
  // *replaced whether an earlier change for path was replaced.
  StagedFd stageFileFd(const std::string& path, uint64_t sizeHint,
                       uint32_t mode, std::string* temporary = nullptr,
                       bool* replaced = nullptr);

  // Marks the StagedFile of path as replacing a file that nothing
  // installed owns (see Entry).
  void markReplacesStray(const std::string& path);

  // Forgets whatever is staged for path, deleting a staged file; the path
  // is then left as it is.
  void forget(const std::string& path);

  // Sends the content staged for from to to instead (a package disabled or
  // enabled in the run that installed it): no copy is made, and from is
  // then left as it is. The temporary file moves, within its file system,
  // to a directory above both paths, where a saved set still knows it for
  // its own. Nothing happens unless from has a StagedFile.
  void retarget(const std::string& from, const std::string& to);

  // Where a file staged for path would land: whether path's directory,
  // followed through its links, stays inside "/flash" and "/ram"
  // (Outside), and whether it can be a directory at all (NotADirectory:
  // an existing ancestor is a file that nothing in the set removes).
  // *blocker names the existing path at fault.
  Placement placementOf(const std::string& path, std::string* blocker);

  // Stages the removal of path when it exists; otherwise forgets whatever
  // was staged for it (deleting a staged temporary file).
  void removePath(const std::string& path);

  // Whether the directory path may be reused for new content: false when
  // something other than a removal is staged for it, or it exists as a
  // non-directory, or it cannot be looked up for any reason but absence
  // (a plain file as a parent). A staged removal of it is dropped.
  bool claimDirectory(const std::string& path);

  void movePath(const std::string& source, const std::string& path);
  void linkPath(const std::string& linkText, const std::string& path);

  // One step of a commit that did not succeed: what was to be done to which
  // path, and why not (the system's text for errno, or the reason a path
  // was refused).
  struct Failure {
    std::string action;  // "remove", "link", "move", "copy", "change"
    std::string path;
    std::string reason;
  };

  // Carries out every entry, in commitOrder(): removals and links before
  // moves, and everything outside the package database before anything in
  // it, so that a database entry is complete only once the files it names
  // are in place, and its "version" file, last of its entry, comes last of
  // all. Missing parent directories are made on the way. The file systems
  // that hold staged files are synced before the first move, so that no
  // file reaches its place before its data is on the disk; a file copied
  // in from another file system is written under a temporary name, synced
  // and renamed into place, and the staged file it came from is deleted.
  // Everything is synced once more at the end. An entry whose path (or,
  // for a move, source) is not a plain path under "/flash" or "/ram", or
  // whose directory leads elsewhere through a link, is refused. Never
  // stops early: each step that fails or is refused is skipped and
  // appended to failures (when not null). With showProgress, copies turn
  // the spinner. The entries stay in the set. False when any step failed.
  bool commit(bool showProgress, std::vector<Failure>* failures = nullptr);

  // The entries in the order commit() carries them out: removals and links
  // outside the package database, then moves outside it, then removals
  // and links inside it, then moves inside it; each group in path order.
  std::vector<const std::pair<const std::string, Entry>*> commitOrder() const;

  // Deletes the temporary files the set owns and empties it.
  void cancel();

  // Takes ownership of the sources of Move entries (as readManifest makes
  // them) that have the form of this program's temporary files: named
  // "tmp" plus six letters or digits, lying in "/ram" or in a directory
  // above their target. They become StagedFile entries, which cancel()
  // deletes. Package files and the received image never have that form.
  // A source whose directory leads outside "/flash" and "/ram" is not
  // taken.
  void claimStagedFiles();

  // One line per entry in path order: "U path", "L path text",
  // "M path source". The temporary files stay. The file is written under a
  // temporary name beside it and renamed into place, so it is either the
  // whole set or not there. False (errno telling why) when it cannot be
  // written; an older file of that name then stays as it was.
  bool writeManifest(const std::string& file) const;

  // Adds the entries of a MANIFEST file; moves come back as Move, so this
  // set does not own their files. True when the file was read to its end
  // or to an empty line; false when it cannot be opened, is not a regular
  // file or is too large, or at the first malformed line. Entries read
  // before a failure stay. A line whose path (or, for "M", source) is not
  // a plain path under "/flash" or "/ram" is left out and, when skipped is
  // not null, appended to it for the caller to report.
  bool readManifest(const std::string& file,
                    std::vector<std::string>* skipped = nullptr);

  // Whether flashBoot and flash keep more than 16 free blocks, and free
  // inodes, at every point of the commit (projectSpace).
  bool hasRoomForChanges() const;

  const Layout& layout() const { return layout_; }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::map<std::string, Entry>& entries() const { return entries_; }
  // The entry of path, or nullptr.
  const Entry* find(const std::string& path) const;

 private:
  // Makes the temporary file for path (see stageFile) and stages it;
  // returns its open descriptor, or -1 with errno when it cannot be made.
  int createStaged(const std::string& path, uint64_t sizeHint, uint32_t mode,
                   std::string* temporary = nullptr, bool* replaced = nullptr);
  // Where the temporary file of path goes: the nearest existing ancestor
  // of path when its file system has room for sizeHint plus a tenth, else
  // "/ram". *parentMissing is set when the walk up the tree found that
  // path's directory does not exist (and so neither does path).
  std::string stagingDirectory(const std::string& path, uint64_t sizeHint,
                               bool* parentMissing);

  // Whether path (a target or a move's source) is a plain path under
  // "/flash" or "/ram".
  bool isOwnPath(const std::string& path) const;
  // Whether the commit may change path (and take source, when given):
  // both plain paths under "/flash" or "/ram" whose directories do not
  // lead elsewhere. Appends why not to failures (when not null).
  bool mayChange(const std::string& path, const std::string* source,
                 std::vector<Failure>* failures);

  const Layout& layout_;
  Spinner spinner_;
  PlacementGuard placements_;
  // The directory the commit last found inside "/flash" or "/ram", and the
  // one staging last found so.
  std::string lastInside_;
  std::string lastPlaced_;
  std::map<std::string, Entry> entries_;
  // Where the temporary files of a directory's files go when there is room,
  // and the file system that is on.
  struct StagingAncestor {
    std::string path;
    uint64_t fileSystem;
  };
  // The free space of a file system as last asked, less what was staged on
  // it since, counted generously.
  struct StagingSpace {
    uint64_t freeBytes = 0;
    uint64_t blockSize = 1;
    unsigned stagedSinceAsked = 0;
    void charge(uint64_t bytes);
  };
  // The file system is asked again after this many files at the latest, or
  // when fewer than the margin's bytes would be left beyond what a file
  // needs.
  static constexpr unsigned kStagedBetweenQuestions = 256;
  static constexpr uint64_t kStagingMargin = 1u << 20;

  // Target directory -> its nearest existing ancestor, so that staging many
  // files into one new directory walks up the tree once. Directories change
  // only when the set is committed or cancelled, which forget it.
  std::map<std::string, StagingAncestor> ancestors_;
  // By file system (its statfs identity).
  std::map<uint64_t, StagingSpace> spaces_;
};

#endif  // INSTALLER_STORE_CHANGE_SET_H_
