#include "tools/qpk_build.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "model/names.h"
#include "model/package.h"
#include "pkgfile/package_format.h"
#include "tools/entry_text.h"
#include "tools/package_builder.h"
#include "tools/qpk_args.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_files.h"
#include "tools/key_files.h"
#include "tools/signer.h"

namespace {

// Adds the regular files under root + "/" + relative, sorted by name so
// that a tree always gives the same package. Anything that is neither a
// directory nor a regular file is refused: a package that silently lacks a
// link or a device would surprise its maker later, on the router.
bool collectFiles(const std::string& root, const std::string& relative,
                  std::vector<FileEntry>* files, std::string* error) {
  std::string dirPath = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) {
    *error = dirPath + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(dir)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    std::string entryName = relative.empty() ? name : relative + "/" + name;
    std::string path = root + "/" + entryName;
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(status.st_mode)) {
      if (!collectFiles(root, entryName, files, error)) return false;
      continue;
    }
    if (!S_ISREG(status.st_mode)) {
      *error = path + ": not a regular file or directory";
      return false;
    }
    if (!isSafeEntryName(entryName) || entryName.size() > 0xFFFF) {
      *error = path + ": the installer refuses this file name";
      return false;
    }
    if (static_cast<uint64_t>(status.st_size) >= 0xFFFFFFFFull) {
      *error = path + ": too large for a package";
      return false;
    }
    FileEntry entry;
    entry.name = entryName;
    entry.mode =
        static_cast<uint16_t>(kModeRegularFile | (status.st_mode & 07777));
    if (!readWholeFile(path, &entry.data, error)) return false;
    files->push_back(std::move(entry));
  }
  return true;
}

// Applies the --variant PATH=N options to the collected files.
bool applyVariants(const std::vector<std::string>& variants,
                   std::vector<FileEntry>* files, std::string* error) {
  for (const std::string& text : variants) {
    size_t equals = text.rfind('=');
    uint64_t value = 0;
    if (equals == std::string::npos || equals == 0 ||
        !parseNumber(text.substr(equals + 1), 255, &value)) {
      *error = "--variant " + text + ": expected PATH=N with N 0..255";
      return false;
    }
    std::string path = text.substr(0, equals);
    while (!path.empty() && path[0] == '/') path.erase(0, 1);
    auto file = std::find_if(
        files->begin(), files->end(),
        [&path](const FileEntry& entry) { return entry.name == path; });
    if (file == files->end()) {
      *error = "--variant " + text + ": no file " + path + " in the tree";
      return false;
    }
    file->hardwareVariant = static_cast<uint8_t>(value);
  }
  return true;
}

}  // namespace

int readHeaderOptions(const std::vector<std::string>& args, bool bundle,
                      HeaderOptions* options, std::ostream& err) {
  ArgCursor cursor(args, 1);
  bool optionsEnded = false;
  while (!cursor.done()) {
    std::string value;
    if (optionsEnded || !looksLikeOption(cursor.current())) {
      options->positional.push_back(cursor.current());
      cursor.next();
      continue;
    }
    if (cursor.flag("--")) {
      optionsEnded = true;
    } else if (cursor.option("--name", &value)) {
      options->name = value;
    } else if (cursor.option("--version", &value)) {
      options->version = value;
    } else if (cursor.option("--build-time", &value)) {
      options->buildTime = value;
    } else if (cursor.option("--arch", &value)) {
      options->recipe.architecture = value;
    } else if (cursor.option("--flags", &value)) {
      options->flags = value;
    } else if (cursor.option("--note", &value)) {
      options->recipe.note = value;
    } else if (cursor.option("--text2", &value)) {
      options->recipe.text2 = value;
    } else if (cursor.option("--text24", &value)) {
      options->recipe.text24 = value;
    } else if (cursor.option("--depends", &value)) {
      options->depends.push_back(value);
    } else if (cursor.option("--provides", &value)) {
      options->provides.push_back(value);
    } else if (cursor.option("--conflicts", &value)) {
      options->conflicts.push_back(value);
    } else if (cursor.option("--image", &value)) {
      options->image = value;
    } else if (!bundle && cursor.flag("--magic-b")) {
      // A bundle is made with magic A: its members state theirs.
      options->magicB = true;
    } else if (cursor.option("-o", &value) ||
               cursor.option("--output", &value)) {
      options->output = value;
    } else if (!bundle && cursor.option("--variant", &value)) {
      options->variants.push_back(value);
    } else if (cursor.option("--key", &value)) {
      options->keyFile = value;
    } else if (bundle && cursor.flag("--unsigned")) {
      options->unsignedBundle = true;
    } else if (bundle && cursor.option("--list", &value)) {
      options->bundleList.push_back(value);
    } else {
      err << "qpk: unknown option " << cursor.current()
          << " (qpk --help lists them)\n";
      return kQpkUsage;
    }
    if (!cursor.missing().empty()) {
      err << "qpk: option " << cursor.missing() << " needs a value\n";
      return kQpkUsage;
    }
  }
  if (options->output.empty()) {
    err << "qpk: no output file (-o OUTPUT)\n";
    return kQpkUsage;
  }
  if (options->name.empty() || options->version.empty()) {
    err << "qpk: --name and --version are required\n";
    return kQpkUsage;
  }
  return kQpkOk;
}

bool parseEntries(const std::vector<std::string>& texts, const char* option,
                  std::optional<std::vector<DependencyEntry>>* list,
                  std::string* error) {
  if (texts.empty()) return true;
  list->emplace();
  for (const std::string& text : texts) {
    DependencyEntry entry;
    std::string why;
    if (!parseEntryText(text, &entry, &why)) {
      *error = std::string(option) + " " + text + ": " + why;
      return false;
    }
    (*list)->push_back(entry);
  }
  if ((*list)->size() > 0xFFFF) {
    *error = std::string("too many ") + option + " entries";
    return false;
  }
  return true;
}

bool completeHeader(HeaderOptions* options, std::string* error) {
  HeaderRecipe& recipe = options->recipe;
  if (options->name.size() > kNameSize || !isSafePackageName(options->name)) {
    *error = "package name \"" + options->name +
             "\" must be 1 to 16 bytes with no \"/\", white space or control "
             "characters";
    return false;
  }
  recipe.name = options->name;
  if (!parseVersionText(options->version, &recipe.version)) {
    *error = "bad version \"" + options->version +
             "\" (expected e.g. 3.20, 3.20.1, 3.20rc2, 3.20beta1, 0x03146601)";
    return false;
  }
  uint64_t number = 0;
  if (!options->buildTime.empty()) {
    if (!parseNumber(options->buildTime, 0xFFFFFFFFu, &number)) {
      *error = "bad build time \"" + options->buildTime + "\"";
      return false;
    }
    recipe.buildTime = static_cast<uint32_t>(number);
  } else if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
             epoch != nullptr && *epoch != '\0') {
    if (!parseNumber(epoch, 0xFFFFFFFFu, &number)) {
      *error = std::string("bad SOURCE_DATE_EPOCH \"") + epoch + "\"";
      return false;
    }
    recipe.buildTime = static_cast<uint32_t>(number);
  } else {
    std::time_t now = std::time(nullptr);
    recipe.buildTime = now > 0 ? static_cast<uint32_t>(now) : 0;
  }
  if (!options->flags.empty()) {
    if (!parseNumber(options->flags, 0xFFFFFFFFu, &number)) {
      *error = "bad flags \"" + options->flags + "\"";
      return false;
    }
    recipe.flags = static_cast<uint32_t>(number);
  }
  // The magic goes into the signed flags too, so that the installer can
  // tell a file whose unsigned file header was relabelled.
  recipe.flags &= ~(kFlagMadeMagicA | kFlagMadeMagicB);
  recipe.flags |= options->magicB ? kFlagMadeMagicB : kFlagMadeMagicA;
  recipe.headerSize = kHeaderWithFlagsSize;
  if (!parseEntries(options->depends, "--depends", &recipe.depends, error) ||
      !parseEntries(options->provides, "--provides", &recipe.provides, error) ||
      !parseEntries(options->conflicts, "--conflicts", &recipe.conflicts,
                    error)) {
    return false;
  }
  if (!options->image.empty()) {
    std::string image;
    if (!readWholeFile(options->image, &image, error)) return false;
    recipe.imageData = std::move(image);
  }
  return true;
}

bool fitsPackageFile(const std::string& bytes, std::string* error) {
  // Through a variable: on a 32-bit host the size can never be larger, and
  // the compiler would warn about a comparison written on size_t.
  const uint64_t size = bytes.size();
  if (size > 0xFFFFFFFFull) {
    *error = "the package would exceed 4 GiB";
    return false;
  }
  return true;
}

int runBuild(const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err) {
  HeaderOptions options;
  int status = readHeaderOptions(args, false, &options, err);
  if (status != kQpkOk) return status;
  if (options.positional.size() != 1) {
    err << "usage: qpk build [options] -o OUTPUT DIR\n";
    return kQpkUsage;
  }
  const std::string& root = options.positional[0];
  std::string error;
  PackageRecipe recipe;
  PrivateKey key;
  std::vector<FileEntry> files;
  std::string entries, compressed, bytes;
  struct stat rootStatus;
  bool ok = completeHeader(&options, &error);
  if (ok && (::stat(root.c_str(), &rootStatus) != 0 ||
             !S_ISDIR(rootStatus.st_mode))) {
    error = root + ": not a directory";
    ok = false;
  }
  ok = ok && collectFiles(root, "", &files, &error) &&
       applyVariants(options.variants, &files, &error);
  if (ok && !options.keyFile.empty()) {
    ok = readSecretKeyFile(options.keyFile, &key, &error);
  }
  if (ok) {
    entries = fileEntryBytes(files);
    files.clear();
    if (!zlibCompress(entries, Z_BEST_COMPRESSION, &compressed)) {
      error = "compression failed";
      ok = false;
    }
  }
  if (ok) {
    static_cast<HeaderRecipe&>(recipe) = std::move(options.recipe);
    recipe.filesPayload = std::move(compressed);
    recipe.key = options.keyFile.empty() ? &developmentKey() : &key;
    bytes = buildPackage(recipe, options.magicB ? kMagicB : kMagicA);
    std::memset(&key, 0, sizeof key);
    ok = fitsPackageFile(bytes, &error) &&
         writeFileSafely(options.output, bytes, 0644, true, &error);
  }
  if (!ok) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  out << "wrote " << options.output << " (" << bytes.size() << " bytes)\n";
  return kQpkOk;
}
