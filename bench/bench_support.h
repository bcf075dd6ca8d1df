#ifndef INSTALLER_BENCH_BENCH_SUPPORT_H_
#define INSTALLER_BENCH_BENCH_SUPPORT_H_

// What the micro-benchmarks share: package bytes held in memory and read
// through a plain stream buffer (so that the code under test, not a file,
// is what is timed), a sink that takes everything, payloads that look like
// a router's files, and a platform without devices.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/package_builder.h"

namespace bench {

// A seekable read-only stream buffer over bytes it does not own; they must
// outlive it. Bulk reads are one memcpy, as from a well-buffered file.
class MemorySource : public std::streambuf {
 public:
  explicit MemorySource(const std::string& bytes) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode) override {
    off_type base = direction == std::ios_base::beg   ? 0
                    : direction == std::ios_base::cur ? gptr() - eback()
                                                      : egptr() - eback();
    off_type target = base + offset;
    if (target < 0 || target > egptr() - eback()) {
      return pos_type(off_type(-1));
    }
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
};

// An input stream over a MemorySource it owns.
class MemoryStream : public std::istream {
 public:
  explicit MemoryStream(const std::string& bytes)
      : std::istream(nullptr), buffer_(bytes) {
    init(&buffer_);
  }

 private:
  MemorySource buffer_;
};

// Takes every byte and keeps only the count: the copy sink of a stream
// install, minus the file.
class NullSink : public std::streambuf {
 public:
  uint64_t count() const { return count_; }

 protected:
  std::streamsize xsputn(const char*, std::streamsize size) override {
    count_ += static_cast<uint64_t>(size);
    return size;
  }
  int_type overflow(int_type c) override {
    ++count_;
    return traits_type::not_eof(c);
  }

 private:
  uint64_t count_ = 0;
};

// Never reached: benchmarks ask for no device.
class NoDevices : public Platform {
 public:
  bool flashMinVersion(uint32_t*) override { return false; }
  bool flashVariantWord(uint32_t*) override { return false; }
  bool mtdEraseSize(uint32_t*) override { return false; }
  bool processorVersion(uint32_t*) override { return false; }
  uint32_t uptimeTicks() override { return 30000; }
  const char* getEnv(const char*) override { return nullptr; }
};

// files regular files of totalBytes in all, in a few nested directories;
// two in five 64 KiB pieces are random (they do not compress), the rest
// text-like: about the mix of a router's binaries and scripts.
std::vector<FileEntry> makeFiles(size_t files, size_t totalBytes);

// A whole signed package (development key) with entries as its Files part.
std::string makePackage(const std::vector<FileEntry>& entries);

// A scratch directory on a memory file system ("/dev/shm" when there is
// one, else the temporary directory), removed with everything in it when
// the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bench

#endif  // INSTALLER_BENCH_BENCH_SUPPORT_H_
