/*
 * Reads files through raw descriptors without throwing: openRegularFile opens without blocking and
 * refuses anything but a regular file, readRegularFile reads a small file up to a limit, and
 * FdStreamBuf serves an istream from a descriptor. The buffer keeps buffer_[1..] as its get area
 * and buffer_[0] as the byte just before it, so one byte can be put back after a refill or a
 * direct bulk read. Seeks translate between stream and file position, the file running ahead by
 * the bytes still buffered. FileSource ties an owned or borrowed descriptor to that buffer.
 */
#include "pkgfile/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

FdStreamBuf::FdStreamBuf(int fd, bool owned) : fd_(fd), owned_(owned) {
  // An empty get area at buffer_ + 1 leaves buffer_[0] for the put-back byte; with eback equal to
  // gptr nothing can be put back yet.
  setg(buffer_ + 1, buffer_ + 1, buffer_ + 1);
}

FdStreamBuf::~FdStreamBuf() {
  // A negative fd, from a failed open, is never closed.
  if (owned_ && fd_ >= 0) close(fd_);
}

// Only the first failure's errno is kept in error_; a negative fd returns -1 without setting it.
ssize_t FdStreamBuf::readSome(char* buffer, size_t count) {
  if (fd_ < 0) return -1;
  for (;;) {
    ssize_t got = read(fd_, buffer, count);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (error_ == 0) error_ = errno;
    return -1;
  }
}

FdStreamBuf::int_type FdStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Keep the last byte handed out, so that it can still be put back.
  if (gptr() > eback()) buffer_[0] = gptr()[-1];
  ssize_t got = readSome(buffer_ + 1, kBufferSize);
  // On end of file or error the get area is emptied; nothing records the end, so a later call
  // tries read() again.
  if (got <= 0) {
    setg(buffer_ + 1, buffer_ + 1, buffer_ + 1);
    return traits_type::eof();
  }
  // eback at buffer_ lets sungetc step back onto buffer_[0], the byte kept from the previous fill.
  setg(buffer_, buffer_ + 1, buffer_ + 1 + got);
  return traits_type::to_int_type(*gptr());
}

std::streamsize FdStreamBuf::xsgetn(char* buffer, std::streamsize count) {
  std::streamsize done = 0;
  // What is buffered first, then large remainders straight from the file.
  std::streamsize buffered = egptr() - gptr();
  if (buffered > 0) {
    std::streamsize take = buffered < count ? buffered : count;
    std::memcpy(buffer, gptr(), take);
    gbump(static_cast<int>(take));
    done = take;
  }
  while (done < count) {
    std::streamsize left = count - done;
    // A remainder of kBufferSize or more is read straight into the caller's buffer: count 70000
    // with nothing buffered asks read() for all 70000, while count 100 refills up to 65536 bytes
    // and copies 100.
    if (left >= static_cast<std::streamsize>(kBufferSize)) {
      ssize_t got = readSome(buffer + done, static_cast<size_t>(left));
      // A failed or ended read stops with what was copied so far; xsgetn returns that count, never
      // -1.
      if (got <= 0) break;
      done += got;
      buffer_[0] = buffer[done - 1];
      // The get area is left empty, but eback at buffer_ keeps the caller's last byte available to
      // sungetc.
      setg(buffer_, buffer_ + 1, buffer_ + 1);
    } else {
      if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
      std::streamsize buffered_now = egptr() - gptr();
      std::streamsize take = buffered_now < left ? buffered_now : left;
      std::memcpy(buffer + done, gptr(), take);
      gbump(static_cast<int>(take));
      done += take;
    }
  }
  return done;
}

std::streamsize FdStreamBuf::showmanyc() {
  // Only buffered bytes are promised; the file itself is not asked.
  return egptr() - gptr();
}

FdStreamBuf::pos_type FdStreamBuf::seekoff(off_type offset,
                                           std::ios_base::seekdir direction,
                                           std::ios_base::openmode) {
  const pos_type failed = pos_type(off_type(-1));
  if (fd_ < 0) return failed;
  int whence = SEEK_SET;
  if (direction == std::ios_base::cur && offset == 0) {
    // A plain tell keeps what is buffered.
    off_t here = lseek(fd_, 0, SEEK_CUR);
    if (here < 0) return failed;
    // After one byte is read through a refill that got 65536 bytes, the file offset is 65536 and
    // 65535 are buffered, so tell reports 1.
    return pos_type(off_type(here - (egptr() - gptr())));
  }
  if (direction == std::ios_base::cur) {
    // The file position is ahead of the stream's by what is buffered.
    offset -= egptr() - gptr();
    whence = SEEK_CUR;
  } else if (direction == std::ios_base::end) {
    whence = SEEK_END;
  }
  off_t result = lseek(fd_, static_cast<off_t>(offset), whence);
  if (result < 0) return failed;
  // A seek that moved drops the buffered bytes and the put-back byte; a failed lseek keeps them.
  setg(buffer_ + 1, buffer_ + 1, buffer_ + 1);
  return pos_type(off_type(result));
}

FdStreamBuf::pos_type FdStreamBuf::seekpos(pos_type position,
                                           std::ios_base::openmode mode) {
  return seekoff(off_type(position), std::ios_base::beg, mode);
}

int openRegularFile(const std::string& path, bool followLinks) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come; for a regular file the flag changes nothing and is cleared.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC |
                                    (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat status;
  // A failed fstat and a non-regular file both report EINVAL, replacing fstat's own errno.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  // A failure to read or clear the flags is ignored and the descriptor is still returned.
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

FileRead readRegularFile(const std::string& path, size_t limit,
                         std::string* contents) {
  contents->clear();
  int fd = openRegularFile(path);
  if (fd < 0) {
    // EINVAL from a non-regular file, like any errno other than ENOENT or ENOTDIR, counts as
    // Unusable.
    return errno == ENOENT || errno == ENOTDIR ? FileRead::Missing
                                               : FileRead::Unusable;
  }
  char buffer[16384];
  FileRead result = FileRead::Read;
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = FileRead::Unusable;
      break;
    }
    if (got == 0) break;
    // The file may grow while it is read; the limit holds all the same.
    if (contents->size() + static_cast<size_t>(got) > limit) {
      result = FileRead::Unusable;
      break;
    }
    contents->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  // *contents is kept only after a complete read; any failure leaves it empty.
  if (result != FileRead::Read) contents->clear();
  return result;
}

// Runs while buffer_ is constructed; open_ is declared before buffer_, so its default false is
// already in place and is overwritten here.
int FileSource::openReadOnly(const std::string& path, bool* open) {
  int fd = openRegularFile(path);
  *open = fd >= 0;
  return fd;
}

FileSource::FileSource(const std::string& path)
    : std::istream(nullptr), buffer_(openReadOnly(path, &open_), true) {
  // The istream was constructed with no buffer, since buffer_ did not exist yet; init attaches it
  // now.
  init(&buffer_);
  // A failed open marks the stream bad, so every read fails at once.
  if (!open_) setstate(std::ios_base::badbit);
}

FileSource::FileSource(int fd)
    : std::istream(nullptr), open_(fd >= 0), buffer_(fd, false) {
  init(&buffer_);
  if (!open_) setstate(std::ios_base::badbit);
}
