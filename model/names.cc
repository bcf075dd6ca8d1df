#include "model/names.h"

#include <cstddef>

bool hasUnsafeByte(const std::string& name) {
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
  }
  return false;
}

bool isSafePackageName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name == "image") return false;
  if (name.find('/') != std::string::npos) return false;
  return !hasUnsafeByte(name);
}

bool isSafeEntryName(const std::string& name) {
  if (hasUnsafeByte(name)) return false;
  // Walk the components between slashes; empty ones (doubled or leading
  // slashes) are harmless, ".." would climb out of the installation root.
  std::string last;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(start, end - start);
    if (component == "..") return false;
    last = component;
    start = end + 1;
  }
  // The last component names the file itself; an empty one or "." would
  // name a directory, the installation root among them.
  return !last.empty() && last != ".";
}

std::string normalizedEntryName(const std::string& name) {
  std::string result;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (end > start && !(end - start == 1 && name[start] == '.')) {
      if (!result.empty()) result += '/';
      result.append(name, start, end - start);
    }
    start = end + 1;
  }
  return result;
}
