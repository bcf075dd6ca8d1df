#ifndef INSTALLER_STORE_INFLATE_STREAM_H_
#define INSTALLER_STORE_INFLATE_STREAM_H_

#include <zlib.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>

// Hands out the inflated bytes of a zlib stream (header, deflate data,
// Adler-32 trailer) read from another stream buffer.
//
// Overrides: the destructor, seekoff, seekpos and underflow. Left to the
// base: setbuf, sync, showmanyc, xsgetn, uflow, pbackfail, xsputn and
// overflow. It keeps a get area inside its own output buffer, with one byte
// in front of it that holds the last byte of the previous area, so a byte
// can always be put back, even right after a refill.
//
// Corrupt data, a bad check value or a source that ends early all read as
// end of stream; the bytes inflated by the call that met the error are not
// handed out. Seeking only moves forward, by inflating and discarding.
class InflateStreamBuf : public std::streambuf {
 public:
  // source is not owned and must outlive this buffer.
  explicit InflateStreamBuf(std::streambuf* source);
  ~InflateStreamBuf() override;
  InflateStreamBuf(const InflateStreamBuf&) = delete;
  InflateStreamBuf& operator=(const InflateStreamBuf&) = delete;

  // Number of bytes inflate has produced so far (wraps at 2^32).
  uint32_t inflatedTotal() const { return total_; }

 protected:
  // From the current position: skips off bytes (off >= 0). From the
  // beginning: skips to position off, which must not lie behind the read
  // position. Returns the new read position, or -1 for a move backwards,
  // from the end, or past the end of the data (the rest is then consumed).
  pos_type seekoff(off_type off, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type target, std::ios_base::openmode which) override;
  int_type underflow() override;

 private:
  static constexpr size_t kOutputSize = 4096;
  static constexpr size_t kInputSize = 4096;
  static constexpr size_t kSkipPiece = 1024;

  // The read position: bytes produced less those not yet handed out.
  uint32_t position() const;

  // [0] is the putback byte; the inflated bytes follow it.
  char output_[1 + kOutputSize];
  char input_[kInputSize];
  z_stream zstream_;
  bool initialized_ = false;
  std::streambuf* const source_;  // not owned
  uint32_t total_ = 0;
};

// An input stream over an InflateStreamBuf, which it owns.
class InflateIStream : public std::istream {
 public:
  // Reads the compressed bytes from source's stream buffer; source must
  // outlive this stream and keep its buffer.
  explicit InflateIStream(std::istream& source);
  // source is not owned and must outlive this stream.
  explicit InflateIStream(std::streambuf* source);
  ~InflateIStream() override;
  InflateIStream(const InflateIStream&) = delete;
  InflateIStream& operator=(const InflateIStream&) = delete;

  InflateStreamBuf* inflateBuf() { return buffer_.get(); }

 private:
  std::unique_ptr<InflateStreamBuf> buffer_;
};

#endif  // INSTALLER_STORE_INFLATE_STREAM_H_
