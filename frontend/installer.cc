#include "frontend/installer.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>

namespace {

constexpr size_t kMessageBufferSize = 256;
constexpr int kEraseWidth = 79;
constexpr int kProgressBudget = 76;
constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";
constexpr size_t kPostlogBlankSize = 4096;

}  // namespace

Installer::Installer(std::ostream& out, Platform& platform,
                     const Layout& layout)
    : out_(out), platform_(platform), layout_(layout) {}

void Installer::report(const char* prefix, bool clearStatus,
                       const char* format, va_list args) {
  char body[kMessageBufferSize];
  std::vsnprintf(body, sizeof body, format, args);
  if (quiet) return;
  std::string text = std::string(prefix) + body;
  if (clearStatus) status("");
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

void Installer::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report("ERROR: ", true, format, args);
  va_end(args);
}

void Installer::warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report("WARNING: ", false, format, args);
  va_end(args);
}

void Installer::info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report("", true, format, args);
  va_end(args);
}

void Installer::status(const std::string& text) {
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
  {
    std::ifstream in(layout_.postlog);
    std::string line;
    // A last line without its newline is a partial write; it is dropped.
    while (in && std::getline(in, line) && !in.eof()) {
      messageLog.push_back(line);
    }
  }
  {
    std::ofstream blank(layout_.postlog, std::ios::out | std::ios::trunc);
    std::string zeros(kPostlogBlankSize, '\0');
    blank.write(zeros.data(), zeros.size());
  }
  logConsumed_ = true;
}

void Installer::writePostlog() {
  if (!logConsumed_ && messageLog.empty()) return;
  std::ios::openmode mode =
      std::ios::out | (logConsumed_ ? std::ios::trunc : std::ios::app);
  std::ofstream log(layout_.postlog, mode);
  sync();
  for (const std::string& message : messageLog) log << message << '\n';
}
