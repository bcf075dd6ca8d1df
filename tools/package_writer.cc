/*
 * Streams package and bundle files into an OutputFile in fixed-size blocks, so memory use does not
 * grow with the input. writePackage appends the file header with a zero body length, then the
 * header parts and the image. It then appends a Files part with a placeholder length, deflates the
 * entries into it and patches that length. After that it appends the Signature part header, reads
 * back everything after the file header to hash and sign it, and patches the body length.
 * writeBundle instead hashes its own parts as it writes them, signs that digest together with the
 * members' signatures, and copies each member without its file header. One ProgressCounter is fed
 * raw input bytes throughout.
 */
#include "tools/package_writer.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkgfile/package_format.h"
#include "pkgfile/sha1.h"
#include "tools/signer.h"

namespace {

// Reads and writes go in blocks of this size; with the deflate state
// (about 270 KiB at the best compression) they are all the memory a
// package takes, whatever its size.
constexpr size_t kBlock = 64 * 1024;

// How often progress is told: every this many bytes of input.
constexpr uint64_t kProgressStep = 1024 * 1024;

// The largest value a 32-bit part or body length field can hold.
constexpr uint64_t kMaxLength = 0xFFFFFFFFull;

// A part header is the type and then the length, stored little-endian at the format's offsets.
std::string partHeader(uint16_t type, uint32_t length) {
  uint8_t bytes[kPartHeaderSize];
  storeLe16(bytes + kPartTypeOffset, type);
  storeLe32(bytes + kPartLengthOffset, length);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string partHeader(PartType type, uint32_t length) {
  return partHeader(static_cast<uint16_t>(type), length);
}

// Counts input bytes and tells the progress callback now and then.
class ProgressCounter {
 public:
  // Reports 0 at once. progress_ is a reference, so the callback must outlive the counter, as the
  // parameter of writePackage and writeBundle does.
  ProgressCounter(const Progress& progress, uint64_t total)
      : progress_(progress), total_(total) {
    if (progress_) progress_(0, total_);
  }
  void add(uint64_t bytes) {
    done_ += bytes;
    // Reports only after at least kProgressStep bytes since the last report. With 64 KiB chunks
    // that is every 16 chunks.
    if (progress_ && done_ - told_ >= kProgressStep) {
      told_ = done_;
      progress_(done_, total_);
    }
  }
  // Reports the total even when done_ never reached a step boundary.
  void finish() {
    if (progress_) progress_(total_, total_);
  }

 private:
  const Progress& progress_;
  uint64_t total_;
  uint64_t done_ = 0;
  uint64_t told_ = 0;
};

// Copies a whole input file to the end of out, optionally into a hash.
bool copyFile(const InputFile& in, uint64_t from, OutputFile* out,
              SHA1* hash, ProgressCounter* counter, std::string* error) {
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  uint64_t offset = from;
  // The copy starts at from, so writeBundle can skip a member's file header. A failed read or
  // append stops at once and leaves the partial bytes in out.
  while (offset < in.size()) {
    const size_t chunk = static_cast<size_t>(
        std::min<uint64_t>(kBlock, in.size() - offset));
    if (!in.readExactly(offset, buffer.get(), chunk, error) ||
        !out->append(buffer.get(), chunk, error)) {
      return false;
    }
    if (hash != nullptr) hash->update(buffer.get(), chunk);
    counter->add(chunk);
    offset += chunk;
  }
  return true;
}

// Opens an image or member file and checks that it still has the size it
// was measured with.
bool openInput(const std::string& path, uint64_t expected, InputFile* file,
               std::string* error) {
  if (!file->open(path, error)) return false;
  // Only the size is compared, so a change that keeps the size passes.
  if (file->size() != expected) {
    *error = path + ": changed while the package was made";
    return false;
  }
  return true;
}

// The size of the image file (0 without one), checked to fit its part.
bool imageSize(const std::string& path, uint64_t* size, std::string* error) {
  *size = 0;
  // An empty path means no image, with size 0.
  if (path.empty()) return true;
  InputFile file;
  if (!file.open(path, error)) return false;
  // Anything above kMaxLength is rejected because the ImageData length field is 32-bit. Exactly
  // 0xFFFFFFFF is allowed.
  if (file.size() > kMaxLength) {
    *error = path + ": too large for an image (at most 4 GiB - 1)";
    return false;
  }
  *size = file.size();
  return true;
}

// Appends an ImageData part holding the file's bytes.
bool appendImage(const std::string& path, uint64_t size, OutputFile* out,
                 SHA1* hash, ProgressCounter* counter, std::string* error) {
  InputFile image;
  if (!openInput(path, size, &image, error)) return false;
  const std::string header =
      partHeader(PartType::ImageData, static_cast<uint32_t>(size));
  if (!out->append(header, error)) return false;
  // Only writeBundle passes a hash here. writePackage passes nullptr because it hashes by reading
  // back instead.
  if (hash != nullptr) hash->update(header.data(), header.size());
  return copyFile(image, 0, out, hash, counter, error);
}

// Deflates the file entries straight into out.
class FilesDeflater {
 public:
  // Zeroing the stream leaves zalloc, zfree and opaque null, so zlib uses its default allocators.
  // Failure is kept in ok_ because a constructor cannot return it.
  FilesDeflater() : buffer_(new unsigned char[kBlock]) {
    std::memset(&stream_, 0, sizeof stream_);
    ok_ = deflateInit(&stream_, Z_BEST_COMPRESSION) == Z_OK;
  }
  ~FilesDeflater() {
    // deflateEnd is called only for a stream that deflateInit set up.
    if (ok_) deflateEnd(&stream_);
  }
  FilesDeflater(const FilesDeflater&) = delete;
  FilesDeflater& operator=(const FilesDeflater&) = delete;

  bool ready(std::string* error) const {
    if (!ok_) *error = "compression failed (out of memory)";
    return ok_;
  }

  bool add(const void* data, size_t size, OutputFile* out,
           std::string* error) {
    stream_.next_in =
        const_cast<Bytef*>(static_cast<const Bytef*>(data));
    // Inputs here are at most one block, a file entry header, or a name of at most 0xFFFF bytes,
    // so they fit uInt.
    stream_.avail_in = static_cast<uInt>(size);
    // Each drain gives deflate a fresh block of output space and appends what it produced,
    // repeating until all input is consumed.
    while (stream_.avail_in > 0) {
      if (!drain(Z_NO_FLUSH, out, error)) return false;
    }
    return true;
  }

  // Z_FINISH is repeated until Z_STREAM_END, because the pending output can exceed one block.
  // Z_BUF_ERROR only means no progress this round and is not fatal.
  bool finish(OutputFile* out, std::string* error) {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
      stream_.next_out = buffer_.get();
      stream_.avail_out = kBlock;
      result = deflate(&stream_, Z_FINISH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        *error = "compression failed";
        return false;
      }
      if (!out->append(buffer_.get(), kBlock - stream_.avail_out, error)) {
        return false;
      }
    }
    return true;
  }

 private:
  bool drain(int flush, OutputFile* out, std::string* error) {
    stream_.next_out = buffer_.get();
    stream_.avail_out = kBlock;
    const int result = deflate(&stream_, flush);
    // Z_BUF_ERROR is a non-fatal state in zlib, so only other codes fail.
    if (result != Z_OK && result != Z_BUF_ERROR) {
      *error = "compression failed";
      return false;
    }
    // Only the bytes deflate produced are appended: the block size minus the space left.
    return out->append(buffer_.get(), kBlock - stream_.avail_out, error);
  }

  z_stream stream_;
  std::unique_ptr<unsigned char[]> buffer_;
  bool ok_ = false;
};

// All entries go into one deflate stream, with no flush between them: for each file its header,
// its name, then its data in blocks.
bool appendFiles(const std::vector<TreeFile>& files, OutputFile* out,
                 ProgressCounter* counter, std::string* error) {
  FilesDeflater deflater;
  if (!deflater.ready(error)) return false;
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  for (const TreeFile& file : files) {
    InputFile in;
    if (!openInput(file.source, file.size, &in, error)) return false;
    // Files of kMaxLength bytes or more are rejected, and so are names longer than the 16-bit
    // nameLength field can hold.
    if (file.size >= kMaxLength || file.name.size() > 0xFFFF) {
      *error = file.source + ": too large for a package entry";
      return false;
    }
    FileEntryHeader fields;
    fields.mode = file.mode;
    fields.variant = file.variant;
    fields.dataSize = static_cast<uint32_t>(file.size);
    fields.nameLength = static_cast<uint16_t>(file.name.size());
    uint8_t header[kFileEntryHeaderSize];
    encodeFileEntryHeader(fields, header);
    if (!deflater.add(header, sizeof header, out, error) ||
        !deflater.add(file.name.data(), file.name.size(), out, error)) {
      return false;
    }
    uint64_t offset = 0;
    while (offset < file.size) {
      const size_t chunk = static_cast<size_t>(
          std::min<uint64_t>(kBlock, file.size - offset));
      if (!in.readExactly(offset, buffer.get(), chunk, error) ||
          !deflater.add(buffer.get(), chunk, out, error)) {
        return false;
      }
      // Progress counts the raw file bytes read, not compressed output.
      counter->add(chunk);
      offset += chunk;
    }
  }
  return deflater.finish(out, error);
}

// Hashes the bytes of out from offset to its end, reading them back.
bool hashBack(OutputFile* out, uint64_t offset, SHA1* hash,
              std::string* error) {
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  while (offset < out->size()) {
    const size_t chunk =
        static_cast<size_t>(std::min<uint64_t>(kBlock, out->size() - offset));
    if (!out->readAt(offset, buffer.get(), chunk, error)) return false;
    hash->update(buffer.get(), chunk);
    offset += chunk;
  }
  return true;
}

// Writes a zero body length as a placeholder; finishFileHeader overwrites it.
bool appendFileHeader(uint32_t magic, OutputFile* out, std::string* error) {
  // The body length is patched in at the end.
  return out->append(fileHeaderBytes(magic, 0), error);
}

bool finishFileHeader(OutputFile* out, std::string* error) {
  // The body is everything after the file header. A body larger than the 32-bit field can hold
  // fails instead of being cut.
  const uint64_t body = out->size() - kFileHeaderSize;
  if (body > kMaxLength) {
    *error = "the package would exceed 4 GiB";
    return false;
  }
  uint8_t length[4];
  storeLe32(length, static_cast<uint32_t>(body));
  return out->writeAt(kFileBodyLengthOffset, length, sizeof length, error);
}

}  // namespace

// The progress total is the image size plus each tree file's size, measured before anything is
// written.
bool writePackage(const PackageSource& source, uint32_t magic,
                  const PrivateKey& key, OutputFile* out,
                  const Progress& progress, std::string* error) {
  uint64_t image = 0;
  if (!imageSize(source.imagePath, &image, error)) return false;
  uint64_t total = image;
  for (const TreeFile& file : source.files) total += file.size;
  ProgressCounter counter(progress, total);

  if (!appendFileHeader(magic, out, error) ||
      !out->append(headerPartsBytes(source.header, PartType::Header), error)) {
    return false;
  }
  // Passing nullptr as the hash: the image is hashed later, by reading it back.
  if (!source.imagePath.empty() &&
      !appendImage(source.imagePath, image, out, nullptr, &counter, error)) {
    return false;
  }
  // The offset of the Files part header is kept so its length can be patched once the deflated
  // size is known.
  const uint64_t filesAt = out->size();
  if (!out->append(partHeader(PartType::Files, 0), error) ||
      !appendFiles(source.files, out, &counter, error)) {
    return false;
  }
  // The compressed bytes written after the Files part header.
  const uint64_t filesLength = out->size() - filesAt - kPartHeaderSize;
  if (filesLength > kMaxLength) {
    *error = "the files would exceed 4 GiB compressed";
    return false;
  }
  const std::string filesHeader =
      partHeader(PartType::Files, static_cast<uint32_t>(filesLength));
  // The Signature part header goes in before hashing, so its six bytes are among the signed bytes.
  if (!out->writeAt(filesAt, filesHeader.data(), filesHeader.size(), error) ||
      !out->append(partHeader(PartType::Signature, kSignatureSize), error)) {
    return false;
  }
  // The signature covers everything from the Header part header through
  // the Signature part header, read back now that every length is known.
  SHA1 hash;
  // Hashing starts after the file header, so the magic and the still-placeholder body length are
  // not signed.
  if (!hashBack(out, kFileHeaderSize, &hash, error)) return false;
  uint8_t digest[kDigestSize];
  hash.digest(digest);
  uint8_t signature[kSignatureSize];
  signDigest(key, digest, signature);
  if (!out->append(signature, sizeof signature, error)) return false;
  // Progress reaches the total before the body length is patched, so a failure there comes after
  // the last report.
  counter.finish();
  return finishFileHeader(out, error);
}

bool writeBundle(const BundleSource& source, OutputFile* out,
                 const Progress& progress, std::string* error) {
  uint64_t image = 0;
  if (!imageSize(source.imagePath, &image, error)) return false;
  uint64_t total = image;
  for (const BundleMember& member : source.members) total += member.size;
  ProgressCounter counter(progress, total);

  // A copy, so the flag for a signed bundle can be added without changing the source.
  HeaderRecipe header = source.header;
  if (source.key != nullptr) header.flags |= kFlagSignedBundle;
  // The bundle's own digest, B, runs over its own parts as they are
  // written.
  SHA1 ownParts;
  // Each of the bundle's own parts is hashed before it is appended, so no read back is needed.
  const std::string start = headerPartsBytes(header, PartType::BundleHeader);
  ownParts.update(start.data(), start.size());
  // A bundle always gets kMagicA.
  if (!appendFileHeader(kMagicA, out, error) || !out->append(start, error)) {
    return false;
  }
  // A bundle always keeps its image: that is where the installer finds its
  // members again at the next run. Without an image file the part is
  // empty.
  if (source.imagePath.empty()) {
    const std::string empty = partHeader(PartType::ImageData, 0);
    ownParts.update(empty.data(), empty.size());
    if (!out->append(empty, error)) return false;
  } else if (!appendImage(source.imagePath, image, out, &ownParts, &counter,
                          error)) {
    return false;
  }
  if (source.bundleList) {
    const std::string list =
        partBytes(PartType::BundleList, entryListPayload(*source.bundleList));
    ownParts.update(list.data(), list.size());
    if (!out->append(list, error)) return false;
  }
  if (source.key != nullptr) {
    std::vector<MemberSignature> signatures;
    for (const BundleMember& member : source.members) {
      signatures.push_back(member.signature);
    }
    // The part length follows from the number of member signatures.
    const std::string sealHeader = partHeader(
        PartType::BundleSignature,
        static_cast<uint32_t>(bundleSignatureSize(signatures.size())));
    // The digest includes this part header but not the count, the member signatures or the
    // signature that follow.
    ownParts.update(sealHeader.data(), sealHeader.size());
    uint8_t digest[kDigestSize];
    ownParts.digest(digest);
    uint8_t signature[kSignatureSize];
    // The key signs a digest combined from the bundle's own-part digest and every member
    // signature.
    signDigest(*source.key, bundleDigest(digest, signatures).data(),
               signature);
    uint8_t count[2];
    // The part's payload is the count, then each member signature, then the bundle's signature.
    storeLe16(count, static_cast<uint16_t>(signatures.size()));
    if (!out->append(sealHeader, error) ||
        !out->append(count, sizeof count, error)) {
      return false;
    }
    for (const MemberSignature& member : signatures) {
      if (!out->append(member.data(), member.size(), error)) return false;
    }
    if (!out->append(signature, sizeof signature, error)) return false;
  }
  // Each member is copied from kFileHeaderSize, dropping its magic and body length, so its parts
  // follow the bundle's directly. They are not hashed again.
  for (const BundleMember& member : source.members) {
    InputFile in;
    if (!openInput(member.path, member.size, &in, error) ||
        !copyFile(in, kFileHeaderSize, out, nullptr, &counter, error)) {
      return false;
    }
  }
  counter.finish();
  return finishFileHeader(out, error);
}
