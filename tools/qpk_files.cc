/*
 * Wraps POSIX descriptors for reading qpk's inputs and writing its outputs. InputFile opens
 * without blocking, refuses anything but a regular file, and reads at explicit offsets with pread,
 * so no shared file position is involved. OutputFile writes to a mkstemp file beside the target,
 * and only commit, after fsync and close, places it by rename or link. Any temporary name still
 * present when the object is destroyed is unlinked.
 */
#include "tools/qpk_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Gives "WHAT PATH: " followed by the strerror text of error.
std::string reason(const std::string& what, const std::string& path,
                   int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// Reads exactly size bytes at offset; with fewer there, *shortRead is set
// and false returned, as on an error (errno then set).
bool preadFully(int fd, uint64_t offset, void* buffer, size_t size,
                bool* shortRead) {
  char* at = static_cast<char*>(buffer);
  *shortRead = false;
  // pread may return fewer bytes than asked, so the loop moves offset and buffer on until size
  // reaches 0. A return of 0 is end of file: it counts as a short read and sets no errno, which is
  // why callers word that case without errno.
  while (size > 0) {
    ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *shortRead = n == 0;
      return false;
    }
    at += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool readWholeFile(const std::string& path, std::string* content,
                   std::string* error) {
  InputFile file;
  if (!file.open(path, error)) return false;
  // A zero-size file gives an empty string, because the loop in preadFully does nothing for size
  // 0.
  std::string bytes(file.size(), '\0');
  if (!file.readExactly(0, &bytes[0], bytes.size(), error)) return false;
  *content = std::move(bytes);
  return true;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::open(const std::string& path, std::string* error,
                     bool follow) {
  path_ = path;
  // O_NONBLOCK lets opening a FIFO with no writer return at once, so the S_ISREG check below can
  // refuse it instead of hanging.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  fd_ = ::open(path.c_str(), flags);
  // With O_NOFOLLOW, ELOOP means the last path component is a symbolic link, so that case gets its
  // own message.
  if (fd_ < 0) {
    *error = errno == ELOOP && !follow
                 ? path + ": a symbolic link"
                 : path + ": " + std::strerror(errno);
    return false;
  }
  struct stat status;
  if (::fstat(fd_, &status) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  // The size is fixed here; a file that shrinks later is caught as a short read in readExactly.
  size_ = static_cast<uint64_t>(status.st_size);
  return true;
}

bool InputFile::readExactly(uint64_t offset, void* buffer, size_t size,
                            std::string* error) const {
  bool shortRead = false;
  if (preadFully(fd_, offset, buffer, size, &shortRead)) return true;
  *error = shortRead
               ? path_ + ": shorter than expected (changed while it was read?)"
               : reason("cannot read", path_, errno);
  return false;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool OutputFile::open(const std::string& path, mode_t mode,
                      std::string* error) {
  path_ = path;
  std::string temp = path + ".tmpXXXXXX";
  // mkstemp replaces the six X characters with a unique name and creates the file with mode 0600.
  // It sits in the target's directory, so the later rename or link stays within one file system.
  fd_ = ::mkstemp(&temp[0]);
  if (fd_ < 0) {
    *error = reason("cannot create a file beside", path, errno);
    return false;
  }
  temp_ = temp;
  // The umask can only be read by setting it, so it is set to 0 and put straight back. fchmod
  // ignores the umask, so the mask is applied by hand: mode 0644 with umask 027 gives 0640.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd_, mode & ~mask) != 0) {
    *error = reason("cannot write", path, errno);
    return false;
  }
  return true;
}

bool OutputFile::writeAt(uint64_t offset, const void* bytes, size_t size,
                         std::string* error) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A pwrite that writes 0 bytes sets no errno, so it is reported as EIO.
    if (n <= 0) {
      *error = reason("cannot write", path_, n < 0 ? errno : EIO);
      return false;
    }
    at += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
    // size_ tracks the highest offset written, which append uses as the end; an overwrite inside
    // the file leaves it unchanged.
    if (offset > size_) size_ = offset;
  }
  return true;
}

bool OutputFile::append(const void* bytes, size_t size, std::string* error) {
  return writeAt(size_, bytes, size, error);
}

bool OutputFile::readAt(uint64_t offset, void* bytes, size_t size,
                        std::string* error) {
  bool shortRead = false;
  if (preadFully(fd_, offset, bytes, size, &shortRead)) return true;
  *error = reason("cannot read back", path_, shortRead ? EIO : errno);
  return false;
}

bool OutputFile::commit(bool replace, std::string* error) {
  if (::fsync(fd_) != 0) {
    *error = reason("cannot write", path_, errno);
    return false;
  }
  const int fd = fd_;
  // fd_ is cleared before close so the destructor never closes it twice, even when close fails.
  fd_ = -1;
  if (::close(fd) != 0) {
    *error = reason("cannot write", path_, errno);
    return false;
  }
  // rename replaces an existing target atomically, while link fails with EEXIST, which gives the
  // no-replace check without a race. After a link both names exist, so temp_ is kept and the
  // destructor unlinks the temporary one.
  const bool placed = replace ? ::rename(temp_.c_str(), path_.c_str()) == 0
                              : ::link(temp_.c_str(), path_.c_str()) == 0;
  const int savedErrno = errno;
  if (placed && replace) {
    temp_.clear();  // renamed: nothing left to remove
  }
  if (!placed) {
    *error = savedErrno == EEXIST ? path_ + " already exists"
                                  : reason("cannot create", path_, savedErrno);
    return false;
  }
  return true;
}

// Stops at the first step that fails; the destructor then removes the temporary file.
bool writeFileSafely(const std::string& path, const std::string& content,
                     mode_t mode, bool replace, std::string* error) {
  OutputFile out;
  return out.open(path, mode, error) && out.append(content, error) &&
         out.commit(replace, error);
}
