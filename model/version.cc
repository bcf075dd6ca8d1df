/*
 * Renders a packed Version as text. A final release prints major.minor, plus a dot and the build
 * when the build is nonzero; any other kind appends its word and the build with no separator.
 */
#include "model/version.h"

#include <cstdio>

std::string formatVersion(Version version) {
  unsigned major = version >> 24;
  unsigned minor = (version >> 16) & 0xFF;
  unsigned kind = (version >> 8) & 0xFF;
  unsigned build = version & 0xFF;
  char text[80];
  if (kind == static_cast<unsigned>(ReleaseKind::Final)) {
    if (build != 0) {
      std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, build);
    } else {
      std::snprintf(text, sizeof text, "%u.%u", major, minor);
    }
    return text;
  }
  // Unknown kind codes, 0 among them, leave the word empty, so build 5 of 3.20 prints as "3.205".
  const char* word = "";
  switch (kind) {
    case static_cast<unsigned>(ReleaseKind::Alpha): word = "alpha"; break;
    case static_cast<unsigned>(ReleaseKind::Beta): word = "beta"; break;
    case static_cast<unsigned>(ReleaseKind::ReleaseCandidate): word = "rc"; break;
    default: break;
  }
  if (build != 0) {
    std::snprintf(text, sizeof text, "%u.%u%s%u", major, minor, word, build);
  } else {
    std::snprintf(text, sizeof text, "%u.%u%s", major, minor, word);
  }
  return text;
}
