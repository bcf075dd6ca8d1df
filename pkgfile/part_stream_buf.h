#ifndef INSTALLER_PKGFILE_PART_STREAM_BUF_H_
#define INSTALLER_PKGFILE_PART_STREAM_BUF_H_

#include <cstddef>
#include <cstdint>
#include <streambuf>

#include "pkgfile/sha1.h"

// The stream buffer under a PackageReader. While a package file passes
// through it, it bounds every read to the payload of the current part,
// feeds every consumed byte after the file header into a SHA-1 hash for the
// signature check, and writes every consumed byte once to an optional copy
// sink (a byte-exact copy of a package received on standard input).
//
// It keeps no get area: every read goes through the overrides below to the
// source. Overridden: seekoff, seekpos, showmanyc, xsgetn, underflow, uflow,
// pbackfail. Left to the base: setbuf, sync, xsputn, overflow (it is an
// input buffer only). Stream positions are relative to the first payload
// byte of the current part.
//
// While hashing or copying, the source is never seeked and the position
// only moves forward, so that hash and copy see every byte; with both off,
// unwanted payloads are passed with one source seek and positions may move
// backwards within the part when the source can seek.
//
// Failures are answered only through return values: a short count,
// traits_type::eof(), -1 for a part header, pos_type(off_type(-1)) for a
// seek.
class PartStreamBuf : public std::streambuf {
 public:
  // source and sink are not owned and must outlive the buffer; sink may be
  // nullptr. The source is taken to stand at offset 0 of the package file:
  // seeks with hashing and copying off are absolute source positions.
  PartStreamBuf(std::streambuf* source, bool hashing, std::streambuf* sink);
  ~PartStreamBuf() override;
  PartStreamBuf(const PartStreamBuf&) = delete;
  PartStreamBuf& operator=(const PartStreamBuf&) = delete;

  // Reads the 8-byte file header, copies what came to the sink and does not
  // hash it. *magic is kMagicNone when fewer than 8 bytes came; *totalLength
  // is the body length + 8.
  void readFileHeader(uint32_t* magic, uint32_t* totalLength);

  // Steps over what is left of the current payload and reads the next part
  // header; returns its type, or -1 at the end of the parts (a source that
  // ends inside a part header, or inside the payload being stepped over).
  // A Header part header restarts the hash before it is hashed itself. When
  // the source ends inside a part header the digest is taken.
  int32_t nextPartHeader();

  // Finishes the running hash into digest() and starts a new one.
  void takeDigest();
  const uint8_t* digest() const { return digest_; }

  // Reads up to size payload bytes straight from the source, past the hash
  // but copied to the sink, and counts them off the remaining length.
  // Returns the number of bytes that came.
  size_t readRaw(uint8_t* buffer, size_t size);

  bool hashing() const { return hashing_; }
  // Offset in the file of the current part's first payload byte.
  uint32_t payloadStart() const { return payloadStart_; }
  uint32_t partLength() const { return partLength_; }
  // Payload bytes of the current part not yet consumed.
  uint32_t remaining() const { return remaining_; }
  // True once a write to the sink came back short: the copy is incomplete.
  bool sinkFailed() const { return sinkFailed_; }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
  std::streamsize showmanyc() override;
  std::streamsize xsgetn(char_type* buffer, std::streamsize size) override;
  int_type underflow() override;
  int_type uflow() override;
  int_type pbackfail(int_type c) override;

 private:
  static constexpr size_t kSkipChunkSize = 16384;

  bool copying() const { return sink_ != nullptr; }
  // Reads from the source; bytes that were put back before are neither
  // hashed nor copied again, the rest are copied, then hashed.
  size_t passThrough(char* buffer, size_t size);
  // Consumes size bytes through passThrough; returns how many came.
  size_t skipByReading(size_t size);
  void copyToSink(const char* data, size_t size);

  std::streambuf* const source_;  // not owned
  uint32_t payloadStart_ = 0;
  uint32_t partLength_ = 0;
  uint32_t remaining_ = 0;
  std::streambuf* const sink_;  // not owned; may be nullptr
  SHA1 hash_;
  const bool hashing_;
  bool sinkFailed_ = false;
  // Upcoming source bytes that were put back after being hashed and
  // copied once.
  uint32_t skipCount_ = 0;
  uint8_t digest_[SHA1::kDigestSize] = {};
};

#endif  // INSTALLER_PKGFILE_PART_STREAM_BUF_H_
