#include "pkgfile/package_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "pkgfile/file_source.h"
#include "pkgfile/part_stream_buf.h"

namespace {

// The name in a fixed field: the bytes up to the first NUL, all of them
// when there is none.
std::string fieldName(const char* field) {
  const void* nul = std::memchr(field, '\0', kNameSize);
  size_t size = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field)
                    : kNameSize;
  return std::string(field, size);
}

// Reads the whole current payload as text. Read in chunks so that memory
// grows with the bytes that actually arrive, not with a length field a
// damaged or hostile file may set to anything; a short read keeps the bytes
// that came and leaves the stream failed, which ends the parts.
void readText(PackageReader& reader, std::string& text) {
  text.clear();
  char chunk[4096];
  uint32_t left = reader.partLength();
  while (left > 0) {
    size_t size = std::min<size_t>(left, sizeof chunk);
    reader.read(chunk, static_cast<std::streamsize>(size));
    text.append(chunk, static_cast<size_t>(reader.gcount()));
    if (!reader) return;
    left -= static_cast<uint32_t>(size);
  }
}

}  // namespace

PackageReader::PackageReader(std::istream& source, bool hashing,
                             std::streambuf* sink)
    : std::istream(nullptr),
      buffer_(new PartStreamBuf(source.rdbuf(), hashing, sink)) {
  rdbuf(buffer_.get());
  buffer_->readFileHeader(&magic_, &totalLength_);
  if (magic_ != kMagicA && magic_ != kMagicB) setstate(std::ios_base::badbit);
}

PackageReader::~PackageReader() = default;

int32_t PackageReader::nextPart() {
  if (fail()) {
    partType_ = -1;
    return -1;
  }
  // A peek or readsome at the end of the last payload leaves only
  // end-of-file behind; that belongs to the part, not to the file.
  clear(rdstate() & ~std::ios_base::eofbit);
  for (;;) {
    partType_ = buffer_->nextPartHeader();
    if (partType_ < 0) {
      setstate(std::ios_base::eofbit | std::ios_base::failbit);
      return -1;
    }
    if (isWanted(partType_)) return partType_;
  }
}

uint32_t PackageReader::partLength() const { return buffer_->partLength(); }

uint32_t PackageReader::partOffset() const { return buffer_->payloadStart(); }

bool PackageReader::verifySignature() {
  return verifySignature(trustedPublicKey());
}

bool PackageReader::verifySignature(const uint8_t publicKey[kPublicKeySize]) {
  if (!buffer_->hashing() || !atPart(PartType::Signature)) return false;
  // The running hash now covers everything from the Header part header up
  // to this part's header; the signature bytes themselves stay out of it.
  buffer_->takeDigest();
  uint8_t digest[kDigestSize];
  std::memcpy(digest, buffer_->digest(), kDigestSize);
  if (buffer_->remaining() < kSignatureSize) return false;
  uint8_t* signature = lastSignature_.data();
  if (buffer_->readRaw(signature, kSignatureSize) != kSignatureSize) {
    return false;
  }
  if (!checkSignature(digest, signature, publicKey)) return false;
  ++signaturesHeld_;
  return true;
}

bool PackageReader::verifyBundleSignature(
    std::vector<MemberSignature>* members) {
  return verifyBundleSignature(trustedPublicKey(), members);
}

bool PackageReader::verifyBundleSignature(
    const uint8_t publicKey[kPublicKeySize],
    std::vector<MemberSignature>* members) {
  members->clear();
  if (!buffer_->hashing() || !atPart(PartType::BundleSignature)) return false;
  // The running hash covers the bundle's own parts up to this part's
  // header; the payload itself stays out of it.
  buffer_->takeDigest();
  uint8_t ownParts[kDigestSize];
  std::memcpy(ownParts, buffer_->digest(), kDigestSize);
  uint8_t count[2];
  if (buffer_->remaining() < sizeof count ||
      buffer_->readRaw(count, sizeof count) != sizeof count) {
    return false;
  }
  const size_t memberCount = loadLe16(count);
  if (partLength() != bundleSignatureSize(memberCount)) return false;
  members->resize(memberCount);
  for (MemberSignature& member : *members) {
    if (buffer_->readRaw(member.data(), member.size()) != member.size()) {
      members->clear();
      return false;
    }
  }
  uint8_t signature[kSignatureSize];
  if (buffer_->readRaw(signature, sizeof signature) != sizeof signature ||
      !checkSignature(bundleDigest(ownParts, *members).data(), signature,
                      publicKey)) {
    members->clear();
    return false;
  }
  return true;
}

bool magicAsStated(const PackageReader& reader, uint32_t flags) {
  const uint32_t stated = flags & (kFlagMadeMagicA | kFlagMadeMagicB);
  if (stated == 0) return true;
  return stated == (reader.isMagicB() ? kFlagMadeMagicB : kFlagMadeMagicA);
}

void PackageReader::unwant(PartType type) {
  wanted_.erase(std::remove(wanted_.begin(), wanted_.end(), partId(type)),
                wanted_.end());
}

bool PackageReader::isWanted(int32_t type) const {
  return std::find(wanted_.begin(), wanted_.end(), type) != wanted_.end();
}

bool readEntryList(PackageReader& reader,
                   std::vector<DependencyEntry>& entries) {
  char count[kEntryCountSize];
  if (!reader.read(count, sizeof count)) return false;
  for (uint16_t n = loadLe16(count); n > 0; --n) {
    char entry[kEntrySize];
    if (!reader.read(entry, sizeof entry)) return false;
    DependencyEntry decoded;
    decoded.name = fieldName(entry + kEntryNameOffset);
    decoded.minVersion = loadLe32(entry + kEntryMinVersionOffset);
    decoded.maxVersion = loadLe32(entry + kEntryMaxVersionOffset);
    decoded.precedence =
        static_cast<int32_t>(loadLe32(entry + kEntryPrecedenceOffset));
    entries.push_back(std::move(decoded));
  }
  return true;
}

bool readHeader(PackageReader& reader, PackageInfo& info) {
  if (!reader.atPart(PartType::Header) &&
      !reader.atPart(PartType::BundleHeader)) {
    return false;
  }
  info.isBundle = reader.atPart(PartType::BundleHeader);

  char header[kHeaderPayloadSize];
  if (!reader.read(header, sizeof header)) return false;
  info.name = fieldName(header + kHeaderNameOffset);
  info.version = loadLe32(header + kHeaderVersionOffset);
  info.buildTime = loadLe32(header + kHeaderBuildTimeOffset);
  // The flags word exists only in payloads of 36 bytes and more. Whether
  // it is there follows from the part's length alone, not from what the
  // source happens to hold buffered: a pipe that has not delivered yet, or
  // standard input synchronised with stdio, reports nothing available and
  // would lose the flags.
  info.flags = 0;
  if (reader.partLength() >= kHeaderWithFlagsSize) {
    char flags[kHeaderWithFlagsSize - kHeaderPayloadSize];
    if (reader.read(flags, sizeof flags)) info.flags = loadLe32(flags);
  }
  reader.nextPart();

  // One forward pass in the fixed order of the format.
  struct TextPart {
    PartType type;
    std::string* text;
  };
  const TextPart texts[] = {{PartType::Text24, &info.text24},
                            {PartType::Architecture, &info.architecture},
                            {PartType::Text2, &info.text2},
                            {PartType::Note, &info.note}};
  for (const TextPart& part : texts) {
    if (reader.atPart(part.type)) {
      readText(reader, *part.text);
      reader.nextPart();
    } else if (part.type == PartType::Architecture) {
      info.architecture = "i386";
    }
  }

  struct ListPart {
    PartType type;
    std::vector<DependencyEntry>* entries;
  };
  const ListPart lists[] = {{PartType::Depends, &info.depends},
                            {PartType::Provides, &info.provides},
                            {PartType::Conflicts, &info.conflicts}};
  for (const ListPart& part : lists) {
    if (reader.atPart(part.type)) {
      if (!readEntryList(reader, *part.entries)) return false;
      reader.nextPart();
    }
  }

  info.keepsImage = reader.atPart(PartType::ImageData);
  return true;
}

bool scanPackageFile(PackageFile& file) {
  FileSource in(file.path);
  // The scan checks no signature, so it hashes nothing: with hashing off the
  // reader passes the Files part and any image with one seek each, instead
  // of reading the whole package here and again when it is installed.
  PackageReader reader(in, false, nullptr);
  file.totalLength = reader.totalLength();
  struct stat status;
  if (::stat(file.path.c_str(), &status) == 0 &&
      static_cast<uint64_t>(status.st_size) != file.totalLength) {
    return false;
  }
  file.magicB = reader.isMagicB();

  for (PartType type :
       {PartType::BundleHeader, PartType::Header, PartType::Text24,
        PartType::Architecture, PartType::Text2, PartType::Note,
        PartType::Depends, PartType::Provides, PartType::Conflicts,
        PartType::ImageData}) {
    reader.want(type);
  }
  reader.nextPart();
  if (!readHeader(reader, file)) return false;
  if (!file.isBundle) return true;

  // The wanted set leaves out Files and Signature, so after one member's
  // header parts the next wanted part is the next member's Header.
  if (reader.atPart(PartType::ImageData)) reader.nextPart();
  while (reader.atPart(PartType::Header)) {
    std::unique_ptr<PackageInfo> member(new PackageInfo);
    if (!readHeader(reader, *member)) return false;
    file.members.push_back(std::move(member));
    if (reader.atPart(PartType::ImageData)) reader.nextPart();
  }
  return !file.members.empty();
}
