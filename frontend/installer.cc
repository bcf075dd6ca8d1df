#include "frontend/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "model/text.h"
#include "pkgfile/file_source.h"
#include "store/file_util.h"

namespace {

constexpr int kEraseWidth = 79;
constexpr int kProgressBudget = 76;
constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";
// The post-install log keeps at most this much of its past: it grows with
// every run, and the flash and the memory it is read into are small.
constexpr off_t kPostlogLimit = 1 << 20;

// The bytes of the post-install log as they stand, up to its last
// kPostlogLimit bytes, cut at a line start. Anything but a regular file
// (a planted link, FIFO or device) reads as empty: the installer only ever
// puts a regular file there.
std::string readPostlogBytes(const std::string& path) {
  std::string bytes;
  int fd = openRegularFile(path, false);
  if (fd < 0) return bytes;
  struct stat status;
  bool cut = false;
  if (fstat(fd, &status) == 0 && status.st_size > kPostlogLimit) {
    cut = lseek(fd, status.st_size - kPostlogLimit, SEEK_SET) >= 0;
  }
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    if (bytes.size() > static_cast<size_t>(kPostlogLimit)) break;
  }
  close(fd);
  if (cut) {
    size_t newline = bytes.find('\n');
    bytes.erase(0, newline == std::string::npos ? bytes.size() : newline + 1);
  }
  return bytes;
}

}  // namespace

Installer::Installer(std::ostream& out, Platform& platform,
                     const Layout& layout)
    : out_(out), platform_(platform), layout_(layout) {}

void Installer::report(Severity severity, const std::string& body) {
  if (quiet) return;
  const char* prefix = severity == Severity::Error     ? "ERROR: "
                       : severity == Severity::Warning ? "WARNING: "
                                                       : "";
  // Texts from package files and from flash end up in messages; a control
  // byte among them must not reach the terminal or the log raw.
  std::string text = std::string(prefix) + printable(body);
  if (severity != Severity::Warning) status("");
  if (!statusLine.empty()) {
    out_ << '\r' << std::string(kEraseWidth, ' ') << '\r';
    out_.flush();
  }
  out_ << text << '\n';
  out_.flush();
  if (!statusLine.empty()) {
    out_ << statusLine;
    out_.flush();
  }
  messageLog.push_back(text);
}

void Installer::status(const std::string& raw) {
  const std::string text = printable(raw);
  if (quiet || text == statusLine) return;
  out_ << kHideCursor << '\r' << text;
  if (statusLine.size() > text.size()) {
    out_ << std::string(statusLine.size() - text.size(), ' ');
  }
  out_ << '\r' << kShowCursor;
  out_.flush();
  statusLine = text;
}

void Installer::progress(const std::string& label, uint64_t position,
                         uint64_t total) {
  std::string line = label + " [";
  long width = kProgressBudget - static_cast<long>(line.size());
  // A label that leaves no room gets a bar of width 0 rather than a
  // negative one.
  if (width < 0) width = 0;
  uint64_t filled = 0;
  if (total != 0) filled = position * static_cast<uint64_t>(width) / total;
  // A position past the stated total fills the bar and no more.
  if (filled > static_cast<uint64_t>(width)) filled = width;
  line.append(filled, '#');
  line.append(width - filled, ' ');
  line += ']';
  status(line);
}

void Installer::readPostlog() {
  std::string bytes = readPostlogBytes(layout_.postlog);
  // A last line without its newline is a partial write; it is dropped.
  size_t at = 0;
  for (size_t end; (end = bytes.find('\n', at)) != std::string::npos;
       at = end + 1) {
    messageLog.push_back(bytes.substr(at, end - at));
  }
  // The file itself stays as it is until writePostlog replaces it, so a
  // run that dies before then loses none of its lines.
  logConsumed_ = true;
}

void Installer::writePostlog() {
  if (!logConsumed_ && messageLog.empty()) return;
  // After readPostlog the old lines are in the message log; otherwise the
  // new ones follow the file's bytes as they stand.
  std::string content = logConsumed_ ? std::string()
                                     : readPostlogBytes(layout_.postlog);
  for (const std::string& message : messageLog) {
    content += message;
    content += '\n';
  }
  sync();
  // Written beside the log and renamed over it: whatever stands at its
  // path (a link to somewhere else, a FIFO) is replaced, never written
  // through, and a run that dies half-way leaves the old log whole.
  std::string temporary;
  int fd = makeTempFile(parentDir(layout_.postlog), &temporary);
  if (fd < 0) return;
  bool written = fchmod(fd, 0644) == 0 &&
                 writeAll(fd, content.data(), content.size()) &&
                 fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), layout_.postlog.c_str()) != 0) {
    unlink(temporary.c_str());
  }
}
