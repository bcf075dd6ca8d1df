#ifndef INSTALLER_FUZZ_FUZZ_SUPPORT_H_
#define INSTALLER_FUZZ_FUZZ_SUPPORT_H_

// What the fuzz targets that work on real files share: a platform with
// answers the target sets, a scratch root made once per process (and
// removed when the process exits normally), and a listing of a file tree
// to compare before and after an input. Header-only, since every fuzz
// target is its own executable.

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

// Device answers and environment fixed by the target; nothing recorded,
// so that millions of calls cost no memory.
class FuzzPlatform : public Platform {
 public:
  bool hasMinVersion = false;
  uint32_t minVersion = 0;
  bool hasVariantWord = false;
  uint32_t variantWord = 0;
  bool hasProcessorVersion = false;
  uint32_t processorVersionValue = 0;
  bool bootImage = false;  // whether "bootimage" is set

  bool flashMinVersion(uint32_t* version) override {
    if (hasMinVersion) *version = minVersion;
    return hasMinVersion;
  }
  bool flashVariantWord(uint32_t* word) override {
    if (hasVariantWord) *word = variantWord;
    return hasVariantWord;
  }
  bool mtdEraseSize(uint32_t* size) override {
    *size = 0x10000;
    return true;
  }
  bool processorVersion(uint32_t* pvr) override {
    if (hasProcessorVersion) *pvr = processorVersionValue;
    return hasProcessorVersion;
  }
  uint32_t uptimeTicks() override { return ticks_ += 7; }
  const char* getEnv(const char* name) override {
    if (bootImage && std::string(name) == "bootimage") return "1";
    return nullptr;
  }

 private:
  uint32_t ticks_ = 30000;
};

// Any failure of the harness itself: print and stop, so that it shows as
// a crash the fuzzer keeps rather than as a quiet loss of coverage.
[[noreturn]] inline void harnessFailure(const std::string& what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what.c_str());
  std::abort();
}

inline int removeTreeEntry(const char* path, const struct stat*, int,
                           struct FTW*) {
  ::remove(path);
  return 0;
}

// Removes path and everything below it; symbolic links are not followed.
inline void removeTree(const std::string& path) {
  ::nftw(path.c_str(), removeTreeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

inline std::string& scratchRootStorage() {
  static std::string root;
  return root;
}

inline void removeScratchRoot() {
  if (!scratchRootStorage().empty()) removeTree(scratchRootStorage());
}

// A new empty directory, in /dev/shm when there is one (memory is faster
// than disk for millions of small files), else in /tmp. Made once; later
// calls return the same path.
inline const std::string& scratchRoot(const char* target) {
  std::string& root = scratchRootStorage();
  if (!root.empty()) return root;
  struct stat status;
  const char* base = ::stat("/dev/shm", &status) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/" + target + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) harnessFailure("mkdtemp " + pattern);
  root = buffer.data();
  std::atexit(removeScratchRoot);
  return root;
}

inline void makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    harnessFailure("mkdir " + path);
  }
}

inline void writeWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) harnessFailure("write " + path);
}

// Every entry below root, by path relative to root: "d" for a directory,
// "l" + text for a symbolic link, "f" + size for anything else.
inline void listTreeInto(const std::string& root, const std::string& relative,
                         std::map<std::string, std::string>* listing) {
  DIR* dir = ::opendir((root + relative).c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = relative + "/" + name;
    struct stat status;
    if (::lstat((root + child).c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      (*listing)[child] = "d";
      listTreeInto(root, child, listing);
    } else if (S_ISLNK(status.st_mode)) {
      char text[512];
      ssize_t length = ::readlink((root + child).c_str(), text, sizeof text);
      (*listing)[child] =
          "l" + std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
    } else {
      (*listing)[child] = "f" + std::to_string(status.st_size);
    }
  }
  ::closedir(dir);
}

inline std::map<std::string, std::string> listTree(const std::string& root) {
  std::map<std::string, std::string> listing;
  listTreeInto(root, "", &listing);
  return listing;
}

// The first difference between two listings, for the failure message.
inline std::string listingDifference(
    const std::map<std::string, std::string>& before,
    const std::map<std::string, std::string>& after) {
  for (const auto& [path, what] : after) {
    auto found = before.find(path);
    if (found == before.end()) return "new " + path + " (" + what + ")";
    if (found->second != what) {
      return "changed " + path + " (" + found->second + " -> " + what + ")";
    }
  }
  for (const auto& [path, what] : before) {
    if (after.count(path) == 0) return "gone " + path + " (" + what + ")";
  }
  return "";
}

#endif  // INSTALLER_FUZZ_FUZZ_SUPPORT_H_
