#include "pkgfile/part_stream_buf.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "pkgfile/package_format.h"

namespace {

const std::streambuf::pos_type kBadPosition =
    std::streambuf::pos_type(std::streambuf::off_type(-1));

}  // namespace

PartStreamBuf::PartStreamBuf(std::streambuf* source, bool hashing,
                             std::streambuf* sink)
    : source_(source), sink_(sink), hashing_(hashing) {
  assert(source_ != nullptr);
}

PartStreamBuf::~PartStreamBuf() = default;

void PartStreamBuf::readFileHeader(uint32_t* magic, uint32_t* totalLength) {
  char header[kFileHeaderSize] = {};
  std::streamsize got = source_->sgetn(header, kFileHeaderSize);
  if (got < 0) got = 0;
  // The file header belongs to the file, not to any package, so it is
  // copied but never hashed.
  copyToSink(header, static_cast<size_t>(got));
  payloadStart_ += kFileHeaderSize;
  *magic = got == static_cast<std::streamsize>(kFileHeaderSize)
               ? loadLe32(header + kFileMagicOffset)
               : kMagicNone;
  *totalLength = loadLe32(header + kFileBodyLengthOffset) +
                 static_cast<uint32_t>(kFileHeaderSize);
}

int32_t PartStreamBuf::nextPartHeader() {
  if (remaining_ != 0) {
    bool stepped = false;
    if (!hashing_ && !copying()) {
      stepped = source_->pubseekoff(remaining_, std::ios_base::cur,
                                    std::ios_base::in) != kBadPosition;
    }
    // A source that cannot seek (a pipe) is stepped over by reading, as
    // is any source while hash or copy must see every byte.
    if (!stepped) {
      size_t got = skipByReading(remaining_);
      if (got < remaining_) {
        remaining_ -= static_cast<uint32_t>(got);
        return -1;
      }
    }
    remaining_ = 0;
  }
  // Put-back bytes are counted in remaining, so stepping over the payload
  // has consumed them all.
  assert(skipCount_ == 0);
  payloadStart_ += partLength_;
  partLength_ = 0;

  char header[kPartHeaderSize];
  if (source_->sgetn(header, kPartHeaderSize) !=
      static_cast<std::streamsize>(kPartHeaderSize)) {
    // A truncated part header is the end of the parts; the digest taken
    // here lets a caller see what the last package's bytes hashed to.
    takeDigest();
    return -1;
  }
  copyToSink(header, kPartHeaderSize);
  if (hashing_) {
    // Each package's digest starts with its own Header part header.
    if (loadLe16(header + kPartTypeOffset) == partId(PartType::Header)) {
      takeDigest();
    }
    hash_.update(header, kPartHeaderSize);
  }
  payloadStart_ += kPartHeaderSize;
  partLength_ = loadLe32(header + kPartLengthOffset);
  remaining_ = partLength_;
  return loadLe16(header + kPartTypeOffset);
}

void PartStreamBuf::takeDigest() { hash_.digest(digest_); }

size_t PartStreamBuf::readRaw(uint8_t* buffer, size_t size) {
  size = std::min<size_t>(size, remaining_);
  char* bytes = reinterpret_cast<char*>(buffer);
  std::streamsize got =
      source_->sgetn(bytes, static_cast<std::streamsize>(size));
  if (got <= 0) return 0;
  size_t count = static_cast<size_t>(got);
  remaining_ -= static_cast<uint32_t>(count);
  if (count < skipCount_) {
    skipCount_ -= static_cast<uint32_t>(count);
  } else {
    copyToSink(bytes + skipCount_, count - skipCount_);
    skipCount_ = 0;
  }
  return count;
}

PartStreamBuf::pos_type PartStreamBuf::seekoff(off_type offset,
                                               std::ios_base::seekdir direction,
                                               std::ios_base::openmode which) {
  off_type base;
  switch (direction) {
    case std::ios_base::beg:
      base = 0;
      break;
    case std::ios_base::cur:
      base = static_cast<off_type>(partLength_ - remaining_);
      break;
    case std::ios_base::end:
      base = static_cast<off_type>(partLength_);
      break;
    default:
      return kBadPosition;
  }
  // Both terms are far below the range of off_type when the offset is a
  // sensible one; refuse the ones that would overflow.
  if ((offset > 0 && base > std::numeric_limits<off_type>::max() - offset) ||
      (offset < 0 && base < std::numeric_limits<off_type>::min() - offset)) {
    return kBadPosition;
  }
  return seekpos(pos_type(base + offset), which);
}

PartStreamBuf::pos_type PartStreamBuf::seekpos(pos_type position,
                                               std::ios_base::openmode) {
  off_type target = off_type(position);
  if (target < 0 || target > static_cast<off_type>(partLength_)) {
    return kBadPosition;
  }
  uint32_t newRemaining = partLength_ - static_cast<uint32_t>(target);
  if (newRemaining == remaining_) return position;

  if (!hashing_ && !copying()) {
    off_type absolute = static_cast<off_type>(payloadStart_) + target;
    if (source_->pubseekpos(pos_type(absolute), std::ios_base::in) !=
        kBadPosition) {
      remaining_ = newRemaining;
      return position;
    }
  }
  // Reading is the only way forward that keeps hash and copy complete, and
  // bytes already hashed cannot be taken back.
  if (newRemaining > remaining_) return kBadPosition;
  size_t wanted = remaining_ - newRemaining;
  size_t got = skipByReading(wanted);
  // Keep remaining true to what the source gave, even on a short skip, so
  // that the next part header is looked for at the right place.
  remaining_ -= static_cast<uint32_t>(got);
  if (got < wanted) return kBadPosition;
  return position;
}

std::streamsize PartStreamBuf::showmanyc() {
  // A source that knows it is exhausted says -1; compared unsigned that is
  // larger than any remaining count, so the part's own bound applies and a
  // later read reports the shortage.
  std::streamsize available = source_->in_avail();
  uint64_t count =
      std::min<uint64_t>(static_cast<uint64_t>(available), remaining_);
  return static_cast<std::streamsize>(count);
}

std::streamsize PartStreamBuf::xsgetn(char_type* buffer, std::streamsize size) {
  if (size <= 0 || remaining_ == 0) return 0;
  size_t wanted = std::min<uint64_t>(static_cast<uint64_t>(size), remaining_);
  size_t got = passThrough(buffer, wanted);
  remaining_ -= static_cast<uint32_t>(got);
  return static_cast<std::streamsize>(got);
}

PartStreamBuf::int_type PartStreamBuf::underflow() {
  if (remaining_ == 0) return traits_type::eof();
  return source_->sgetc();
}

PartStreamBuf::int_type PartStreamBuf::uflow() {
  if (remaining_ == 0) return traits_type::eof();
  int_type c = source_->sbumpc();
  if (traits_type::eq_int_type(c, traits_type::eof())) return c;
  --remaining_;
  if (skipCount_ != 0) {
    --skipCount_;
    return c;
  }
  char byte = traits_type::to_char_type(c);
  if (hashing_) hash_.update(&byte, 1);
  if (copying() &&
      traits_type::eq_int_type(sink_->sputc(byte), traits_type::eof())) {
    sinkFailed_ = true;
  }
  return traits_type::to_int_type(byte);
}

PartStreamBuf::int_type PartStreamBuf::pbackfail(int_type c) {
  // Nothing of this part has been consumed: the byte before belongs to
  // the part header and must not be handed out again.
  if (remaining_ == partLength_) return traits_type::eof();
  int_type result = traits_type::eq_int_type(c, traits_type::eof())
                        ? source_->sungetc()
                        : source_->sputbackc(traits_type::to_char_type(c));
  if (traits_type::eq_int_type(result, traits_type::eof())) return result;
  ++remaining_;
  // The byte was hashed and copied when it was first consumed. Counted only
  // after the source took it back: a refused put-back leaves nothing to
  // skip.
  if (hashing_ || copying()) ++skipCount_;
  return result;
}

size_t PartStreamBuf::passThrough(char* buffer, size_t size) {
  std::streamsize got =
      source_->sgetn(buffer, static_cast<std::streamsize>(size));
  if (got <= 0) return 0;
  size_t count = static_cast<size_t>(got);
  if (count < skipCount_) {
    skipCount_ -= static_cast<uint32_t>(count);
    return count;
  }
  const char* fresh = buffer + skipCount_;
  size_t freshCount = count - skipCount_;
  skipCount_ = 0;
  copyToSink(fresh, freshCount);
  if (hashing_) hash_.update(fresh, freshCount);
  return count;
}

size_t PartStreamBuf::skipByReading(size_t size) {
  char scratch[kSkipChunkSize];
  size_t done = 0;
  while (done < size) {
    size_t chunk = std::min(kSkipChunkSize, size - done);
    size_t got = passThrough(scratch, chunk);
    done += got;
    if (got < chunk) break;
  }
  return done;
}

void PartStreamBuf::copyToSink(const char* data, size_t size) {
  if (!copying() || size == 0) return;
  if (sink_->sputn(data, static_cast<std::streamsize>(size)) !=
      static_cast<std::streamsize>(size)) {
    sinkFailed_ = true;
  }
}
