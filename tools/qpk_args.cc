/*
 * Reads one command's options and their numbers: ArgCursor::option matches a name exactly or
 * followed by "=", taking a joined value or the next argument. parseNumber reads decimal or 0x hex
 * text and bounds it.
 */
#include "tools/qpk_args.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

bool ArgCursor::option(const char* name, std::string* value) {
  const std::string& arg = current();
  size_t size = std::strlen(name);
  if (arg.compare(0, size, name) != 0) return false;
  // "--names" passes the prefix test for "--name", but its next byte is "s", not "=", so it is
  // refused here and later treated as an unknown option.
  if (arg.size() > size) {
    if (arg[size] != '=') return false;
    *value = arg.substr(size + 1);
    next();
    return true;
  }
  next();
  if (done()) {
    missing_ = name;
    return true;
  }
  *value = current();
  next();
  return true;
}

bool looksLikeOption(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-';
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  bool hex =
      text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = text.c_str() + (hex ? 2 : 0);
  unsigned char first = static_cast<unsigned char>(digits[0]);
  // Checking the first byte rejects a sign and leading white space, which strtoull would otherwise
  // skip or accept.
  if (hex ? !std::isxdigit(first) : !std::isdigit(first)) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(digits, &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || parsed > max) return false;
  *value = parsed;
  return true;
}
