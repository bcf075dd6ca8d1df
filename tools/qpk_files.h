#ifndef INSTALLER_TOOLS_QPK_FILES_H_
#define INSTALLER_TOOLS_QPK_FILES_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Reading qpk's input files and writing its output files, shared by the
// commands. Errors come back as text ready to follow "qpk: ", naming the
// path.

// The whole file at path into *content; false with the reason in *error.
// For small inputs only: packages and images are streamed (InputFile).
bool readWholeFile(const std::string& path, std::string* content,
                   std::string* error);

// A regular file opened for reading, without waiting: a FIFO or device
// named as input is refused instead of hanging the tool. Closed when
// destroyed.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // follow false: a symbolic link at path is refused too.
  bool open(const std::string& path, std::string* error, bool follow = true);
  uint64_t size() const { return size_; }
  // Exactly size bytes at offset; false (with *error) on a short read.
  bool readExactly(uint64_t offset, void* buffer, size_t size,
                   std::string* error) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
};

// A file written in full to a temporary file beside its target, and moved
// into place only by commit, once every byte is on disk: a failure never
// leaves a half-written file at the target. The temporary file is removed
// when the OutputFile is destroyed uncommitted.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // mode is applied through the process umask.
  bool open(const std::string& path, mode_t mode, std::string* error);
  // Appends at the end.
  bool append(const void* bytes, size_t size, std::string* error);
  bool append(const std::string& bytes, std::string* error) {
    return append(bytes.data(), bytes.size(), error);
  }
  // Overwrites bytes already written.
  bool writeAt(uint64_t offset, const void* bytes, size_t size,
               std::string* error);
  // Reads back bytes already written.
  bool readAt(uint64_t offset, void* bytes, size_t size, std::string* error);
  uint64_t size() const { return size_; }
  // Flushes to disk and moves the file into place. With replace false an
  // existing target is an error ("PATH already exists"), checked
  // atomically by linking rather than renaming.
  bool commit(bool replace, std::string* error);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
  std::string temp_;
};

// Writes content through an OutputFile in one go.
bool writeFileSafely(const std::string& path, const std::string& content,
                     mode_t mode, bool replace, std::string* error);

#endif  // INSTALLER_TOOLS_QPK_FILES_H_
