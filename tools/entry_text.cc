/*
 * Converts between the text forms and Version or DependencyEntry values. parseVersionText accepts
 * either a raw "0x" value or major.minor followed by a build, a release word, or nothing, and
 * builds the value with makeVersion. parseEntryText first splits off a precedence after ":", then
 * a name ending at the first relation character, then one bound or an inclusive range, each bound
 * going through parseVersionText. formatEntryText writes the reverse, and falls back to hex32 for
 * a version whose formatted words do not parse back to the same value, so its output parses back
 * into the same entry.
 */
#include "tools/entry_text.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/names.h"
#include "model/package.h"
#include "model/version.h"
#include "pkgfile/package_format.h"

namespace {

// A digit must follow the optional sign, so strtoll's skipping of leading white space is not used;
// " 5" fails, "-5" passes, and "2147483648" fails the range check.
bool parseSigned32(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  size_t digits = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (digits >= text.size() || !(text[digits] >= '0' && text[digits] <= '9')) {
    return false;
  }
  // strtoll sets errno only on overflow, so it is cleared first.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) {
    return false;
  }
  *value = static_cast<int32_t>(parsed);
  return true;
}

// A decimal 0..255 at text[*pos], at least one digit; moves *pos past it.
bool takeByte(const std::string& text, size_t* pos, uint32_t* value) {
  uint32_t result = 0;
  size_t start = *pos;
  while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
    result = result * 10 + static_cast<uint32_t>(text[*pos] - '0');
    // Checked per digit, so the value never grows past 256; "256" fails at its third digit while
    // "007" gives 7.
    if (result > 255) return false;
    ++*pos;
  }
  if (*pos == start) return false;
  *value = result;
  return true;
}

}  // namespace

bool parseVersionText(const std::string& text, Version* version) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // At most 8 hex digits, so the value fits 32 bits; "0x" alone is only 2 bytes and falls
    // through to the dotted form, where it fails.
    if (text.size() > 10) return false;
    for (size_t i = 2; i < text.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    *version =
        static_cast<Version>(std::strtoul(text.c_str() + 2, nullptr, 16));
    return true;
  }
  size_t pos = 0;
  uint32_t major = 0, minor = 0, build = 0;
  if (!takeByte(text, &pos, &major) || pos >= text.size() || text[pos] != '.') {
    return false;
  }
  ++pos;
  if (!takeByte(text, &pos, &minor)) return false;
  // "3.20" gives makeVersion(3, 20, 'f', 0).
  if (pos == text.size()) {
    *version = makeVersion(major, minor, 'f', 0);
    return true;
  }
  if (text[pos] == '.') {
    ++pos;
    // "3.20.1" gives build 1; anything after the build is refused.
    if (!takeByte(text, &pos, &build) || pos != text.size()) return false;
    *version = makeVersion(major, minor, 'f', build);
    return true;
  }
  static const struct {
    const char* word;
    ReleaseKind kind;
  } kWords[] = {{"alpha", ReleaseKind::Alpha},
                {"beta", ReleaseKind::Beta},
                {"rc", ReleaseKind::ReleaseCandidate}};
  for (const auto& word : kWords) {
    size_t size = std::strlen(word.word);
    // The word must follow the minor directly: "3.20rc2" gives build 2, "3.20rc" gives build 0,
    // and "3.20x" matches no word and is refused.
    if (text.compare(pos, size, word.word) != 0) continue;
    pos += size;
    if (pos != text.size() &&
        (!takeByte(text, &pos, &build) || pos != text.size())) {
      return false;
    }
    *version =
        makeVersion(major, minor, static_cast<uint32_t>(word.kind), build);
    return true;
  }
  return false;
}

bool parseEntryText(const std::string& text, DependencyEntry* entry,
                    std::string* error) {
  std::string body = text;
  DependencyEntry parsed;
  // Everything after the first colon is the precedence: "libc:-3" gives precedence -3 and body
  // "libc".
  size_t colon = body.find(':');
  if (colon != std::string::npos) {
    if (!parseSigned32(body.substr(colon + 1), &parsed.precedence)) {
      *error = "the value after \":\" must be a signed 32-bit number";
      return false;
    }
    body.erase(colon);
  }
  // The name runs to the first of "<>="; with none, the whole body is the name.
  size_t op = body.find_first_of("<>=");
  parsed.name = body.substr(0, op);
  if (parsed.name.size() > kNameSize || !isSafePackageName(parsed.name)) {
    *error =
        "the name must be 1 to 16 bytes with no \"/\", white space or "
        "control characters";
    return false;
  }
  if (op != std::string::npos) {
    std::string relation, bound;
    // The two-byte relations are tried before "=", so a lone "<" or ">" falls to the error below.
    if (body.compare(op, 2, ">=") == 0 || body.compare(op, 2, "<=") == 0) {
      relation = body.substr(op, 2);
      bound = body.substr(op + 2);
    } else if (body[op] == '=') {
      relation = "=";
      bound = body.substr(op + 1);
    } else {
      *error = "expected >=, <= or = after the name";
      return false;
    }
    std::string low = bound, high;
    size_t dots = bound.find("..");
    // "NAME=3.20..3.30" splits into low "3.20" and high "3.30".
    if (dots != std::string::npos) {
      if (relation != "=") {
        *error = "a range is written NAME=LOW..HIGH";
        return false;
      }
      low = bound.substr(0, dots);
      high = bound.substr(dots + 2);
    }
    Version lowVersion = 0, highVersion = 0;
    // A trailing ".." with nothing after it is refused as well.
    if (!parseVersionText(low, &lowVersion) ||
        (!high.empty() && !parseVersionText(high, &highVersion)) ||
        (dots != std::string::npos && high.empty())) {
      *error = "bad version in \"" + bound + "\"";
      return false;
    }
    // A bound of 0 means "open" in the package format, so 0.0 cannot be
    // asked for; taking it silently would widen the entry.
    if (lowVersion == 0 || (dots != std::string::npos && highVersion == 0)) {
      *error = "version bound 0 means no bound; leave it out instead";
      return false;
    }
    if (relation == ">=") {
      parsed.minVersion = lowVersion;
    } else if (relation == "<=") {
      parsed.maxVersion = lowVersion;
    } else if (dots == std::string::npos) {
      parsed.minVersion = parsed.maxVersion = lowVersion;
    } else {
      // Equal ends are accepted, so "=3.20..3.20" equals "=3.20".
      if (highVersion < lowVersion) {
        *error = "the range " + bound + " is empty";
        return false;
      }
      parsed.minVersion = lowVersion;
      parsed.maxVersion = highVersion;
    }
  }
  *entry = parsed;
  return true;
}

std::string formatEntryText(const DependencyEntry& entry) {
  // Versions go out raw when their text would not read back the same.
  auto text = [](Version version) {
    Version back = 0;
    std::string words = formatVersion(version);
    return parseVersionText(words, &back) && back == version ? words
                                                             : hex32(version);
  };
  std::string out = entry.name;
  // Equal nonzero bounds print as "=", two bounds as a range, one as ">=" or "<=", none as the
  // bare name; min and max 3.20 with precedence 5 give "NAME=3.20:5".
  if (entry.minVersion != 0 && entry.minVersion == entry.maxVersion) {
    out += "=" + text(entry.minVersion);
  } else if (entry.minVersion != 0 && entry.maxVersion != 0) {
    out += "=" + text(entry.minVersion) + ".." + text(entry.maxVersion);
  } else if (entry.minVersion != 0) {
    out += ">=" + text(entry.minVersion);
  } else if (entry.maxVersion != 0) {
    out += "<=" + text(entry.maxVersion);
  }
  if (entry.precedence != 0) out += ":" + std::to_string(entry.precedence);
  return out;
}

std::string hex32(uint32_t value) {
  char text[16];
  // 255 gives "0x000000ff".
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}
