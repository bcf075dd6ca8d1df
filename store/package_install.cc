#include "store/package_install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "model/console.h"
#include "model/names.h"
#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "platform/platform.h"
#include "store/change_set.h"
#include "store/inflate_stream.h"
#include "store/layout.h"
#include "store/package_db.h"

namespace {

// File data passes through one buffer of this size.
constexpr size_t kCopyChunkSize = 16384;
// Image data is stepped over in pieces this large, so that the bar moves
// while a large image streams past.
constexpr uint32_t kImageSkipStep = 4096;

// Processors whose board family the flash driver tells apart.
constexpr uint32_t kPvrDriverAsksA = 0x80211000;
constexpr uint32_t kPvrDriverAsksB = 0x80212100;
constexpr uint32_t kVariantWordFamily2 = 0x10;

// The package carries the boot image and this boot keeps it whole in
// "/flash/bootimage": its files are not unpacked.
bool installsAsBootImage(Platform& platform, const Package& package) {
  return (package.flags & kFlagBootImage) != 0 &&
         platform.getEnv("bootimage") != nullptr;
}

// The longest file name component and path the file systems take.
constexpr size_t kMaxComponent = 255;
constexpr size_t kMaxPath = 4095;

// Where an entry lands: under "/flash", or under "/flash/x/NAME" for a
// disabled package. relative is the normalised entry name.
std::string destinationPath(const Layout& layout, const Package& package,
                            const std::string& relative) {
  if (package.disabled) return layout.aside + package.name + "/" + relative;
  return layout.flash + "/" + relative;
}

// path relative to "/flash", with a trailing "/" kept; empty when path
// does not lie under it.
std::string underFlash(const Layout& layout, const std::string& path) {
  const std::string prefix = layout.flash + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return std::string();
  return path.substr(prefix.size());
}

// The installer's own places, relative to "/flash": the package database,
// the aside tree of disabled packages, the post-install log, the markers
// and the boot image.
struct OwnPlaces {
  explicit OwnPlaces(const Layout& layout) {
    for (const std::string* directory : {&layout.database, &layout.aside}) {
      std::string name = underFlash(layout, *directory);
      while (!name.empty() && name.back() == '/') name.pop_back();
      if (!name.empty()) directories.push_back(name);
    }
    for (const std::string* file :
         {&layout.postlog, &layout.changedMarker, &layout.upgradedMarker,
          &layout.bootImage}) {
      std::string name = underFlash(layout, *file);
      if (!name.empty()) files.push_back(name);
    }
  }

  // Whether an entry, placed as for an enabled package (relative is its
  // normalised name under "/flash"), would land on one of them. A package
  // that could write there could rewrite other packages' records or file
  // lists, and through them make a later run delete anything. Judged alike
  // for disabled packages, whose files land under their own aside
  // directory.
  bool hold(const std::string& relative) const {
    for (const std::string& name : directories) {
      if (relative == name ||
          (relative.size() > name.size() &&
           relative.compare(0, name.size(), name) == 0 &&
           relative[name.size()] == '/')) {
        return true;
      }
    }
    for (const std::string& name : files) {
      if (relative == name) return true;
    }
    return false;
  }

  std::vector<std::string> directories;
  std::vector<std::string> files;
};

// Whether every component of path fits a file name, and path a path.
bool fitsFileSystem(const std::string& path) {
  if (path.size() > kMaxPath) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start > kMaxComponent) return false;
    start = end + 1;
  }
  return true;
}

// The directories that a package's files need, as they are staged. One
// path cannot be both a file and a directory: the commit could place only
// one of them.
class PackageTree {
 public:
  explicit PackageTree(const std::string& root) : root_(root) {}

  // Notes the directories above destination (below the root); false when
  // destination is one of them already, or one of them is among files.
  bool add(const std::string& destination,
           const std::set<std::string>& files) {
    if (directories_.count(destination) != 0) return false;
    // Files share their directories: the walk up stops at the first one
    // met before, whose own ancestors were checked then.
    std::string directory = destination;
    for (;;) {
      size_t slash = directory.rfind('/');
      if (slash == std::string::npos || slash <= root_.size()) return true;
      directory.resize(slash);
      if (!directories_.insert(directory).second) return true;
      if (files.count(directory) != 0) return false;
    }
  }

 private:
  const std::string root_;
  std::set<std::string> directories_;
};

bool isUnder(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() &&
         path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

// Whether a file exists at path that no installed package lists.
bool isStray(const PackageList& installed, const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  for (const auto& package : installed) {
    if (package->files.count(path) != 0) return false;
  }
  return true;
}

// Steps over the current ImageData part; the bytes still pass the hash.
void skipImageData(Console& console, const Package& package,
                   PackageReader& reader) {
  uint32_t remaining = reader.partLength();
  while (remaining > 0 && reader) {
    showInstallProgress(console, package, reader);
    uint32_t step = remaining < kImageSkipStep ? remaining : kImageSkipStep;
    reader.seekg(step, std::ios::cur);
    remaining -= step;
  }
}

// Copies one entry's data into its staged file; false after reporting.
bool copyEntryData(Console& console, const Package& package,
                   const std::string& entryName, std::istream& source,
                   StagedFd& staged, uint32_t length,
                   std::vector<char>& buffer) {
  while (length > 0) {
    size_t chunk = length < buffer.size() ? length : buffer.size();
    if (!source.read(buffer.data(), static_cast<std::streamsize>(chunk))) {
      reportBrokenPackage(console, package);
      return false;
    }
    if (!staged.write(buffer.data(), chunk)) {
      reportWriteFailure(console, package, entryName);
      return false;
    }
    length -= static_cast<uint32_t>(chunk);
  }
  // close can be the first to report a failed write-back.
  if (!staged.close()) {
    reportWriteFailure(console, package, entryName);
    return false;
  }
  return true;
}

}  // namespace

int boardVariant(Platform& platform) {
  uint32_t pvr = 0;
  // A host without the register has no board family.
  if (!platform.processorVersion(&pvr)) return 0;
  uint32_t revisionless = pvr & 0xFFFFFF00u;
  if (revisionless == kPvrDriverAsksA || revisionless == kPvrDriverAsksB) {
    uint32_t word = 0;
    // A driver that does not answer means the common board of the pair.
    if (platform.flashVariantWord(&word) && (word & kVariantWordFamily2)) {
      return 2;
    }
    return 4;
  }
  uint32_t family = (pvr >> 16) & 0xFF;
  if (family == 0x20 || family == 0x21) return 2;
  if (family == 0x83 || family == 0x84 || family == 0x85) return 1;
  if ((pvr >> 16) == 0x1302) return 3;
  return 0;
}

namespace {

std::string progressLabel(const Package& package) {
  std::string label = "installing ";
  if (package.disabled && package.bundle.name.empty()) label += " (disabled) ";
  return label + displayName(package);
}

void showProgress(Console& console, const std::string& label,
                  PackageReader& reader) {
  // Asked of the buffer rather than through tellg, which would mark a
  // reader that stands at the end of its part as failed.
  std::streamoff inPart =
      reader.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
  if (inPart < 0) inPart = 0;
  console.progress(label,
                     static_cast<uint64_t>(reader.partOffset()) +
                         static_cast<uint64_t>(inPart),
                     reader.totalLength());
}

}  // namespace

void showInstallProgress(Console& console, const Package& package,
                         PackageReader& reader) {
  showProgress(console, progressLabel(package), reader);
}

std::string entryNameProblem(const Layout& layout,
                             const std::string& packageName,
                             const std::string& entryName) {
  if (hasUnsafeByte(entryName)) {
    return "it holds white space, a control character or a NUL byte (the "
           "router's file lists are split at white space)";
  }
  if (!isSafeEntryName(entryName)) {
    return normalizedEntryName(entryName).empty() ||
                   entryName.back() == '/' || entryName.back() == '.'
               ? "it does not name a file"
               : "a \"..\" component would climb out of /flash";
  }
  const std::string relative = normalizedEntryName(entryName);
  const OwnPlaces ownPlaces(layout);
  if (ownPlaces.hold(relative)) {
    return "/flash/" + relative +
           " is the installer's own (its database, the files of disabled "
           "packages, its log and markers)";
  }
  // A disabled package's files lie deeper, under its aside directory.
  Package package;
  package.name = packageName;
  for (bool disabled : {false, true}) {
    package.disabled = disabled;
    const std::string destination = destinationPath(layout, package, relative);
    if (!fitsFileSystem(destination)) {
      return destination.size() > kMaxPath
                 ? destination + " would be longer than " +
                       std::to_string(kMaxPath) + " bytes"
                 : "a component is longer than " +
                       std::to_string(kMaxComponent) + " bytes";
    }
  }
  return std::string();
}

bool unpackFiles(const SystemView& system, const Layout& layout,
                 Package& package, ChangeSet& changes, PackageReader& reader) {
  Console& console = system.console;
  const OwnPlaces ownPlaces(layout);
  PackageTree tree(layout.flash);
  InflateIStream inflated(reader.rdbuf());
  std::vector<char> buffer(kCopyChunkSize);
  // The label stays the same for the whole part; made once, not per file.
  const std::string label = progressLabel(package);
  // Asked once, at the first entry that needs it.
  int variant = -1;
  while (inflated) {
    char header[kFileEntryHeaderSize];
    // The run of entries ends where the inflated data ends; a cut inside
    // an entry header is left to the signature check.
    if (!inflated.read(header, sizeof header)) return true;
    const FileEntryHeader fields = decodeFileEntryHeader(header);
    const uint16_t mode = fields.mode;
    const uint8_t entryVariant = fields.variant;
    const uint32_t dataLength = fields.dataSize;
    const uint16_t nameLength = fields.nameLength;

    std::string entryName(nameLength, '\0');
    if (nameLength > 0 && !inflated.read(&entryName[0], nameLength)) {
      reportBrokenPackage(console, package);
      return false;
    }

    if ((mode & kModeTypeMask) != kModeRegularFile) {
      inflated.seekg(dataLength, std::ios::cur);
      continue;
    }
    // Checked before the variant test, so that a package is broken on
    // every board alike.
    if (!isSafeEntryName(entryName)) {
      reportBrokenPackage(console, package);
      return false;
    }
    const std::string relative = normalizedEntryName(entryName);
    const std::string destination = destinationPath(layout, package, relative);
    if (ownPlaces.hold(relative) || !fitsFileSystem(destination)) {
      reportBrokenPackage(console, package);
      return false;
    }
    if (entryVariant != 0) {
      if (variant < 0) variant = boardVariant(system.platform);
      if (entryVariant != variant) {
        inflated.seekg(dataLength, std::ios::cur);
        continue;
      }
    }

    if (!tree.add(destination, package.files)) {
      reportBrokenPackage(console, package);
      return false;
    }
    std::string blocker;
    Placement placement = changes.placementOf(destination, &blocker);
    if (placement == Placement::Outside) {
      console.error("installation of %s failed: %s leads outside %s",
                    displayName(package).c_str(), blocker.c_str(),
                    layout.flash.c_str());
      return false;
    }
    if (placement == Placement::NotADirectory) {
      errno = ENOTDIR;
      reportWriteFailure(console, package, entryName);
      return false;
    }
    // Written through its descriptor: the data arrives in large chunks
    // and would only be copied once more by a stream buffer.
    std::string source;
    bool stagedBefore = false;
    StagedFd staged = changes.stageFileFd(destination, dataLength, mode,
                                          &source, &stagedBefore);
    if (!staged.isOpen()) {
      reportWriteFailure(console, package, entryName);
      return false;
    }
    // A file staged in "/ram" is copied in beside what it replaces. When
    // that is a file nothing installed owns (left by a run killed in its
    // commit), it may make way first on a tight flash: nothing of an
    // installed version is lost with it.
    const bool inRam = isUnder(source, layout.ram);
    if (inRam && !stagedBefore && isStray(system.installed, destination)) {
      changes.markReplacesStray(destination);
    }
    package.files.insert(destination);
    if (!copyEntryData(console, package, entryName, inflated, staged,
                       dataLength, buffer)) {
      return false;
    }
    // A file already in place as it would be copied (a run killed in its
    // commit placed it) is left as it is: on a tight flash, a copy beside it
    // might not fit.
    if (inRam && sameFile(source, destination)) changes.forget(destination);
    showProgress(console, label, reader);
  }
  return true;
}

bool installPackage(const SystemView& system, const Layout& layout,
                    Package& package, ChangeSet& changes,
                    PackageReader& reader) {
  Console& console = system.console;
  // The name becomes a directory in the database and under "/flash/x/";
  // a hostile one must not get that far.
  if (!isSafePackageName(package.name)) {
    reportBrokenPackage(console, package);
    return false;
  }
  showInstallProgress(console, package, reader);
  PackageDb db(system, layout);
  // A magic-B file brings files only: no database entry of its own.
  bool withEntry = !reader.isMagicB();
  if (withEntry && !db.claimPackageDir(package, changes)) return false;

  if (reader.atPart(PartType::ImageData)) {
    // The file as a whole becomes the package's image; nothing of the
    // image is unpacked here.
    skipImageData(console, package, reader);
    reader.nextPart();
  }
  if (reader.atPart(PartType::Files)) {
    if (!installsAsBootImage(system.platform, package) &&
        !unpackFiles(system, layout, package, changes, reader)) {
      return false;
    }
    reader.nextPart();
  }
  if (!reader.atPart(PartType::Signature) || !reader.verifySignature()) {
    reportBrokenPackage(console, package);
    return false;
  }
  // A single package ends with its signature. Parts after it are covered
  // by no signature, yet they would travel with the file into a kept image
  // or the boot image and be read from there as the package's own lists.
  // (A bundle checks the same after its last member.)
  const uint32_t signatureEnd = reader.partOffset() + reader.partLength();
  reader.nextPart();
  if (package.bundle.name.empty() &&
      (!reader.atEnd() || reader.partOffset() != signatureEnd)) {
    reportBrokenPackage(console, package);
    return false;
  }

  if (withEntry && !db.writePackageMeta(package, changes)) return false;
  if (package.flags & kFlagBootImage) {
    std::ofstream marker =
        changes.stageFile(layout.upgradedMarker, 1, 0);
  }
  // A member's completion shows in the bundle's closing line.
  if (!package.bundle.name.empty()) return true;
  console.status("");
  console.info("installed %s%s", package.disabled ? "(disabled) " : "",
                 displayText(package).c_str());
  return true;
}
