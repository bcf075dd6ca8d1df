/*
 * Feeds compressed bytes from source into input_ and runs inflate into output_ just after a
 * reserved putback byte; the inflated bytes become the get area. total_ counts every byte
 * produced, and position subtracts the bytes not yet read. seekoff skips forward by reading into a
 * scratch buffer through xsgetn, which calls underflow for each refill. InflateIStream owns the
 * buffer and attaches it to its istream base.
 */
#include "store/inflate_stream.h"

#include <cstring>

InflateStreamBuf::InflateStreamBuf(std::streambuf* source) : source_(source) {
  // Zeroing leaves zalloc, zfree and opaque null, which inflateInit takes to mean zlib's default
  // allocator.
  std::memset(&zstream_, 0, sizeof zstream_);
  zstream_.next_in = reinterpret_cast<Bytef*>(input_);
  zstream_.avail_in = 0;
  // A failed init leaves the buffer at end of stream for good.
  initialized_ = inflateInit(&zstream_) == Z_OK;
  // The get area starts empty at output_ + 1, so the first read calls underflow; eback equal to
  // gptr means there is no byte to keep for putback yet.
  setg(output_ + 1, output_ + 1, output_ + 1);
}

InflateStreamBuf::~InflateStreamBuf() {
  if (initialized_) inflateEnd(&zstream_);
}

uint32_t InflateStreamBuf::position() const {
  // For example, with 4096 bytes produced and 100 read, 3996 are still unread, so the position is
  // 100.
  return total_ - static_cast<uint32_t>(egptr() - gptr());
}

InflateStreamBuf::int_type InflateStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!initialized_) return traits_type::eof();

  bool keptPutback = false;
  // At least one byte of the current area has been handed out; its last byte is saved in
  // output_[0] before inflate overwrites start.
  if (gptr() > eback()) {
    output_[0] = gptr()[-1];
    keptPutback = true;
  }
  char* const start = output_ + 1;
  for (;;) {
    // avail_in doubles as the fill level: read again only once inflate has
    // taken everything.
    if (zstream_.avail_in == 0) {
      std::streamsize got = source_->sgetn(input_, kInputSize);
      // A source that runs dry while inflate still needs input is how a truncated stream ends as
      // EOF.
      if (got <= 0) return traits_type::eof();
      zstream_.next_in = reinterpret_cast<Bytef*>(input_);
      zstream_.avail_in = static_cast<uInt>(got);
    }
    zstream_.next_out = reinterpret_cast<Bytef*>(start);
    zstream_.avail_out = kOutputSize;
    int result = inflate(&zstream_, Z_PARTIAL_FLUSH);
    // An error leaves the get area as it was, so whatever this call
    // inflated before meeting the bad data is never handed out.
    if (result != Z_OK && result != Z_STREAM_END) return traits_type::eof();
    size_t produced = kOutputSize - zstream_.avail_out;
    total_ += static_cast<uint32_t>(produced);
    // Inflate can take input and produce nothing, for example while reading the header, so the
    // loop fetches more input instead of reporting end of stream.
    if (produced == 0) {
      if (result == Z_STREAM_END) return traits_type::eof();
      continue;
    }
    // eback includes output_[0] only when a putback byte was kept.
    setg(keptPutback ? output_ : start, start, start + produced);
    return traits_type::to_int_type(*start);
  }
}

InflateStreamBuf::pos_type InflateStreamBuf::seekoff(
    off_type off, std::ios_base::seekdir direction,
    std::ios_base::openmode which) {
  const pos_type failed = pos_type(off_type(-1));
  if ((which & std::ios_base::in) == 0) return failed;
  off_type distance;
  if (direction == std::ios_base::cur) {
    distance = off;
  } else if (direction == std::ios_base::beg) {
    distance = off - static_cast<off_type>(position());
  } else {
    return failed;
  }
  // Inflated bytes behind the read position are discarded, so a backwards move cannot be served.
  if (distance < 0) return failed;

  char scratch[kSkipPiece];
  while (distance > 0) {
    std::streamsize piece = distance < static_cast<off_type>(kSkipPiece)
                                ? static_cast<std::streamsize>(distance)
                                : static_cast<std::streamsize>(kSkipPiece);
    // A short count means the stream ended or failed before the target was reached; the bytes read
    // up to then stay consumed.
    if (xsgetn(scratch, piece) != piece) return failed;
    distance -= piece;
  }
  return pos_type(off_type(position()));
}

InflateStreamBuf::pos_type InflateStreamBuf::seekpos(
    pos_type target, std::ios_base::openmode which) {
  return seekoff(off_type(target), std::ios_base::beg, which);
}

InflateIStream::InflateIStream(std::istream& source)
    : InflateIStream(source.rdbuf()) {}

InflateIStream::InflateIStream(std::streambuf* source)
    : std::istream(nullptr), buffer_(new InflateStreamBuf(source)) {
  // The istream base is built before buffer_ exists, so it starts with nullptr and is attached
  // here through init.
  init(buffer_.get());
}

InflateIStream::~InflateIStream() = default;
