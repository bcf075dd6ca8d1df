#ifndef INSTALLER_STORE_FILE_UTIL_H_
#define INSTALLER_STORE_FILE_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

class Platform;

// The small file helpers of the change set: parent directories, creating
// directory chains and copying a file across file systems with a spinner.
// They report nothing; callers see only the result.

// The directory holding path: trailing "/" removed, then POSIX dirname.
// "/flash/var/pdb/x/" gives "/flash/var/pdb"; "/" and "" give ".".
std::string parentDir(const std::string& path);

// Creates directory (mode 0777 less the umask) and any missing parents.
// True when the directory is there at the end; false with errno set when
// it could not be made.
bool makeDirs(const std::string& directory);

// Creates a new empty file named "tmp" plus six random characters in
// directory (mkstemp, mode 0600) and returns its open descriptor, which
// the caller closes, with its path in *path. -1 with errno set when it
// cannot be created; *path is then unchanged. Any directory length works.
int makeTempFile(const std::string& directory, std::string* path);

// Writes all of data to fd, retrying on EINTR and after short writes, so
// that a failure leaves the system's reason in errno. False when the file
// system refuses; a write that makes no progress counts as ENOSPC.
bool writeAll(int fd, const char* data, size_t size);

// Whether name (a bare file name) has the form makeTempFile gives: "tmp"
// and six letters or digits.
bool isTemporaryName(const std::string& name);

// Whether the regular files a and b hold the same bytes with the same
// permission bits. False when either cannot be read.
bool sameFile(const std::string& a, const std::string& b);

// The progress mark of long copies: one of "|/-\" on the console, moved
// on at most once per 20 ticks (0.2 s). The first step prints a character;
// every later one backspaces over the previous character first, so the
// caller rubs out the last one with "\b " when it is done.
class Spinner {
 public:
  // platform (the tick clock) and out are borrowed and must outlive the
  // spinner.
  Spinner(Platform& platform, std::ostream& out);
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Called after every chunk of work; draws only when it is time to.
  void advance();

 private:
  Platform& platform_;
  std::ostream& out_;
  uint32_t lastTick_ = 0;  // 0: nothing shown yet
  unsigned index_ = 0;
};

// Copies the regular file source to destination with the source's
// permission bits, in 16384-byte chunks, advancing spinner (when not null)
// after each chunk. The copy is written under a temporary name in the
// destination's directory and renamed into place, so a failure part-way
// leaves whatever was at destination untouched and removes the temporary
// copy. The copy is synced before the rename that puts it in place. False when source is missing, a link or not a regular file, or any
// read, write, close or the rename fails; errno then tells the last
// failure.
bool copyFile(const std::string& source, const std::string& destination,
              Spinner* spinner);

#endif  // INSTALLER_STORE_FILE_UTIL_H_
