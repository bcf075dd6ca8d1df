#include "tools/qpk_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

bool readWholeFile(const std::string& path, std::string* content,
                   std::string* error) {
  std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  *content = bytes.str();
  return true;
}

bool writeFileSafely(const std::string& path, const std::string& content,
                     mode_t mode, bool replace, std::string* error) {
  std::string temp = path + ".tmpXXXXXX";
  int fd = ::mkstemp(&temp[0]);
  if (fd < 0) {
    *error =
        "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, mode & ~mask) == 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(savedErrno);
    ::unlink(temp.c_str());
    return false;
  }
  if (replace) {
    ok = ::rename(temp.c_str(), path.c_str()) == 0;
  } else {
    ok = ::link(temp.c_str(), path.c_str()) == 0;
  }
  savedErrno = errno;
  ::unlink(temp.c_str());  // after rename already gone; harmless
  if (!ok) {
    *error = savedErrno == EEXIST
                 ? path + " already exists"
                 : "cannot create " + path + ": " + std::strerror(savedErrno);
    return false;
  }
  return true;
}
