// Makes the package files the install benchmark times.
//
//   make_bench_package wrap ZSTREAM OUTPUT
//       A signed package (development key) whose Files part is the zlib
//       entry stream in ZSTREAM, byte for byte, so that the installer and
//       the floor program read the very same compressed bytes.
//   make_bench_package synth BYTES FILES ZSTREAM
//       A zlib entry stream of FILES regular files holding BYTES of data in
//       all (half random, half text-like), for packages of any size.
//
// Both stream: memory stays small whatever the size, so a package of a
// gigabyte and more can be made on a small machine.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/version.h"
#include "pkgfile/package_format.h"
#include "pkgfile/sha1.h"
#include "pkgfile/signature.h"
#include "tools/package_builder.h"
#include "tools/signer.h"

namespace {

// 64 KiB, used as the copy buffer in wrap, the piece size in synth and the Deflater's output
// buffer.
constexpr size_t kChunk = 1 << 16;

// Prints errno's text, so paths that fail without a failing library call set errno first (EFBIG,
// EIO).
int fail(const std::string& what) {
  fprintf(stderr, "make_bench_package: %s: %s\n", what.c_str(),
          strerror(errno));
  return 1;
}

bool writeAll(FILE* out, const void* data, size_t size) {
  return fwrite(data, 1, size, out) == size;
}

// Writes bytes to out and feeds them to hash.
bool emit(FILE* out, SHA1* hash, const std::string& bytes) {
  hash->update(bytes.data(), bytes.size());
  return writeAll(out, bytes.data(), bytes.size());
}

// Writes the file header, the header part, the Files part header, the copied stream, the Signature
// part header and the signature; everything between the file header and the signature bytes goes
// into the SHA-1.
int wrap(const char* zstreamPath, const char* outputPath) {
  struct stat status;
  if (stat(zstreamPath, &status) != 0) return fail(zstreamPath);
  // The size is needed before copying, because the Files part header that holds it comes first.
  const uint64_t filesSize = static_cast<uint64_t>(status.st_size);

  HeaderRecipe header;
  header.name = "benchpayload";
  header.version = makeVersion(1, 0, 'f', 0);
  header.buildTime = 1700000000;
  const std::string headerPart =
      partBytes(PartType::Header, headerPayload(header));
  // An empty part is built, then its length field is overwritten with the real size, so the
  // payload can follow as a plain copy.
  std::string filesHeader = partBytes(PartType::Files, "");
  storeLe32(reinterpret_cast<uint8_t*>(&filesHeader[kPartLengthOffset]),
            static_cast<uint32_t>(filesSize));
  std::string signatureHeader = partBytes(PartType::Signature, "");
  storeLe32(reinterpret_cast<uint8_t*>(&signatureHeader[kPartLengthOffset]),
            kSignatureSize);
  const uint64_t body = headerPart.size() + filesHeader.size() + filesSize +
                        signatureHeader.size() + kSignatureSize;
  // The body length plus the file header must fit the 32-bit length written into the file header.
  if (body > UINT32_MAX - kFileHeaderSize) {
    errno = EFBIG;
    return fail(zstreamPath);
  }

  FILE* in = fopen(zstreamPath, "rb");
  if (in == nullptr) return fail(zstreamPath);
  FILE* out = fopen(outputPath, "wb");
  if (out == nullptr) return fail(outputPath);
  SHA1 hash;
  // The file header goes through writeAll, not emit, so it stays out of the hash.
  bool ok = writeAll(out, fileHeaderBytes(kMagicA, static_cast<uint32_t>(body))
                              .data(),
                     kFileHeaderSize) &&
            emit(out, &hash, headerPart) && emit(out, &hash, filesHeader);
  std::vector<char> buffer(kChunk);
  uint64_t copied = 0;
  while (ok) {
    size_t got = fread(buffer.data(), 1, buffer.size(), in);
    if (got == 0) break;
    hash.update(buffer.data(), got);
    ok = writeAll(out, buffer.data(), got);
    copied += got;
  }
  fclose(in);
  // A count that differs from the stat size means a short read or a file that changed in between;
  // EIO gives fail an error text.
  if (ok && copied != filesSize) {
    errno = EIO;
    ok = false;
  }
  ok = ok && emit(out, &hash, signatureHeader);
  uint8_t digest[kDigestSize];
  hash.digest(digest);
  uint8_t signature[kSignatureSize];
  signDigest(developmentKey(), digest, signature);
  ok = ok && writeAll(out, signature, sizeof signature);
  // fclose can report buffered writes that failed, so its result counts too.
  if (fclose(out) != 0) ok = false;
  return ok ? 0 : fail(outputPath);
}

// A small fast generator; the data only has to be the same on every run
// and not compress.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Each generator call gives eight bytes, low byte first; a last partial word is cut, so size 10
// takes two calls, 8 bytes then 2.
void fillRandom(Random* random, char* data, size_t size) {
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word = random->next();
    for (size_t k = 0; k < 8 && i + k < size; ++k) {
      data[i + k] = static_cast<char>(word >> (8 * k));
    }
  }
}

// Words are picked uniformly from nine, and the last one is cut off where the buffer ends.
void fillText(Random* random, char* data, size_t size) {
  static const char* const kWords[] = {"route ", "table ",  "eth0 ",
                                       "vlan ",  "bridge ", "dhcp ",
                                       "lease ", "=1\n",    "up\n"};
  size_t i = 0;
  while (i < size) {
    const char* word = kWords[random->next() % 9];
    for (; *word != '\0' && i < size; ++word) data[i++] = *word;
  }
}

// Compresses at level 1, the fastest, and writes every output chunk straight to out.
class Deflater {
 public:
  explicit Deflater(FILE* out) : out_(out) {
    memset(&stream_, 0, sizeof stream_);
    ok_ = deflateInit(&stream_, 1) == Z_OK;
  }
  ~Deflater() { deflateEnd(&stream_); }

  // Repeats while deflate fills the whole output buffer, since a full buffer may mean more output
  // is pending; returning ok_ makes an init failure show at every call.
  bool add(const char* data, size_t size, int flush = Z_NO_FLUSH) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    do {
      stream_.next_out = output_;
      stream_.avail_out = sizeof output_;
      int result = deflate(&stream_, flush);
      if (result == Z_STREAM_ERROR) return false;
      size_t produced = sizeof output_ - stream_.avail_out;
      if (!writeAll(out_, output_, produced)) return false;
    } while (stream_.avail_out == 0);
    return ok_;
  }
  // Z_FINISH with no new input flushes what deflate holds and writes the stream trailer.
  bool finish() { return add(nullptr, 0, Z_FINISH); }

 private:
  FILE* const out_;
  z_stream stream_;
  bool ok_ = false;
  Bytef output_[kChunk];
};

// Rejects text that is empty, has trailing characters or overflows (errno set by strtoull).
bool parseCount(const char* text, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = parsed;
  return true;
}

int synth(const char* bytesText, const char* filesText, const char* output) {
  uint64_t bytes = 0;
  uint64_t files = 0;
  // files of zero would divide by zero; each file's size must fit the 32-bit data size field of
  // its entry header.
  if (!parseCount(bytesText, &bytes) || !parseCount(filesText, &files) ||
      files == 0 || bytes / files > UINT32_MAX) {
    fprintf(stderr, "make_bench_package: bad BYTES or FILES\n");
    return 2;
  }
  FILE* out = fopen(output, "wb");
  if (out == nullptr) return fail(output);
  bool ok = true;
  {
    Deflater deflater(out);
    Random random;
    std::vector<char> chunk(kChunk);
    for (uint64_t n = 0; n < files && ok; ++n) {
      // The remainder goes one byte each to the first files: 10 bytes over 3 files gives 4, 3, 3.
      uint64_t size = bytes / files + (n < bytes % files ? 1 : 0);
      char name[64];
      // Spreads files over 64 directories: n = 70 gives "d06/file000070.dat".
      int nameLength = snprintf(name, sizeof name, "d%02u/file%06llu.dat",
                                static_cast<unsigned>(n % 64),
                                static_cast<unsigned long long>(n));
      // The header starts zeroed, so bytes outside the three stored fields stay zero.
      uint8_t entry[kFileEntryHeaderSize] = {};
      storeLe16(entry + kFileEntryModeOffset, kModeRegularFile | 0644);
      storeLe32(entry + kFileEntryDataSizeOffset, static_cast<uint32_t>(size));
      storeLe16(entry + kFileEntryNameSizeOffset,
                static_cast<uint16_t>(nameLength));
      ok = deflater.add(reinterpret_cast<char*>(entry), sizeof entry) &&
           deflater.add(name, static_cast<size_t>(nameLength));
      for (uint64_t done = 0; done < size && ok;) {
        size_t piece = static_cast<size_t>(
            size - done < chunk.size() ? size - done : chunk.size());
        // Alternate incompressible and compressible pieces, so that
        // inflate does both kinds of work.
        if ((done / kChunk) % 2 == 0) {
          fillRandom(&random, chunk.data(), piece);
        } else {
          fillText(&random, chunk.data(), piece);
        }
        ok = deflater.add(chunk.data(), piece);
        done += piece;
      }
    }
    ok = ok && deflater.finish();
  }
  if (fclose(out) != 0) ok = false;
  return ok ? 0 : fail(output);
}

}  // namespace

// Exit code 2 means bad usage or arguments, 1 a file error, 0 success.
int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "wrap") == 0) return wrap(argv[2], argv[3]);
  if (argc == 5 && strcmp(argv[1], "synth") == 0) {
    return synth(argv[2], argv[3], argv[4]);
  }
  fprintf(stderr,
          "usage: make_bench_package wrap ZSTREAM OUTPUT\n"
          "       make_bench_package synth BYTES FILES ZSTREAM\n");
  return 2;
}
