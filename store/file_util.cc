#include "store/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "platform/platform.h"

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      // A regular file takes nothing only when its file system is full.
      errno = ENOSPC;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

namespace {

constexpr size_t kCopyChunk = 16384;
constexpr uint32_t kSpinnerTicks = 20;
constexpr char kSpinnerMarks[] = "|/-\\";
constexpr unsigned kSpinnerMarkCount = 4;

bool copyBytes(int in, int out, Spinner* spinner) {
  char buffer[kCopyChunk];
  for (;;) {
    ssize_t got;
    do {
      got = read(in, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeAll(out, buffer, static_cast<size_t>(got))) return false;
    if (spinner != nullptr) spinner->advance();
  }
}

}  // namespace

std::string parentDir(const std::string& path) {
  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // dirname may write into its argument, so it gets a private copy.
  std::vector<char> buffer(trimmed.begin(), trimmed.end());
  buffer.push_back('\0');
  return dirname(buffer.data());
}

bool makeDirs(const std::string& directory) {
  if (mkdir(directory.c_str(), 0777) == 0) return true;
  struct stat status;
  if (errno == EEXIST) {
    if (stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      return true;
    }
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  std::string parent = parentDir(directory);
  // parentDir of "/" or "." is "."; stop there rather than loop.
  if (parent == directory || parent == ".") return false;
  if (!makeDirs(parent)) return false;
  if (mkdir(directory.c_str(), 0777) == 0) return true;
  return errno == EEXIST && stat(directory.c_str(), &status) == 0 &&
         S_ISDIR(status.st_mode);
}

int makeTempFile(const std::string& directory, std::string* path) {
  std::string pattern = directory + "/tmpXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd >= 0) path->assign(name.data());
  return fd;
}

bool isTemporaryName(const std::string& name) {
  if (name.size() != 9 || name.compare(0, 3, "tmp") != 0) return false;
  for (size_t i = 3; i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

Spinner::Spinner(Platform& platform, std::ostream& out)
    : platform_(platform), out_(out) {}

void Spinner::advance() {
  if (lastTick_ == 0) {
    lastTick_ = platform_.uptimeTicks();
    out_ << kSpinnerMarks[index_];
    ++index_;
    out_.flush();
    return;
  }
  // Unsigned difference, so a clock that wrapped still moves on.
  if (platform_.uptimeTicks() - lastTick_ <= kSpinnerTicks) return;
  // Stepping the mark by the interval rather than to now lets the spinner
  // catch up one step per call after a slow chunk.
  lastTick_ += kSpinnerTicks;
  out_ << '\b' << kSpinnerMarks[index_];
  if (++index_ == kSpinnerMarkCount) index_ = 0;
  out_.flush();
}

bool copyFile(const std::string& source, const std::string& destination,
              Spinner* spinner) {
  // The source is the installer's own temporary file or a file a MANIFEST
  // names: a link or anything but a regular file there is not copied.
  int in = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat status;
  if (fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(in);
    errno = EINVAL;
    return false;
  }
  std::string temporary;
  int out = makeTempFile(parentDir(destination), &temporary);
  if (out < 0) {
    int saved = errno;
    close(in);
    errno = saved;
    return false;
  }
  // mkstemp made the file 0600; the copy takes the source's bits exactly,
  // with no umask in between.
  (void)fchmod(out, status.st_mode & 07777);
  // Synced before the rename exposes it: renamed first, a power cut could
  // leave the file in place with its data lost.
  bool ok = copyBytes(in, out, spinner) && fsync(out) == 0;
  int saved = errno;
  // close can be the first to report a failed write-back.
  if (close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  close(in);
  if (ok && rename(temporary.c_str(), destination.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) unlink(temporary.c_str());
  errno = saved;
  return ok;
}

bool sameFile(const std::string& a, const std::string& b) {
  int first = open(a.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (first < 0) return false;
  int second = open(b.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (second < 0) {
    close(first);
    return false;
  }
  struct stat one;
  struct stat other;
  bool same = fstat(first, &one) == 0 && fstat(second, &other) == 0 &&
              S_ISREG(one.st_mode) && S_ISREG(other.st_mode) &&
              one.st_size == other.st_size &&
              (one.st_mode & 07777) == (other.st_mode & 07777);
  std::vector<char> left(kCopyChunk);
  std::vector<char> right(kCopyChunk);
  while (same) {
    ssize_t got = read(first, left.data(), left.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      same = got == 0;
      break;
    }
    size_t have = 0;
    while (have < static_cast<size_t>(got)) {
      ssize_t more = read(second, right.data() + have,
                          static_cast<size_t>(got) - have);
      if (more < 0 && errno == EINTR) continue;
      if (more <= 0) break;
      have += static_cast<size_t>(more);
    }
    same = have == static_cast<size_t>(got) &&
           memcmp(left.data(), right.data(), have) == 0;
  }
  close(first);
  close(second);
  return same;
}
