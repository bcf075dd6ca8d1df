/*
 * Formats each printf-style message of error, warning and info into a fixed buffer, cutting longer
 * text, then passes it with its severity to report, which the front end implements.
 */
#include "model/console.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace {

// Messages are formatted into a buffer of this size; the rest is cut.
constexpr size_t kMessageBufferSize = 256;

std::string format(const char* text, va_list args) {
  char body[kMessageBufferSize];
  // vsnprintf stops at 255 characters plus the terminator, so a 300-character message reaches
  // report cut to its first 255.
  std::vsnprintf(body, sizeof body, text, args);
  return body;
}

}  // namespace

void Console::error(const char* text, ...) {
  va_list args;
  va_start(args, text);
  std::string body = format(text, args);
  va_end(args);
  report(Severity::Error, body);
}

void Console::warning(const char* text, ...) {
  va_list args;
  va_start(args, text);
  std::string body = format(text, args);
  va_end(args);
  report(Severity::Warning, body);
}

void Console::info(const char* text, ...) {
  va_list args;
  va_start(args, text);
  std::string body = format(text, args);
  va_end(args);
  report(Severity::Info, body);
}
