/*
 * Escapes raw text from package files and flash so it prints safely, and formats build timestamps
 * as UTC calendar text; the two functions share no state.
 */
#include "model/text.h"

#include <ctime>

namespace {

constexpr size_t kTimeBufferSize = 128;

}  // namespace

std::string printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well so the output stays unambiguous: input "\x1b" becomes
    // "\x5cx1b" and cannot pass for an escape.
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string formatBuildTime(uint32_t buildTime) {
  time_t seconds = static_cast<time_t>(buildTime);
  struct tm calendar;
  if (gmtime_r(&seconds, &calendar) == nullptr) return std::string();
  char text[kTimeBufferSize];
  size_t length = strftime(text, sizeof text, "%b/%d/%Y %H:%M:%S", &calendar);
  return std::string(text, length);
}
