#include "frontend/installed_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frontend/installer.h"
#include "model/package.h"
#include "pkgfile/file_source.h"
#include "model/names.h"
#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "store/layout.h"
#include "store/package_db.h"

namespace {

// Owns an open directory stream; closes it on every return.
class DirectoryReader {
 public:
  explicit DirectoryReader(const std::string& path)
      : dir_(opendir(path.c_str())) {}
  ~DirectoryReader() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  bool isOpen() const { return dir_ != nullptr; }
  // The next entry that does not begin with "." and is a directory (not a
  // link to one); false at the end. Only directories are package entries:
  // files beside them (a received image, the staged files of a saved set)
  // are not packages.
  bool next(std::string* name) {
    while (struct dirent* entry = readdir(dir_)) {
      if (entry->d_name[0] == '.') continue;
      if (!isDirectory(entry)) continue;
      *name = entry->d_name;
      return true;
    }
    return false;
  }

 private:
  bool isDirectory(const struct dirent* entry) const {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat status;
    return fstatat(dirfd(dir_), entry->d_name, &status,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(status.st_mode);
  }

  DIR* dir_;
};

enum class ImageMode { Database, KeptImages };

// Reads the headers of one kept package file into the installed set: a
// single package, or a bundle's members followed by the bundle record.
void loadImage(Installer& installer, const std::string& entry,
               const std::string& imagePath) {
  FileSource file(imagePath);
  if (!file.isOpen()) return;
  auto record = std::make_unique<Package>();
  record->name = entry;
  PackageReader reader(file, false, nullptr);
  for (PartType type : {PartType::BundleHeader, PartType::Header,
                        PartType::Text24, PartType::Note, PartType::Depends,
                        PartType::Provides, PartType::Conflicts}) {
    reader.want(type);
  }
  reader.nextPart();
  if (reader.atPart(PartType::BundleHeader)) {
    // A damaged bundle header still leaves a record, filled in from the
    // database entry.
    (void)readHeader(reader, *record);
    // A name no package can be installed under means a damaged image; the
    // entry is then known from its database entry alone, members and all.
    if (!isSafePackageName(record->name)) return;
    const DependencyEntry link = bundleLink(*record);
    while (reader.atPart(PartType::Header)) {
      auto member = std::make_unique<Package>();
      bool complete = readHeader(reader, *member);
      // A member whose header payload is short has no name to go by; a
      // record without a name, or named "..", would stand for the database
      // root or a directory above it, which its uninstall would empty.
      if (isSafePackageName(member->name)) {
        member->bundle = link;
        installer.installed.push_back(std::move(member));
      }
      // After a failed read the reader may still stand on that Header, and
      // the rest of the image cannot be read anyway.
      if (!complete) break;
    }
  } else {
    // Whatever the header gave, the record stays and its database entry
    // supplies the rest; unless the header gave a name no package can be
    // installed under, as above.
    (void)readHeader(reader, *record);
    if (!isSafePackageName(record->name)) return;
  }
  installer.installed.push_back(std::move(record));
}

// Returns false when the database directory cannot be opened.
bool scanImages(Installer& installer, ImageMode mode) {
  const Layout& layout = installer.layout();
  DirectoryReader database(layout.database);
  if (!database.isOpen()) return false;
  std::string entry;
  while (database.next(&entry)) {
    std::string imagePath = mode == ImageMode::Database
                                ? layout.database + entry + "/image"
                                : layout.keptImages + entry;
    loadImage(installer, entry, imagePath);
  }
  return true;
}

}  // namespace

void loadInstalled(Installer& installer, bool quiet,
                   const std::string& architecture) {
  installer.quiet = quiet;
  installer.architecture = architecture;
  if (!scanImages(installer, ImageMode::Database)) {
    installer.warning("could not open repo");
    return;
  }
  scanImages(installer, ImageMode::KeptImages);

  DirectoryReader database(installer.layout().database);
  if (!database.isOpen()) return;
  PackageDb db(installer.system(), installer.layout());
  for (const auto& record : installer.installed) db.readPackageMeta(*record);
  // Package directories that no image accounted for are known from their
  // database entry alone.
  std::string entry;
  while (database.next(&entry)) {
    // Only a name a package can have is an entry: not the received image
    // of a stream run ("image"), nor a name that could not be used in a
    // path or a message.
    if (!isSafePackageName(entry)) continue;
    if (findInstalled(installer.installed, entry) != nullptr) continue;
    auto record = std::make_unique<Package>();
    record->name = entry;
    db.readPackageMeta(*record);
    installer.installed.push_back(std::move(record));
  }
}
