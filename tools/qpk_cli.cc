#include "tools/qpk_cli.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "model/package.h"
#include "model/text.h"
#include "model/version.h"
#include "pkgfile/names.h"
#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "pkgfile/signature.h"
#include "store/inflate_stream.h"
#include "tools/package_builder.h"
#include "tools/signer.h"

namespace {

constexpr char kUsageText[] =
    "usage: qpk COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  keygen KEYFILE          make a new private key file (never replaces "
    "one)\n"
    "  pubkey KEYFILE          print the key's public key, 64 hex digits\n"
    "  build [options] -o OUTPUT DIR\n"
    "                          make a package of the regular files under DIR\n"
    "  bundle [options] -o OUTPUT MEMBER...\n"
    "                          make a bundle of member package files; each\n"
    "                          member keeps its own bytes and signature\n"
    "  inspect [--pub HEX | --key KEYFILE] FILE\n"
    "                          show parts, headers, lists, files and the\n"
    "                          signature status of each package\n"
    "  verify [--pub HEX | --key KEYFILE] FILE\n"
    "                          exit 0 only when every package in FILE is\n"
    "                          signed by the key (default: the key this\n"
    "                          installer trusts)\n"
    "\n"
    "header options of build and bundle:\n"
    "  --name NAME             package name, 1 to 16 bytes (required)\n"
    "  --version VERSION       3.20, 3.20.1, 3.20alpha, 3.20beta1, 3.20rc2,\n"
    "                          or a raw value 0xHHHHHHHH (required)\n"
    "  --build-time SECONDS    default: $SOURCE_DATE_EPOCH, else now\n"
    "  --arch TEXT             Architecture part (absent means i386)\n"
    "  --flags N               header flags: 0x1 carries the boot image,\n"
    "                          0x2 no metadata files in the database\n"
    "  --note TEXT             Note part, shown in the package listing\n"
    "  --text2 TEXT, --text24 TEXT\n"
    "                          the uninterpreted text parts\n"
    "  --depends ENTRY, --provides ENTRY, --conflicts ENTRY\n"
    "                          one list entry each; repeat for more\n"
    "  --image FILE            ImageData part holding FILE's bytes\n"
    "  --magic-b               magic B file: files only, no database entry\n"
    "  -o, --output OUTPUT     the file to write\n"
    "build only:\n"
    "  --variant PATH=N        hardware variant N (1-255; 0 every board) of\n"
    "                          the file PATH under DIR\n"
    "  --key KEYFILE           signing key (default: the development key)\n"
    "bundle only:\n"
    "  --list ENTRY            a BundleList entry; repeat for more\n"
    "  MEMBER                  a package file of one magic-A package, as\n"
    "                          qpk build writes it\n"
    "\n"
    "list entries:\n"
    "  NAME                    any version\n"
    "  NAME>=VERSION           VERSION or newer\n"
    "  NAME<=VERSION           VERSION or older\n"
    "  NAME=VERSION            exactly VERSION\n"
    "  NAME=LOW..HIGH          LOW to HIGH, both included\n"
    "  ENTRY:N                 any of the above with the signed third value\n"
    "                          N; for --provides the precedence: negative\n"
    "                          yields to a package of that name, 0 or more\n"
    "                          replaces it, the higher wins between two\n"
    "                          provisions of one name\n";

// Options that take a value are given as "--opt VALUE" or "--opt=VALUE".
class ArgCursor {
 public:
  ArgCursor(const std::vector<std::string>& args, size_t start)
      : args_(args), index_(start) {}

  bool done() const { return index_ >= args_.size(); }
  const std::string& current() const { return args_[index_]; }
  void next() { ++index_; }

  // True when the current argument is the option name; then *value holds
  // its value and the cursor has moved past both. Without a value,
  // missing() turns true.
  bool option(const char* name, std::string* value) {
    const std::string& arg = current();
    size_t size = std::strlen(name);
    if (arg.compare(0, size, name) != 0) return false;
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

  bool flag(const char* name) {
    if (current() != name) return false;
    next();
    return true;
  }

  // The option that came without its value, or empty.
  const std::string& missing() const { return missing_; }

 private:
  const std::vector<std::string>& args_;
  size_t index_;
  std::string missing_;
};

bool looksLikeOption(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-';
}

// A decimal number, or hex after "0x", no greater than max; no sign, no
// white space. A leading zero does not mean octal: "010" is ten.
bool parseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  bool hex = text.size() > 2 && text[0] == '0' &&
             (text[1] == 'x' || text[1] == 'X');
  const char* digits = text.c_str() + (hex ? 2 : 0);
  unsigned char first = static_cast<unsigned char>(digits[0]);
  if (hex ? !std::isxdigit(first) : !std::isdigit(first)) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(digits, &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || parsed > max) return false;
  *value = parsed;
  return true;
}

bool parseSigned32(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  size_t digits = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (digits >= text.size() || !(text[digits] >= '0' && text[digits] <= '9')) {
    return false;
  }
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
    if (result > 255) return false;
    ++*pos;
  }
  if (*pos == start) return false;
  *value = result;
  return true;
}

bool readWholeFile(const std::string& path, std::string* content,
                   std::string* error) {
  std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  *content = bytes.str();
  return true;
}

// Writes content to a temporary file in path's directory and moves it into
// place only when every byte is on disk, so that a failure never leaves a
// half-written file at path. With replace false an existing path is an
// error, checked atomically by linking rather than renaming. mode is
// applied through the process umask.
bool writeFileSafely(const std::string& path, const std::string& content,
                     mode_t mode, bool replace, std::string* error) {
  std::string temp = path + ".tmpXXXXXX";
  int fd = ::mkstemp(&temp[0]);
  if (fd < 0) {
    *error = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, mode & ~mask) == 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(savedErrno);
    ::unlink(temp.c_str());
    return false;
  }
  if (replace) {
    ok = ::rename(temp.c_str(), path.c_str()) == 0;
  } else {
    ok = ::link(temp.c_str(), path.c_str()) == 0;
  }
  savedErrno = errno;
  ::unlink(temp.c_str());  // after rename already gone; harmless
  if (!ok) {
    *error = savedErrno == EEXIST
                 ? path + " already exists"
                 : "cannot create " + path + ": " + std::strerror(savedErrno);
    return false;
  }
  return true;
}

// ---- keys ----

bool loadPublicKey(const std::string& pubHex, const std::string& keyFile,
                   uint8_t publicKey[kPublicKeySize], std::string* error) {
  if (!pubHex.empty() && !keyFile.empty()) {
    *error = "give --pub or --key, not both";
    return false;
  }
  if (!pubHex.empty()) {
    if (pubHex.size() != 2 * kPublicKeySize ||
        !fromHex(pubHex, publicKey, kPublicKeySize)) {
      *error = "--pub needs 64 hex digits";
      return false;
    }
    return true;
  }
  if (!keyFile.empty()) {
    PrivateKey key;
    if (!readPrivateKeyFile(keyFile, &key, error)) return false;
    publicKeyOf(key, publicKey);
    return true;
  }
  std::memcpy(publicKey, trustedPublicKey(), kPublicKeySize);
  return true;
}

int runKeygen(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  if (args.size() != 2 || looksLikeOption(args[1])) {
    err << "usage: qpk keygen KEYFILE\n";
    return kQpkUsage;
  }
  PrivateKey key;
  if (!generateKey(&key)) {
    err << "qpk: no random source to make a key\n";
    return kQpkFailed;
  }
  std::string error;
  std::string text = toHex(key.d, sizeof key.d) + "\n";
  bool ok = writeFileSafely(args[1], text, 0600, false, &error);
  std::memset(&key, 0, sizeof key);
  if (!ok) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  uint8_t publicKey[kPublicKeySize];
  PrivateKey written;
  if (!readPrivateKeyFile(args[1], &written, &error)) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  publicKeyOf(written, publicKey);
  out << toHex(publicKey, sizeof publicKey) << "\n";
  return kQpkOk;
}

int runPubkey(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  if (args.size() != 2 || looksLikeOption(args[1])) {
    err << "usage: qpk pubkey KEYFILE\n";
    return kQpkUsage;
  }
  PrivateKey key;
  std::string error;
  if (!readPrivateKeyFile(args[1], &key, &error)) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  uint8_t publicKey[kPublicKeySize];
  publicKeyOf(key, publicKey);
  out << toHex(publicKey, sizeof publicKey) << "\n";
  return kQpkOk;
}

// ---- build and bundle ----

// What build and bundle read from the command line before checking it.
struct HeaderOptions {
  std::string name;
  std::string version;
  std::string buildTime;
  std::string flags;
  std::string image;
  std::string output;
  std::string keyFile;
  bool magicB = false;
  HeaderRecipe recipe;
  std::vector<std::string> depends, provides, conflicts, bundleList;
  std::vector<std::string> variants;
  std::vector<std::string> positional;
};

// Reads the options of build (bundle false) or bundle. Returns kQpkOk or
// kQpkUsage after saying why.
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
    } else if (cursor.flag("--magic-b")) {
      options->magicB = true;
    } else if (cursor.option("-o", &value) ||
               cursor.option("--output", &value)) {
      options->output = value;
    } else if (!bundle && cursor.option("--variant", &value)) {
      options->variants.push_back(value);
    } else if (!bundle && cursor.option("--key", &value)) {
      options->keyFile = value;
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

// Checks the header options and fills options->recipe. False with the reason.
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
  // Without flags the header stays at the 32 bytes every reader knows.
  recipe.headerSize =
      recipe.flags != 0 ? kHeaderWithFlagsSize : kHeaderPayloadSize;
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

// Package files state their length in 32 bits.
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
    ok = readPrivateKeyFile(options.keyFile, &key, &error);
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

// One part as it lies in the file.
struct RawPart {
  uint16_t type;
  uint64_t offset;  // of the part header
  uint32_t length;  // of the payload
};

// Walks the part headers of a whole file. Stops at the first part that
// does not fit; *problem then says what is wrong with the file's shape
// (empty when nothing is).
void listRawParts(const std::string& bytes, std::vector<RawPart>* parts,
                  std::string* problem) {
  problem->clear();
  if (bytes.size() < kFileHeaderSize) {
    *problem = "shorter than a file header";
    return;
  }
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  uint64_t stated = uint64_t{loadLe32(data + kFileBodyLengthOffset)} +
                    kFileHeaderSize;
  uint64_t offset = kFileHeaderSize;
  while (offset < bytes.size()) {
    if (bytes.size() - offset < kPartHeaderSize) {
      *problem = std::to_string(bytes.size() - offset) +
                 " bytes after the last part, too few for a part header";
      return;
    }
    RawPart part;
    part.type = loadLe16(data + offset + kPartTypeOffset);
    part.length = loadLe32(data + offset + kPartLengthOffset);
    part.offset = offset;
    uint64_t end = offset + kPartHeaderSize + part.length;
    if (end > bytes.size()) {
      *problem = "part at offset " + std::to_string(offset) +
                 " runs past the end of the file";
      return;
    }
    parts->push_back(part);
    offset = end;
  }
  if (stated != bytes.size()) {
    *problem = "the file header states " + std::to_string(stated) +
               " bytes, the file has " + std::to_string(bytes.size());
  }
}

// Reads a member package file and returns its package: everything after
// the file header, byte for byte, so that its signature still holds.
bool readMember(const std::string& path, std::string* body,
                std::string* error) {
  std::string bytes;
  if (!readWholeFile(path, &bytes, error)) return false;
  std::vector<RawPart> parts;
  std::string problem;
  listRawParts(bytes, &parts, &problem);
  uint32_t magic = bytes.size() >= 4
                       ? loadLe32(reinterpret_cast<const uint8_t*>(bytes.data()))
                       : kMagicNone;
  if (magic != kMagicA && magic != kMagicB) {
    problem = "not a package file";
  } else if (problem.empty() && magic == kMagicB) {
    problem = "a magic-B package cannot be a bundle member";
  } else if (problem.empty() &&
             (parts.empty() || parts.front().type != partId(PartType::Header))) {
    problem = "does not start with a package header (a bundle?)";
  } else if (problem.empty() &&
             parts.back().type != partId(PartType::Signature)) {
    problem = "does not end with a signature";
  } else if (problem.empty() &&
             std::count_if(parts.begin(), parts.end(), [](const RawPart& p) {
               return p.type == partId(PartType::Header) ||
                      p.type == partId(PartType::BundleHeader);
             }) != 1) {
    problem = "holds more than one package";
  }
  if (!problem.empty()) {
    *error = path + ": " + problem;
    return false;
  }
  *body = bytes.substr(kFileHeaderSize);
  return true;
}

int runBundle(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  HeaderOptions options;
  int status = readHeaderOptions(args, true, &options, err);
  if (status != kQpkOk) return status;
  if (options.positional.empty()) {
    err << "usage: qpk bundle [options] -o OUTPUT MEMBER...\n";
    return kQpkUsage;
  }
  std::string error;
  BundleRecipe recipe;
  std::string bytes;
  bool ok = completeHeader(&options, &error);
  if (ok) {
    static_cast<HeaderRecipe&>(recipe) = std::move(options.recipe);
    ok = parseEntries(options.bundleList, "--list", &recipe.bundleList, &error);
  }
  if (ok) {
    // The bundle's own parts come from the builder; the members follow
    // as they are, and the body length is set for the whole.
    bytes = buildBundle(recipe, options.magicB ? kMagicB : kMagicA);
    for (const std::string& member : options.positional) {
      std::string body;
      if (!readMember(member, &body, &error)) {
        ok = false;
        break;
      }
      bytes += body;
    }
  }
  ok = ok && fitsPackageFile(bytes, &error);
  if (ok) {
    storeLe32(reinterpret_cast<uint8_t*>(&bytes[kFileBodyLengthOffset]),
              static_cast<uint32_t>(bytes.size() - kFileHeaderSize));
    ok = writeFileSafely(options.output, bytes, 0644, true, &error);
  }
  if (!ok) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  out << "wrote " << options.output << " (" << bytes.size() << " bytes, "
      << options.positional.size() << " members)\n";
  return kQpkOk;
}

// ---- inspect and verify ----

const char* partName(uint16_t type) {
  switch (static_cast<PartType>(type)) {
    case PartType::Header: return "Header";
    case PartType::Text2: return "Text2";
    case PartType::Depends: return "Depends";
    case PartType::Files: return "Files";
    case PartType::Signature: return "Signature";
    case PartType::Architecture: return "Architecture";
    case PartType::Conflicts: return "Conflicts";
    case PartType::BundleHeader: return "BundleHeader";
    case PartType::Provides: return "Provides";
    case PartType::BundleList: return "BundleList";
    case PartType::ImageData: return "ImageData";
    case PartType::Note: return "Note";
    case PartType::Text24: return "Text24";
  }
  return "unknown";
}

constexpr PartType kKnownParts[] = {
    PartType::Header,       PartType::Text2,        PartType::Depends,
    PartType::Files,        PartType::Signature,    PartType::Architecture,
    PartType::Conflicts,    PartType::BundleHeader, PartType::Provides,
    PartType::BundleList,   PartType::ImageData,    PartType::Note,
    PartType::Text24};

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string versionText(Version version) {
  return formatVersion(version) + " (" + hex32(version) + ")";
}

std::string timeText(uint32_t seconds) {
  std::string text = formatBuildTime(seconds);
  return text.empty() ? "?" : text;
}

void printEntries(std::ostream& out, const char* label,
                  const std::vector<DependencyEntry>& entries) {
  out << "  " << label << ":";
  if (entries.empty()) out << " (none)";
  for (const DependencyEntry& entry : entries) {
    out << " " << printable(formatEntryText(entry));
  }
  out << "\n";
}

void printHeader(std::ostream& out, const PackageInfo& info) {
  out << (info.isBundle ? "bundle " : "package ") << printable(info.name)
      << " " << versionText(info.version) << "\n";
  out << "  build time: " << info.buildTime << " ("
      << timeText(info.buildTime) << " UTC)\n";
  out << "  flags: " << hex32(info.flags) << "\n";
  out << "  architecture: " << printable(info.architecture) << "\n";
  if (!info.note.empty()) out << "  note: " << printable(info.note) << "\n";
  if (!info.text2.empty()) out << "  text2: " << printable(info.text2) << "\n";
  if (!info.text24.empty()) {
    out << "  text24: " << printable(info.text24) << "\n";
  }
  printEntries(out, "depends", info.depends);
  printEntries(out, "provides", info.provides);
  printEntries(out, "conflicts", info.conflicts);
}

std::string modeText(uint16_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%06o", static_cast<unsigned>(mode));
  return text;
}

// Lists the file entries of the current Files part. False when the run of
// entries is cut inside an entry or the zlib stream is damaged.
bool printFiles(std::ostream& out, PackageReader& reader) {
  InflateIStream inflate(reader.rdbuf());
  char header[kFileEntryHeaderSize];
  size_t count = 0;
  bool ok = true;
  out << "  files:\n";
  for (;;) {
    inflate.read(header, sizeof header);
    if (inflate.gcount() == 0) break;
    if (!inflate) {
      out << "    (cut inside an entry header)\n";
      ok = false;
      break;
    }
    const FileEntryHeader fields = decodeFileEntryHeader(header);
    uint16_t mode = fields.mode;
    unsigned variant = fields.variant;
    uint32_t size = fields.dataSize;
    std::string name(fields.nameLength, '\0');
    if (!name.empty() &&
        !inflate.read(&name[0], static_cast<std::streamsize>(name.size()))) {
      out << "    (cut inside an entry name)\n";
      ok = false;
      break;
    }
    out << "    " << modeText(mode) << " variant " << variant << " size "
        << size << " " << printable(name) << "\n";
    ++count;
    if (size > 0 && !inflate.seekg(size, std::ios_base::cur)) {
      out << "    (cut inside the data of " << printable(name) << ")\n";
      ok = false;
      break;
    }
  }
  // A damaged zlib stream reads as its end; the signature check is what
  // catches it.
  if (ok && count == 0) out << "    (none)\n";
  return ok;
}

// Walks a package file with the installer's reader and reports what it
// decodes and each package's signature status. Returns true when every
// package verifies with publicKey; *packages counts them. Prints nothing
// but the verdicts unless detailed.
bool walkPackages(const std::string& path, const uint8_t* publicKey,
                  bool detailed, std::ostream& out, int* packages) {
  std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
  PackageReader reader(in, true, nullptr);
  for (PartType type : kKnownParts) {
    if (detailed || type == PartType::Header ||
        type == PartType::BundleHeader || type == PartType::Signature) {
      reader.want(type);
    }
  }
  bool allGood = true;
  bool inPackage = false;
  std::string current;
  *packages = 0;
  int32_t type = reader.nextPart();
  while (type != -1) {
    if (type == partId(PartType::Header) ||
        type == partId(PartType::BundleHeader)) {
      if (inPackage) {
        out << current << ": signature: missing\n";
        allGood = false;
      }
      PackageInfo info;
      bool decoded = readHeader(reader, info);
      current = printable(info.name) + "-" + formatVersion(info.version);
      if (detailed) printHeader(out, info);
      if (!decoded) {
        out << current << ": malformed header\n";
        allGood = false;
        break;
      }
      inPackage = type == partId(PartType::Header);
      if (inPackage) ++*packages;
      type = reader.partType();
      continue;
    }
    if (type == partId(PartType::Signature)) {
      bool good = inPackage && reader.verifySignature(publicKey);
      if (!inPackage) {
        out << "signature part outside a package\n";
      } else if (detailed) {
        out << "  signature: " << (good ? "good" : "bad") << "\n";
      } else {
        out << current << ": signature: " << (good ? "good" : "bad") << "\n";
      }
      allGood = allGood && good;
      inPackage = false;
    } else if (type == partId(PartType::BundleList)) {
      std::vector<DependencyEntry> list;
      if (!readEntryList(reader, list)) {
        out << "  bundle list: cut short\n";
        allGood = false;
      }
      printEntries(out, "bundle list", list);
    } else if (type == partId(PartType::ImageData)) {
      out << "  image data: " << reader.partLength() << " bytes\n";
    } else if (type == partId(PartType::Files)) {
      if (!printFiles(out, reader)) allGood = false;
    } else {
      // readHeader decodes the optional parts in one forward pass; one
      // that comes out of its place is left current and lands here.
      out << "  " << partName(static_cast<uint16_t>(type))
          << " part out of place at "
          << reader.partOffset() - kPartHeaderSize << ", not decoded\n";
    }
    type = reader.nextPart();
  }
  if (inPackage) {
    out << current << ": signature: missing\n";
    allGood = false;
  }
  return allGood && *packages > 0;
}

bool readKeyOptions(const std::vector<std::string>& args, const char* usage,
                    std::string* file, uint8_t publicKey[kPublicKeySize],
                    std::ostream& err, int* status) {
  ArgCursor cursor(args, 1);
  std::string pubHex, keyFile;
  std::vector<std::string> positional;
  while (!cursor.done()) {
    if (!looksLikeOption(cursor.current())) {
      positional.push_back(cursor.current());
      cursor.next();
    } else if (!cursor.option("--pub", &pubHex) &&
               !cursor.option("--key", &keyFile)) {
      err << "qpk: unknown option " << cursor.current() << "\n";
      *status = kQpkUsage;
      return false;
    }
    if (!cursor.missing().empty()) {
      err << "qpk: option " << cursor.missing() << " needs a value\n";
      *status = kQpkUsage;
      return false;
    }
  }
  if (positional.size() != 1) {
    err << usage;
    *status = kQpkUsage;
    return false;
  }
  std::string error;
  if (!loadPublicKey(pubHex, keyFile, publicKey, &error)) {
    err << "qpk: " << error << "\n";
    *status = kQpkFailed;
    return false;
  }
  *file = positional[0];
  return true;
}

int runInspect(const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  std::string path;
  uint8_t publicKey[kPublicKeySize];
  int status = kQpkOk;
  if (!readKeyOptions(args, "usage: qpk inspect [--pub HEX | --key KEYFILE] "
                            "FILE\n",
                      &path, publicKey, err, &status)) {
    return status;
  }
  std::string bytes, error;
  if (!readWholeFile(path, &bytes, &error)) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  uint32_t magic = bytes.size() >= 4
                       ? loadLe32(reinterpret_cast<const uint8_t*>(bytes.data()))
                       : kMagicNone;
  if (magic != kMagicA && magic != kMagicB) {
    err << "qpk: " << path << ": not a package file\n";
    return kQpkFailed;
  }
  std::vector<RawPart> parts;
  std::string problem;
  listRawParts(bytes, &parts, &problem);
  out << "file " << path << ": " << bytes.size() << " bytes, magic "
      << hex32(magic) << (magic == kMagicB ? " (B)" : " (A)") << "\n";
  out << "parts:\n";
  for (const RawPart& part : parts) {
    out << "  " << part.type << " " << partName(part.type) << " at "
        << part.offset << ", " << part.length << " bytes\n";
  }
  if (!problem.empty()) out << "  problem: " << problem << "\n";
  bytes.clear();
  int packages = 0;
  walkPackages(path, publicKey, true, out, &packages);
  return problem.empty() ? kQpkOk : kQpkFailed;
}

int runVerify(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  std::string path;
  uint8_t publicKey[kPublicKeySize];
  int status = kQpkOk;
  if (!readKeyOptions(args, "usage: qpk verify [--pub HEX | --key KEYFILE] "
                            "FILE\n",
                      &path, publicKey, err, &status)) {
    return status;
  }
  struct stat fileStatus;
  if (::stat(path.c_str(), &fileStatus) != 0) {
    err << "qpk: " << path << ": " << std::strerror(errno) << "\n";
    return kQpkFailed;
  }
  std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
  PackageReader header(in, false, nullptr);
  if (header.bad()) {
    err << "qpk: " << path << ": not a package file\n";
    return kQpkFailed;
  }
  // The installer drops a file whose size differs from what it states.
  if (static_cast<uint64_t>(fileStatus.st_size) != header.totalLength()) {
    err << "qpk: " << path << ": the file header states "
        << header.totalLength() << " bytes, the file has "
        << fileStatus.st_size << "\n";
    return kQpkFailed;
  }
  // A file whose parts do not tile it exactly is not one the installer
  // would take whole, however good the signatures inside it are.
  std::string bytes, error;
  if (!readWholeFile(path, &bytes, &error)) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  std::vector<RawPart> parts;
  std::string problem;
  listRawParts(bytes, &parts, &problem);
  if (!problem.empty()) {
    err << "qpk: " << path << ": " << problem << "\n";
    return kQpkFailed;
  }
  int packages = 0;
  bool good = walkPackages(path, publicKey, false, out, &packages);
  if (packages == 0) err << "qpk: " << path << ": no package in the file\n";
  if (!good) {
    err << "qpk: " << path << ": verification failed\n";
    return kQpkFailed;
  }
  out << path << ": " << packages
      << (packages == 1 ? " package" : " packages") << " verified\n";
  return kQpkOk;
}

}  // namespace

bool parseVersionText(const std::string& text, Version* version) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (text.size() > 10) return false;
    for (size_t i = 2; i < text.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    *version = static_cast<Version>(std::strtoul(text.c_str() + 2, nullptr, 16));
    return true;
  }
  size_t pos = 0;
  uint32_t major = 0, minor = 0, build = 0;
  if (!takeByte(text, &pos, &major) || pos >= text.size() ||
      text[pos] != '.') {
    return false;
  }
  ++pos;
  if (!takeByte(text, &pos, &minor)) return false;
  if (pos == text.size()) {
    *version = makeVersion(major, minor, 'f', 0);
    return true;
  }
  if (text[pos] == '.') {
    ++pos;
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
    if (text.compare(pos, size, word.word) != 0) continue;
    pos += size;
    if (pos != text.size() &&
        (!takeByte(text, &pos, &build) || pos != text.size())) {
      return false;
    }
    *version = makeVersion(major, minor, static_cast<uint32_t>(word.kind),
                           build);
    return true;
  }
  return false;
}

bool parseEntryText(const std::string& text, DependencyEntry* entry,
                    std::string* error) {
  std::string body = text;
  DependencyEntry parsed;
  size_t colon = body.find(':');
  if (colon != std::string::npos) {
    if (!parseSigned32(body.substr(colon + 1), &parsed.precedence)) {
      *error = "the value after \":\" must be a signed 32-bit number";
      return false;
    }
    body.erase(colon);
  }
  size_t op = body.find_first_of("<>=");
  parsed.name = body.substr(0, op);
  if (parsed.name.size() > kNameSize || !isSafePackageName(parsed.name)) {
    *error = "the name must be 1 to 16 bytes with no \"/\", white space or "
             "control characters";
    return false;
  }
  if (op != std::string::npos) {
    std::string relation, bound;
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
    if (dots != std::string::npos) {
      if (relation != "=") {
        *error = "a range is written NAME=LOW..HIGH";
        return false;
      }
      low = bound.substr(0, dots);
      high = bound.substr(dots + 2);
    }
    Version lowVersion = 0, highVersion = 0;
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

int runQpk(const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err) {
  if (args.empty()) {
    err << kUsageText;
    return kQpkUsage;
  }
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    out << kUsageText;
    return kQpkOk;
  }
  if (command == "keygen") return runKeygen(args, out, err);
  if (command == "pubkey") return runPubkey(args, out, err);
  if (command == "build") return runBuild(args, out, err);
  if (command == "bundle") return runBundle(args, out, err);
  if (command == "inspect") return runInspect(args, out, err);
  if (command == "verify") return runVerify(args, out, err);
  err << "qpk: unknown command " << command << " (qpk --help lists them)\n";
  return kQpkUsage;
}
