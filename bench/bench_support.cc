#include "bench/bench_support.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/version.h"

namespace bench {
namespace {

constexpr size_t kPiece = 65536;

// A small fast generator: the data only has to be the same on every run.
class Random {
 public:
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

void appendRandom(Random* random, size_t size, std::string* out) {
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word = random->next();
    for (size_t k = 0; k < 8 && i + k < size; ++k) {
      out->push_back(static_cast<char>(word >> (8 * k)));
    }
  }
}

// Lines of configuration and log text: words from a vocabulary of a few
// thousand, picked with a skew as in real text, and numbers. Compresses
// about three to one, like a router's scripts and configuration.
void appendText(Random* random, size_t size, std::string* out) {
  static const char* const kSyllables[] = {
      "ro", "ta", "ble", "eth", "vlan", "bri", "dge", "dh", "cp", "lea",
      "se", "up", "ki", "mo", "nu", "pri", "stel", "gra", "shu", "te"};
  size_t end = out->size() + size;
  while (out->size() < end) {
    uint64_t r = random->next();
    // Two or three syllables; the low bits skew towards short, common words.
    std::string line;
    int words = 2 + static_cast<int>(r % 5);
    for (int w = 0; w < words; ++w) {
      uint64_t pick = random->next();
      size_t count = 2 + (pick & 1);
      for (size_t k = 0; k < count; ++k) {
        line += kSyllables[((pick >> (4 + 5 * k)) % 20) *
                           ((pick >> 40) % 3 == 0 ? 1 : 0)];
        line += kSyllables[(pick >> (20 + 5 * k)) % 20];
      }
      line += w == 0 ? " = " : " ";
    }
    line += std::to_string(random->next() % 100000);
    line += '\n';
    size_t room = end - out->size();
    out->append(line, 0, line.size() < room ? line.size() : room);
  }
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

}  // namespace

std::vector<FileEntry> makeFiles(size_t files, size_t totalBytes) {
  Random random;
  std::vector<FileEntry> entries(files);
  for (size_t n = 0; n < files; ++n) {
    FileEntry& entry = entries[n];
    entry.name = "usr/d" + std::to_string(n % 16) + "/s" +
                 std::to_string(n % 5) + "/file" + std::to_string(n);
    entry.mode = static_cast<uint16_t>(kModeRegularFile |
                                       (n % 7 == 0 ? 0755 : 0644));
    size_t size = totalBytes / files + (n < totalBytes % files ? 1 : 0);
    entry.data.reserve(size);
    for (size_t done = 0; done < size; done += kPiece) {
      size_t piece = size - done < kPiece ? size - done : kPiece;
      // Two pieces in five are random, by file and by piece.
      if ((n * 3 + done / kPiece) % 5 < 2) {
        appendRandom(&random, piece, &entry.data);
      } else {
        appendText(&random, piece, &entry.data);
      }
    }
  }
  return entries;
}

std::string makePackage(const std::vector<FileEntry>& entries) {
  PackageRecipe recipe;
  recipe.name = "bench";
  recipe.version = makeVersion(1, 0, 'f', 0);
  recipe.buildTime = 1700000000;
  recipe.filesPayload = compressFiles(entries);
  return buildPackage(recipe);
}

ScratchDir::ScratchDir() {
  struct stat status;
  std::string base = stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode)
                         ? "/dev/shm"
                         : "/tmp";
  std::string pattern = base + "/installer-bench-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  path_ = name.data();
}

ScratchDir::~ScratchDir() {
  nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace bench
