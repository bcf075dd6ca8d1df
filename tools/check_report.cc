/*
 * Turns the stream of check events into output in three ways, each a CheckReport handed out by a
 * factory function that holds a reference to the caller's stream. TextReport writes a line or
 * block per event at once, keeping only whether the current package's files heading has been
 * printed. JsonReport writes one JSON object incrementally: it leaves the parts array, each
 * package object and its files array open, and closes them when a later event shows they are
 * complete, so it depends on the event order file, parts, shape problem, headers with their
 * package events, end. Notes, the bundle signature and the shape problem are held back until the
 * point where their member is written. VerdictReport prints only the key, malformed headers,
 * relabels, signature verdicts and notes.
 */
#include "tools/check_report.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "model/text.h"
#include "model/version.h"
#include "pkgfile/package_format.h"
#include "tools/entry_text.h"

namespace {

// Six zero-padded octal digits; a 16-bit mode is at most 0177777, so it always fits, and 33188
// gives "100644".
std::string modeText(uint16_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%06o", static_cast<unsigned>(mode));
  return text;
}

// "?" stands in when formatBuildTime returns nothing.
std::string timeText(uint32_t seconds) {
  std::string text = formatBuildTime(seconds);
  return text.empty() ? "?" : text;
}

// Name and formatted version joined by "-", the name passed through printable.
std::string displayName(const PackageInfo& info) {
  return printable(info.name) + "-" + formatVersion(info.version);
}

// text as a JSON string, quotes included. Bytes that are not printable
// ASCII are escaped (\u00XX), so that any byte string comes through.
std::string jsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out + "\"";
}

std::string magicName(uint32_t magic) {
  // Only the two known magics get a letter; any other value reads "none".
  return magic == kMagicA ? "A" : magic == kMagicB ? "B" : "none";
}

class TextReport : public CheckReport {
 public:
  explicit TextReport(std::ostream& out) : out_(out) {}

  void file(const std::string& path, uint64_t size, uint32_t magic,
            const CheckedKey& key) override {
    // The magic is shown both as hex32 and by name.
    out_ << "file " << path << ": " << size << " bytes, magic " << hex32(magic)
         << " (" << magicName(magic) << ")\n";
    out_ << "key: " << key.fingerprint << " (" << key.source
         << (key.development ? ", the development key" : "") << ")\n";
    out_ << "parts:\n";
  }
  void part(const RawPart& part) override {
    out_ << "  " << part.type << " " << partTypeName(part.type) << " at "
         << part.offset << ", " << part.length << " bytes\n";
  }
  void shapeProblem(const std::string& problem) override {
    out_ << "  problem: " << problem << "\n";
  }
  void header(const PackageInfo& info, bool member, bool decoded) override {
    // Bundle members are printed like any package in text output.
    static_cast<void>(member);
    out_ << (info.isBundle ? "bundle " : "package ") << printable(info.name)
         << " " << formatVersion(info.version) << " (" << hex32(info.version)
         << ")\n";
    // Without a decoded header only the title line is printed.
    if (!decoded) {
      out_ << "  (malformed header)\n";
      return;
    }
    out_ << "  build time: " << info.buildTime << " ("
         << timeText(info.buildTime) << " UTC)\n";
    out_ << "  flags: " << hex32(info.flags) << "\n";
    out_ << "  architecture: " << printable(info.architecture) << "\n";
    if (!info.note.empty()) out_ << "  note: " << printable(info.note) << "\n";
    if (!info.text2.empty()) {
      out_ << "  text2: " << printable(info.text2) << "\n";
    }
    if (!info.text24.empty()) {
      out_ << "  text24: " << printable(info.text24) << "\n";
    }
    entries("depends", info.depends);
    entries("provides", info.provides);
    entries("conflicts", info.conflicts);
    // Reset so the first file line of this package prints a fresh "files:" heading.
    filesListed_ = false;
  }
  void relabelled(const std::string& package, char madeAs) override {
    out_ << package << ": magic: relabelled, made as magic " << madeAs << "\n";
  }
  void bundleList(const std::vector<DependencyEntry>& list,
                  bool cut) override {
    // The cut notice is printed before the entries themselves.
    if (cut) out_ << "  bundle list: cut short\n";
    entries("bundle list", list);
  }
  void image(uint64_t length) override {
    out_ << "  image data: " << length << " bytes\n";
  }
  void fileEntry(uint16_t mode, unsigned variant, uint32_t size,
                 const std::string& name) override {
    // Prints the heading only before the first file line of a package.
    listFiles();
    out_ << "    " << modeText(mode) << " variant " << variant << " size "
         << size << " " << printable(name) << "\n";
  }
  void filesProblem(const std::string& problem) override {
    listFiles();
    out_ << "    (" << problem << ")\n";
  }
  void signature(const std::string& package, const char* verdict) override {
    static_cast<void>(package);
    out_ << "  signature: " << verdict << "\n";
  }
  void bundleSignature(const std::string& bundle, const char* verdict,
                       size_t members) override {
    out_ << bundle << ": bundle signature: " << verdict;
    // A count of 0 leaves the binding clause out.
    if (members > 0) out_ << " (binding " << members << " members)";
    out_ << "\n";
  }
  void note(const std::string& text) override { out_ << "  " << text << "\n"; }
  void end(bool allGood, int packages) override {
    // allGood true with 1 package prints "verified: 1 package".
    out_ << (allGood ? "verified: " : "NOT verified: ") << packages
         << (packages == 1 ? " package" : " packages") << "\n";
  }

 private:
  // One line: label, then each entry's text form after a space, or "(none)" for an empty list, as
  // in "  depends: base>=3.20".
  void entries(const char* label, const std::vector<DependencyEntry>& list) {
    out_ << "  " << label << ":";
    if (list.empty()) out_ << " (none)";
    for (const DependencyEntry& entry : list) {
      out_ << " " << printable(formatEntryText(entry));
    }
    out_ << "\n";
  }
  void listFiles() {
    if (!filesListed_) out_ << "  files:\n";
    filesListed_ = true;
  }

  std::ostream& out_;
  bool filesListed_ = false;
};

// Written as it goes: the object's members in a fixed order, arrays opened
// and closed around the events that fill them.
class JsonReport : public CheckReport {
 public:
  explicit JsonReport(std::ostream& out) : out_(out) {}

  // The top-level object is opened here and the "parts" array is left open for part() to fill;
  // openPackages closes it.
  void file(const std::string& path, uint64_t size, uint32_t magic,
            const CheckedKey& key) override {
    out_ << "{\n  \"file\": " << jsonString(path) << ",\n  \"size\": " << size
         << ",\n  \"magic\": " << jsonString(magicName(magic))
         << ",\n  \"key\": {\"fingerprint\": " << jsonString(key.fingerprint)
         << ", \"publicKey\": " << jsonString(key.hex)
         << ", \"source\": " << jsonString(key.source)
         << ", \"development\": " << (key.development ? "true" : "false")
         << "},\n  \"parts\": [";
  }
  void part(const RawPart& part) override {
    // parts_ decides the separator, a bare newline before the first part and a comma before later
    // ones; openPackages also reads it to choose how to close.
    out_ << (parts_++ == 0 ? "\n" : ",\n") << "    {\"type\": " << part.type
         << ", \"name\": " << jsonString(partTypeName(part.type))
         << ", \"offset\": " << part.offset << ", \"length\": " << part.length
         << "}";
  }
  void shapeProblem(const std::string& problem) override {
    // Held until openPackages writes the "problem" member after the parts; a later problem
    // replaces an earlier one.
    problem_ = problem;
  }
  void header(const PackageInfo& info, bool member, bool decoded) override {
    // Ends the previous package object, and its files array if open, before this one starts.
    closePackage();
    // The first header closes parts, writes problem and opens the packages array; later headers
    // only need a separating comma.
    if (packages_++ == 0) {
      openPackages();
      out_ << "\n";
    } else {
      out_ << ",\n";
    }
    out_ << "    {\"kind\": " << jsonString(info.isBundle ? "bundle" : "package")
         << ", \"name\": " << jsonString(info.name)
         << ", \"version\": " << jsonString(formatVersion(info.version))
         << ", \"versionValue\": " << jsonString(hex32(info.version));
    // "inBundle" appears only for members.
    if (member) out_ << ", \"inBundle\": true";
    out_ << ", \"decoded\": " << (decoded ? "true" : "false");
    // An undecoded header gets only kind, name, version and decoded false.
    if (decoded) {
      out_ << ", \"buildTime\": " << info.buildTime
           << ", \"built\": " << jsonString(timeText(info.buildTime) + " UTC")
           << ", \"flags\": " << jsonString(hex32(info.flags))
           << ", \"architecture\": " << jsonString(info.architecture);
      if (!info.note.empty()) out_ << ", \"note\": " << jsonString(info.note);
      if (!info.text2.empty()) {
        out_ << ", \"text2\": " << jsonString(info.text2);
      }
      if (!info.text24.empty()) {
        out_ << ", \"text24\": " << jsonString(info.text24);
      }
      entries("depends", info.depends);
      entries("provides", info.provides);
      entries("conflicts", info.conflicts);
    }
    // The object stays open so the events of this package can append members to it until the next
    // header or end.
    packageOpen_ = true;
  }
  void relabelled(const std::string& package, char madeAs) override {
    static_cast<void>(package);
    // Each per-package event after the file list closes the files array first, because it appends
    // a member of the package object rather than an array item.
    closeFiles();
    out_ << ", \"relabelledFromMagic\": " << jsonString(std::string(1, madeAs));
    // Recorded so end reports verified false even when the caller's allGood is true.
    allGood_ = false;
  }
  void bundleList(const std::vector<DependencyEntry>& list,
                  bool cut) override {
    closeFiles();
    entries("bundleList", list);
    // The cut flag follows the bundleList array.
    if (cut) out_ << ", \"bundleListCut\": true";
  }
  void image(uint64_t length) override {
    closeFiles();
    out_ << ", \"imageData\": " << length;
  }
  void fileEntry(uint16_t mode, unsigned variant, uint32_t size,
                 const std::string& name) override {
    // openFiles returns true only for the first entry of a package, which then gets a newline
    // after the opening bracket; later entries are preceded by a comma.
    out_ << (openFiles() ? "\n" : ",\n") << "      {\"name\": "
         << jsonString(name) << ", \"mode\": " << jsonString(modeText(mode))
         << ", \"variant\": " << variant << ", \"size\": " << size << "}";
  }
  void filesProblem(const std::string& problem) override {
    closeFiles();
    out_ << ", \"filesProblem\": " << jsonString(problem);
  }
  void signature(const std::string& package, const char* verdict) override {
    static_cast<void>(package);
    closeFiles();
    out_ << ", \"signature\": " << jsonString(verdict);
  }
  void bundleSignature(const std::string& bundle, const char* verdict,
                       size_t members) override {
    // Kept for end, which writes it after the packages array; the verdict is stored already
    // quoted, and a later call replaces an earlier one.
    bundleVerdict_ = jsonString(verdict);
    bundle_ = bundle;
    bound_ = members;
  }
  void note(const std::string& text) override {
    // Kept for the end; a hostile file could make many.
    if (notes_.size() < 100) notes_.push_back(text);
  }
  void end(bool allGood, int packages) override {
    // With no header seen, openPackages runs here so the parts array is still closed and problem
    // still written.
    closePackage();
    if (packages_ == 0) openPackages();
    // An empty packages array closes on the same line as "[" and a filled one on its own line.
    out_ << (packages_ > 0 ? "\n  ]" : "]");
    if (!bundle_.empty()) {
      out_ << ",\n  \"bundleSignature\": {\"bundle\": " << jsonString(bundle_)
           << ", \"verdict\": " << bundleVerdict_
           << ", \"members\": " << bound_ << "}";
    }
    out_ << ",\n  \"notes\": [";
    for (size_t i = 0; i < notes_.size(); ++i) {
      out_ << (i == 0 ? "" : ", ") << jsonString(notes_[i]);
    }
    // "packageCount" is the caller's count, not the headers seen; verified needs both the caller's
    // allGood and no relabelling.
    out_ << "],\n  \"packageCount\": " << packages
         << ",\n  \"verified\": " << (allGood && allGood_ ? "true" : "false")
         << "\n}\n";
  }

 private:
  void openPackages() {
    // No parts gives "[]" because the array opened in file() is still empty.
    out_ << (parts_ > 0 ? "\n  ]" : "]");
    // null when no shape problem was reported.
    out_ << ",\n  \"problem\": "
         << (problem_.empty() ? std::string("null") : jsonString(problem_))
         << ",\n  \"packages\": [";
  }
  void entries(const char* label, const std::vector<DependencyEntry>& list) {
    // Unlike the text report, an empty list is written as an empty array.
    out_ << ", " << jsonString(label) << ": [";
    for (size_t i = 0; i < list.size(); ++i) {
      out_ << (i == 0 ? "" : ", ") << jsonString(formatEntryText(list[i]));
    }
    out_ << "]";
  }
  // True when this opened the array.
  bool openFiles() {
    if (filesOpen_) return false;
    out_ << ", \"files\": [";
    filesOpen_ = true;
    return true;
  }
  // Writes the bracket only when the array was opened, so packages without file entries get no
  // files member.
  void closeFiles() {
    if (filesOpen_) out_ << "\n    ]";
    filesOpen_ = false;
  }
  void closePackage() {
    closeFiles();
    // Closes the package object only if a header opened it.
    if (packageOpen_) out_ << "}";
    packageOpen_ = false;
  }

  std::ostream& out_;
  // Parts written so far; drives the separator in part() and the closing form in openPackages.
  size_t parts_ = 0;
  // Headers seen; the first one opens the packages array.
  int packages_ = 0;
  bool packageOpen_ = false;
  bool filesOpen_ = false;
  // Cleared by relabelled; combined with the caller's verdict in end.
  bool allGood_ = true;
  std::string problem_;
  std::string bundle_;
  std::string bundleVerdict_;
  size_t bound_ = 0;
  std::vector<std::string> notes_;
};

// Prints the key, then one line per verdict or problem named by package; parts, lists, file
// entries and the end are dropped.
class VerdictReport : public CheckReport {
 public:
  explicit VerdictReport(std::ostream& out) : out_(out) {}

  void file(const std::string& path, uint64_t size, uint32_t magic,
            const CheckedKey& key) override {
    static_cast<void>(path);
    static_cast<void>(size);
    static_cast<void>(magic);
    out_ << "key: " << key.fingerprint << " (" << key.source
         << (key.development ? ", the development key" : "") << ")\n";
  }
  void part(const RawPart& part) override { static_cast<void>(part); }
  void shapeProblem(const std::string& problem) override {
    static_cast<void>(problem);
  }
  void header(const PackageInfo& info, bool member, bool decoded) override {
    static_cast<void>(member);
    // Only a malformed header makes a line, as NAME-VERSION followed by ": malformed header".
    if (!decoded) out_ << displayName(info) << ": malformed header\n";
  }
  void relabelled(const std::string& package, char madeAs) override {
    out_ << package << ": magic: relabelled, made as magic " << madeAs << "\n";
  }
  void bundleList(const std::vector<DependencyEntry>& list,
                  bool cut) override {
    static_cast<void>(list);
    static_cast<void>(cut);
  }
  void image(uint64_t length) override { static_cast<void>(length); }
  void fileEntry(uint16_t mode, unsigned variant, uint32_t size,
                 const std::string& name) override {
    static_cast<void>(mode);
    static_cast<void>(variant);
    static_cast<void>(size);
    static_cast<void>(name);
  }
  void filesProblem(const std::string& problem) override {
    static_cast<void>(problem);
  }
  void signature(const std::string& package, const char* verdict) override {
    // The package text is printed as the caller passes it.
    out_ << package << ": signature: " << verdict << "\n";
  }
  void bundleSignature(const std::string& bundle, const char* verdict,
                       size_t members) override {
    static_cast<void>(members);
    out_ << bundle << ": bundle signature: " << verdict << "\n";
  }
  // Notes are printed unindented, unlike in the text report.
  void note(const std::string& text) override { out_ << text << "\n"; }
  void end(bool allGood, int packages) override {
    // Nothing is printed at the end: the verdict lines are the whole output.
    static_cast<void>(allGood);
    static_cast<void>(packages);
  }

 private:
  std::ostream& out_;
};

}  // namespace

// Each factory returns an owning pointer; the report keeps a reference to out, so the stream must
// outlive it.
std::unique_ptr<CheckReport> textReport(std::ostream& out) {
  return std::make_unique<TextReport>(out);
}

std::unique_ptr<CheckReport> jsonReport(std::ostream& out) {
  return std::make_unique<JsonReport>(out);
}

std::unique_ptr<CheckReport> verdictReport(std::ostream& out) {
  return std::make_unique<VerdictReport>(out);
}
