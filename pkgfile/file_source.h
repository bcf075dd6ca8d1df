#ifndef INSTALLER_PKGFILE_FILE_SOURCE_H_
#define INSTALLER_PKGFILE_FILE_SOURCE_H_

#include <istream>
#include <streambuf>
#include <string>

// A read-only stream buffer over a file descriptor. Unlike the standard
// file buffer it never throws: a read error (EIO on flash, a directory
// opened by mistake) ends the stream, and error() keeps its errno. Package
// bytes are read through the part stream buffer, which calls its source
// directly, where an exception would end the whole process.
//
// Keeps a get area of kBufferSize bytes; a bulk read at least that large
// goes straight to read() into the caller's buffer. One byte can always be
// put back after a read.
class FdStreamBuf : public std::streambuf {
 public:
  static constexpr size_t kBufferSize = 65536;

  // fd is closed by the destructor only when owned.
  FdStreamBuf(int fd, bool owned);
  ~FdStreamBuf() override;
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;

  // The errno of the first failed read or seek, 0 when none failed.
  int error() const { return error_; }

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* buffer, std::streamsize count) override;
  std::streamsize showmanyc() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode mode) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;

 private:
  // read() with EINTR retried; -1 (and error_ set) on failure.
  ssize_t readSome(char* buffer, size_t count);

  const int fd_;
  const bool owned_;
  int error_ = 0;
  // buffer_[0] holds the byte before the get area after a direct read, so
  // that it can be put back.
  char buffer_[kBufferSize + 1];
};

// Opens path read-only, following links, without ever waiting: anything
// that is not a regular file (a FIFO, a device, a directory) is refused,
// since reading it could block for ever or never end. -1 with errno set
// when path is missing or cannot be opened; EINVAL when it is not a
// regular file. The descriptor is blocking again when it is handed back.
// Without followLinks a link at path is refused too (ELOOP).
int openRegularFile(const std::string& path, bool followLinks = true);

// How reading a small text file ended.
enum class FileRead {
  Read,        // *contents holds the whole file
  Missing,     // nothing at path (or a directory on the way is missing)
  Unusable,    // not a regular file, longer than the limit, or unreadable
};

// Reads the whole regular file at path into *contents when it holds at
// most limit bytes. Files the installer keeps on flash and in "/ram" may
// have been replaced by anything; the limit keeps a planted giant from
// filling memory.
FileRead readRegularFile(const std::string& path, size_t limit,
                         std::string* contents);

// The largest database, schedule or MANIFEST text file that is read: far
// above what any package's entry lists or file list come to.
constexpr size_t kTextFileLimit = 16u << 20;

// An input stream over a regular file opened read-only (openRegularFile),
// or over a borrowed descriptor (standard input).
class FileSource : public std::istream {
 public:
  explicit FileSource(const std::string& path);
  explicit FileSource(int fd);
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Whether the file could be opened; the stream is bad when it could not.
  bool isOpen() const { return open_; }
  int error() const { return buffer_.error(); }

 private:
  static int openReadOnly(const std::string& path, bool* open);

  bool open_ = false;
  FdStreamBuf buffer_;
};

#endif  // INSTALLER_PKGFILE_FILE_SOURCE_H_
