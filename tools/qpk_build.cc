/*
 * Builds a signed package from a directory tree for "qpk build". readHeaderOptions turns the
 * command line into HeaderOptions, and a recipe file, beside the tree or named with --recipe, is
 * merged in by applyRecipe. completeHeader checks the text fields and fills the HeaderRecipe.
 * TreeWalk then collects the regular files in sorted order, applyVariants marks those named by
 * --variant, and a signing key is chosen before writePackage streams everything into an
 * OutputFile, committed only when writing succeeded. The private key is wiped at the end on
 * success and failure alike.
 */
#include "tools/qpk_build.h"

#include <dirent.h>
#include <openssl/crypto.h>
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

#include "model/names.h"
#include "model/package.h"
#include "pkgfile/package_format.h"
#include "pkgfile/signature.h"
#include "store/layout.h"
#include "store/package_install.h"
#include "tools/entry_text.h"
#include "tools/key_files.h"
#include "tools/package_builder.h"
#include "tools/package_writer.h"
#include "tools/qpk_args.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_files.h"
#include "tools/qpk_keys.h"
#include "tools/qpk_recipe.h"
#include "tools/signer.h"

namespace {

// Walks a tree for "qpk build": the regular files under it, sorted by name
// at every level so that a tree always gives the same package. Anything
// the installer could not install the same way is refused with the rule
// and the path: a package that silently lacked a link or a device would
// surprise its maker later, on the router.
class TreeWalk {
 public:
  TreeWalk(const std::string& root, const std::string& packageName,
           bool followLinks, std::ostream& err)
      : root_(root), packageName_(packageName), followLinks_(followLinks),
        err_(err) {}

  // The root is tested with stat, not lstat, so a root that is a link to a directory is accepted
  // even without followLinks. Its stat data seeds the loop check in walk.
  bool collect(std::vector<TreeFile>* files, std::string* error) {
    struct stat status;
    if (::stat(root_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      *error = root_ + ": not a directory";
      return false;
    }
    return walk("", status, files, error);
  }

 private:
  // open_ holds the device and inode of each directory on the current path: pushed on entry,
  // popped when the directory is done. All names are read and the handle is closed before
  // recursing, so only one directory is open at a time, however deep the tree.
  bool walk(const std::string& relative, const struct stat& self,
            std::vector<TreeFile>* files, std::string* error) {
    // A directory met again below itself, through a followed link, would
    // be walked for ever.
    const std::pair<dev_t, ino_t> id(self.st_dev, self.st_ino);
    for (const auto& open : open_) {
      if (open == id) {
        *error = path(relative) +
                 ": a symbolic link leads back to a directory above it";
        return false;
      }
    }
    open_.push_back(id);
    const std::string dirPath = path(relative);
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
    // Sorting by byte value at each level fixes the order, so the same tree always yields the same
    // file list.
    std::sort(names.begin(), names.end());
    // An empty directory only warns; the walk goes on and the build can still succeed.
    if (names.empty()) {
      err_ << "qpk: warning: " << dirPath
           << ": empty directory, left out (a package holds files only; "
              "the installer makes the directories its files need)\n";
    }
    for (const std::string& name : names) {
      const std::string entryName =
          relative.empty() ? name : relative + "/" + name;
      // The first refused entry ends the whole walk, with its message already in *error.
      if (!visit(entryName, files, error)) return false;
    }
    open_.pop_back();
    return true;
  }

  // lstat first, so a link is seen as a link. With followLinks the second stat replaces status
  // with the target's, so the target's type, mode and size are stored under the link's own name.
  bool visit(const std::string& entryName, std::vector<TreeFile>* files,
             std::string* error) {
    const std::string source = path(entryName);
    struct stat status;
    if (::lstat(source.c_str(), &status) != 0) {
      *error = source + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISLNK(status.st_mode)) {
      if (!followLinks_) {
        *error = source +
                 ": a symbolic link; a package holds regular files only "
                 "(--follow-links stores what it points to)";
        return false;
      }
      if (::stat(source.c_str(), &status) != 0) {
        *error = source + ": a symbolic link to nothing (" +
                 std::strerror(errno) + ")";
        return false;
      }
    }
    // A followed link to a directory is walked under the link's name. The target's identity is
    // what the loop check in walk compares.
    if (S_ISDIR(status.st_mode)) return walk(entryName, status, files, error);
    if (!S_ISREG(status.st_mode)) {
      *error = source +
               ": not a regular file or directory (a package holds regular "
               "files only)";
      return false;
    }
    const std::string problem =
        entryNameProblem(layout_, packageName_, entryName);
    // An empty problem text means the installer accepts the name.
    if (!problem.empty()) {
      *error = source + ": the installer refuses this file name: " + problem;
      return false;
    }
    // 0xFFFF is the largest name length accepted, 65535 bytes.
    if (entryName.size() > 0xFFFF) {
      *error = source + ": the name is longer than 65535 bytes";
      return false;
    }
    // The bound is exclusive, so the largest accepted size is 0xFFFFFFFE bytes, the "4 GiB - 2" of
    // the message.
    if (static_cast<uint64_t>(status.st_size) >= 0xFFFFFFFFull) {
      *error = source + ": too large for a package (at most 4 GiB - 2)";
      return false;
    }
    TreeFile file;
    file.source = source;
    file.name = entryName;
    // Keeps the permission, setuid, setgid and sticky bits and sets the regular-file type. As the
    // tests expect, a 0755 file is stored as 0100755 and a 0640 one as 0100640.
    file.mode =
        static_cast<uint16_t>(kModeRegularFile | (status.st_mode & 07777));
    file.size = static_cast<uint64_t>(status.st_size);
    files->push_back(std::move(file));
    return true;
  }

  std::string path(const std::string& relative) const {
    return relative.empty() ? root_ : root_ + "/" + relative;
  }

  const std::string root_;
  const std::string packageName_;
  const bool followLinks_;
  std::ostream& err_;
  const Layout layout_;
  std::vector<std::pair<dev_t, ino_t>> open_;
};

// Applies the --variant PATH=N options to the collected files.
bool applyVariants(const std::vector<std::string>& variants,
                   std::vector<TreeFile>* files, std::string* error) {
  for (const std::string& text : variants) {
    // Splitting at the last "=" lets a path hold "=": "a=b/c=3" gives path "a=b/c" and N 3. equals
    // == 0 rejects an empty path.
    size_t equals = text.rfind('=');
    uint64_t value = 0;
    if (equals == std::string::npos || equals == 0 ||
        !parseNumber(text.substr(equals + 1), 255, &value)) {
      *error = "--variant " + text +
               ": expected PATH=N, N from 0 (every board) to 255";
      return false;
    }
    std::string path = text.substr(0, equals);
    while (!path.empty() && path[0] == '/') path.erase(0, 1);
    auto file = std::find_if(
        files->begin(), files->end(),
        [&path](const TreeFile& entry) { return entry.name == path; });
    if (file == files->end()) {
      *error = "--variant " + text + ": no file " + path + " in the tree";
      return false;
    }
    // Options are applied in order, so a later --variant for the same path replaces an earlier
    // one.
    file->variant = static_cast<uint8_t>(value);
  }
  return true;
}

}  // namespace

std::function<void(uint64_t, uint64_t)> progressLine(
    const std::string& label, std::ostream& err, bool shown) {
  // An empty function means the writer gets no callback. The lambda copies label but holds err by
  // reference, so err must outlive it.
  if (!shown) return nullptr;
  return [label, &err](uint64_t done, uint64_t total) {
    // Small jobs finish before a line would help.
    if (total < kProgressThreshold) return;
    const uint64_t mib = 1024 * 1024;
    // "\r" returns to the start of the line, so each call overwrites the last. Whole MiB are
    // shown, rounded down: 20 MiB and one byte of 300 MiB prints "20 of 300 MiB". The newline
    // comes only once done equals total.
    err << "\r" << label << ": " << done / mib << " of " << total / mib
        << " MiB" << (done == total ? "\n" : "") << std::flush;
  };
}

// Non-options, and everything after "--", are kept as positional in order. Each test consumes the
// argument only on a match, and the build-only or bundle-only options fail their bundle test, so
// the other command reports them as unknown.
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
    } else if (!bundle && cursor.option("--recipe", &value)) {
      options->recipeFile = value;
    } else if (!bundle && cursor.flag("--follow-links")) {
      options->followLinks = true;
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
    // Needed after every option, since option() returns true even when its value was missing at
    // the end of the line.
    if (!cursor.missing().empty()) {
      err << "qpk: option " << cursor.missing() << " needs a value\n";
      return kQpkUsage;
    }
  }
  // The output is required here, before runBuild checks the positional count, so a missing -o is
  // the first thing reported.
  if (options->output.empty()) {
    err << "qpk: no output file (-o OUTPUT)\n";
    return kQpkUsage;
  }
  return kQpkOk;
}

int requireNameAndVersion(const HeaderOptions& options, std::ostream& err) {
  if (!options.name.empty() && !options.version.empty()) return kQpkOk;
  err << "qpk: a package needs a name and a version (--name and --version, "
         "or name and version in its recipe file)\n";
  return kQpkUsage;
}

// The list is made present only for non-empty texts, so "no option given" stays distinguishable
// from an empty list. The 0xFFFF count limit is checked after every entry has parsed.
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
    *error = "bad package name \"" + options->name +
             "\": 1 to 16 bytes, not beginning with \".\", not \"image\", "
             "without \"/\", white space or control characters";
    return false;
  }
  recipe.name = options->name;
  if (!parseVersionText(options->version, &recipe.version)) {
    *error = "bad version \"" + options->version + "\": " + kVersionRule;
    return false;
  }
  // Build time precedence: --build-time, then a non-empty SOURCE_DATE_EPOCH, then the clock.
  // Either fixed source makes repeated builds byte-identical, as the tests check.
  uint64_t number = 0;
  if (!options->buildTime.empty()) {
    if (!parseNumber(options->buildTime, 0xFFFFFFFFu, &number)) {
      *error = "bad build time \"" + options->buildTime +
               "\": seconds since 1970 (UTC), decimal or 0x hex, at most "
               "4294967295";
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
    // time() returns -1 on failure; that and any time before 1970 give 0.
    recipe.buildTime = now > 0 ? static_cast<uint32_t>(now) : 0;
  }
  if (!options->flags.empty()) {
    if (!parseNumber(options->flags, 0xFFFFFFFFu, &number)) {
      *error = "bad flags \"" + options->flags +
               "\": a 32-bit number, decimal or 0x hex (0x1 carries the boot "
               "image, 0x2 no metadata files)";
      return false;
    }
    recipe.flags = static_cast<uint32_t>(number);
  }
  // The magic goes into the signed flags too, so that the installer can
  // tell a file whose unsigned file header was relabelled.
  recipe.flags &= ~(kFlagMadeMagicA | kFlagMadeMagicB);
  recipe.flags |= options->magicB ? kFlagMadeMagicB : kFlagMadeMagicA;
  recipe.headerSize = kHeaderWithFlagsSize;
  // Stops at the first bad list; later lists are not parsed, and *error names the failing option
  // and text.
  if (!parseEntries(options->depends, "--depends", &recipe.depends, error) ||
      !parseEntries(options->provides, "--provides", &recipe.provides, error) ||
      !parseEntries(options->conflicts, "--conflicts", &recipe.conflicts,
                    error)) {
    return false;
  }
  return true;
}

int runBuild(const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err, bool showProgress) {
  HeaderOptions options;
  int status = readHeaderOptions(args, false, &options, err);
  if (status != kQpkOk) return status;
  // Exactly one positional argument, the tree, is allowed. This runs after option reading, so an
  // unknown option is reported first.
  if (options.positional.size() != 1) {
    err << "usage: qpk build [options] -o OUTPUT DIR (qpk build --help)\n";
    return kQpkUsage;
  }
  const std::string& root = options.positional[0];
  std::string error;
  // The recipe beside the tree, when there is one; one named with
  // --recipe must be there.
  const bool named = !options.recipeFile.empty();
  const std::string recipePath =
      named ? options.recipeFile : recipePathFor(root);
  struct stat recipeStatus;
  // Without --recipe, the default recipe is read only if stat finds it. A named recipe is always
  // read, so a missing one fails in readRecipeFile.
  if (named || ::stat(recipePath.c_str(), &recipeStatus) == 0) {
    HeaderOptions fromFile;
    if (!readRecipeFile(recipePath, &fromFile, &error)) {
      err << "qpk: " << error << "\n";
      return kQpkFailed;
    }
    applyRecipe(fromFile, &options);
    out << "using recipe " << recipePath << "\n";
  }
  // Checked only after the recipe is merged, because the recipe may supply the name and version.
  status = requireNameAndVersion(options, err);
  if (status != kQpkOk) return status;
  PackageSource source;
  PrivateKey key;
  // Each step runs only if all before it succeeded, leaving the first failure's message in error.
  // The header is completed first because TreeWalk checks entry names against options.name.
  bool ok = completeHeader(&options, &error);
  ok = ok && TreeWalk(root, options.name, options.followLinks, err)
                 .collect(&source.files, &error) &&
       applyVariants(options.variants, &source.files, &error) &&
       chooseSigningKey(options.keyFile, trustedPublicKey(), &key, err,
                        &error);
  std::string fingerprint;
  OutputFile output;
  if (ok) {
    // Taken here for the final message, because the key is wiped below.
    fingerprint = fingerprintOf(key);
    source.header = options.recipe;
    source.imagePath = options.image;
    const std::string label = "building " + options.name;
    // commit runs only after writePackage succeeded. The tests show that a failed build leaves an
    // earlier output file as it was and no temporary file behind.
    ok = output.open(options.output, 0644, &error) &&
         writePackage(source, options.magicB ? kMagicB : kMagicA, key,
                      &output, progressLine(label, err, showProgress),
                      &error) &&
         output.commit(true, &error);
  }
  // Reached on every path after the key is declared, so its bytes are wiped whether or not the
  // build succeeded.
  OPENSSL_cleanse(&key, sizeof key);
  if (!ok) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  // output.size() is read after commit and reports the bytes written.
  out << "wrote " << options.output << " (" << output.size() << " bytes, "
      << source.files.size() << (source.files.size() == 1 ? " file" : " files")
      << ", signed with key " << fingerprint << ")\n";
  return kQpkOk;
}
