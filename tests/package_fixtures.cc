/*
 * Builds package recipes and records for tests, reads and patches bytes of built files, and
 * provides ByteSource. ByteSource never sets a get area, so every read goes through xsgetn,
 * underflow or uflow; only xsgetn and uflow advance position_ and count handedOut_, while
 * underflow just peeks. Seeking and availability reports can each be switched off so that the
 * buffer behaves like a pipe.
 */
#include "tests/package_fixtures.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "frontend/installer.h"

#include "pkgfile/package_format.h"
#include "pkgfile/sha1.h"
#include "tools/signer.h"

PackageRecipe oneFilePackage(const std::string& name, Version version) {
  PackageRecipe recipe;
  recipe.name = name;
  recipe.version = version;
  recipe.buildTime = 500;
  recipe.filesPayload = compressFiles({{"bin/" + name, name + " data"}});
  return recipe;
}

DependencyEntry entry(const std::string& name, Version minVersion,
                      Version maxVersion, int32_t precedence) {
  DependencyEntry result;
  result.name = name;
  result.minVersion = minVersion;
  result.maxVersion = maxVersion;
  result.precedence = precedence;
  return result;
}

Package& addInstalledRecord(Installer& installer, const std::string& name,
                            Version version, const std::string& bundleName) {
  auto record = std::make_unique<Package>();
  record->name = name;
  record->version = version;
  record->buildTime = 100;
  record->architecture = "i386";
  record->bundle.name = bundleName;
  Package& added = *record;
  installer.installed.push_back(std::move(record));
  return added;
}

std::vector<std::string> errorMessages(const Installer& installer) {
  std::vector<std::string> found;
  for (const std::string& message : installer.messageLog) {
    if (message.rfind("ERROR: ", 0) == 0) found.push_back(message);
  }
  return found;
}

PackageRecipe minimalPackage(const std::string& name, Version version) {
  PackageRecipe recipe;
  recipe.name = name;
  recipe.version = version;
  recipe.headerSize = kHeaderPayloadSize;
  return recipe;
}

const uint8_t* developmentPublicKey() {
  // The key is derived on the first call and reused; the pointer stays valid for the whole
  // program.
  static uint8_t key[kPublicKeySize];
  static bool made = false;
  if (!made) {
    publicKeyOf(developmentKey(), key);
    made = true;
  }
  return key;
}

std::string sha1Of(const std::string& data) {
  SHA1 hash;
  hash.update(data.data(), data.size());
  unsigned char digest[SHA1::kDigestSize];
  hash.digest(digest);
  // The raw 20 digest bytes are returned, not a hex string.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string flipByte(std::string bytes, size_t offset, uint8_t mask) {
  // The XOR goes through uint8_t so that a signed char does not matter; offset must lie inside
  // bytes.
  bytes[offset] = static_cast<char>(static_cast<uint8_t>(bytes[offset]) ^ mask);
  return bytes;
}

uint32_t le32At(const std::string& bytes, size_t offset) {
  // Reads four little-endian bytes at offset; offset + 4 must not pass the end.
  return loadLe32(bytes.data() + offset);
}

void setLe32At(std::string* bytes, size_t offset, uint32_t value) {
  uint8_t encoded[4];
  storeLe32(encoded, value);
  // Exactly four bytes are overwritten, so the string keeps its length.
  bytes->replace(offset, 4, reinterpret_cast<const char*>(encoded), 4);
}

ByteSource::ByteSource(std::string bytes, bool seekable, bool reportsAvailable)
    : bytes_(std::move(bytes)),
      seekable_(seekable),
      reportsAvailable_(reportsAvailable) {}

std::streamsize ByteSource::xsgetn(char_type* buffer, std::streamsize size) {
  // The count is clamped to what remains: with 10 bytes, position 8 and a request of 5, count is
  // 2; at the end it is 0.
  size_t count = std::min(static_cast<size_t>(size), bytes_.size() - position_);
  bytes_.copy(buffer, count, position_);
  position_ += count;
  handedOut_ += count;
  return static_cast<std::streamsize>(count);
}

ByteSource::int_type ByteSource::underflow() {
  if (position_ == bytes_.size()) return traits_type::eof();
  return traits_type::to_int_type(bytes_[position_]);
}

ByteSource::int_type ByteSource::uflow() {
  int_type c = underflow();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    ++position_;
    ++handedOut_;
  }
  return c;
}

// Steps back one byte; a put-back character that is not eof overwrites the stored byte, and at
// position 0 the put-back fails.
ByteSource::int_type ByteSource::pbackfail(int_type c) {
  if (position_ == 0) return traits_type::eof();
  --position_;
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    bytes_[position_] = traits_type::to_char_type(c);
  }
  return traits_type::to_int_type(bytes_[position_]);
}

std::streamsize ByteSource::showmanyc() {
  // -1 tells the stream that no bytes remain; 0 with reportsAvailable_ off means unknown, as a
  // pipe reports.
  if (position_ == bytes_.size()) return -1;
  if (!reportsAvailable_) return 0;
  return static_cast<std::streamsize>(bytes_.size() - position_);
}

ByteSource::pos_type ByteSource::seekoff(off_type offset,
                                         std::ios_base::seekdir direction,
                                         std::ios_base::openmode which) {
  // With 10 bytes, seeking from the end by -4 gives base 10 and target 6.
  off_type base = direction == std::ios_base::beg   ? 0
                  : direction == std::ios_base::cur ? off_type(position_)
                                                    : off_type(bytes_.size());
  return seekpos(pos_type(base + offset), which);
}

ByteSource::pos_type ByteSource::seekpos(pos_type position,
                                         std::ios_base::openmode) {
  off_type target = off_type(position);
  // Targets from 0 up to the size are accepted; a refused seek returns -1 and is not counted in
  // seeks_.
  if (!seekable_ || target < 0 || target > off_type(bytes_.size())) {
    return pos_type(off_type(-1));
  }
  ++seeks_;
  position_ = static_cast<size_t>(target);
  return position;
}
