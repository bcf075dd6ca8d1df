// The inflating stream over 10 MB of file entries, next to zlib driven by
// hand the way the physical floor drives it (4096-byte input reads,
// Z_PARTIAL_FLUSH into a 4096-byte buffer): the difference is what the
// stream classes cost. Planning 1,000 installed packages (planner_bench.cc)
// must cost less than inflating these 10 MB.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "store/inflate_stream.h"
#include "tools/package_builder.h"

namespace {

// Only the amount of file data asked for; the size checks compare against fileEntryBytes of the
// entries, not against this constant.
constexpr size_t kInflatedBytes = 10 * 1000 * 1000;
constexpr size_t kCopyChunk = 16384;  // the unpacker's copy buffer
constexpr size_t kZlibChunk = 4096;

struct Compressed {
  std::string bytes;
  size_t inflated = 0;
};

// Built once on first use, as a function-local static, so compressing happens outside the timed
// loops and both benchmarks inflate the very same bytes.
const Compressed& tenMegabytes() {
  static const Compressed data = [] {
    Compressed made;
    std::vector<FileEntry> entries = bench::makeFiles(200, kInflatedBytes);
    made.inflated = fileEntryBytes(entries).size();
    made.bytes = compressFiles(entries);
    return made;
  }();
  return data;
}

void BM_InflateStream10MB(benchmark::State& state) {
  const Compressed& data = tenMegabytes();
  std::vector<char> buffer(kCopyChunk);
  for (auto _ : state) {
    // A fresh source each iteration puts the read position back at the first compressed byte.
    bench::MemorySource source(data.bytes);
    InflateIStream inflated(&source);
    size_t total = 0;
    for (;;) {
      inflated.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // A short final read still returns its bytes, and only the next read gives a count of zero,
      // so ending on zero counts every byte.
      if (inflated.gcount() <= 0) break;
      total += static_cast<size_t>(inflated.gcount());
    }
    if (total != data.inflated) state.SkipWithError("inflated size differs");
  }
  // Throughput is reported in inflated bytes, the same figure for both benchmarks, so their rates
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.inflated));
}
BENCHMARK(BM_InflateStream10MB)->Unit(benchmark::kMillisecond);

void BM_ZlibByHand10MB(benchmark::State& state) {
  const Compressed& data = tenMegabytes();
  unsigned char output[kZlibChunk];
  for (auto _ : state) {
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK) state.SkipWithError("inflateInit");
    size_t at = 0;
    size_t total = 0;
    int result = Z_OK;
    // Stops on Z_STREAM_END, on any error, or on Z_BUF_ERROR when no progress is possible; a wrong
    // total then shows in the size check.
    while (result == Z_OK) {
      // Input is refilled only once zlib has taken all of it, 4096 bytes at a time; a piece of
      // zero means the input ran out before the stream ended.
      if (stream.avail_in == 0) {
        size_t piece = data.bytes.size() - at < kZlibChunk
                           ? data.bytes.size() - at
                           : kZlibChunk;
        if (piece == 0) break;
        stream.next_in = reinterpret_cast<Bytef*>(
            const_cast<char*>(data.bytes.data() + at));
        stream.avail_in = static_cast<uInt>(piece);
        at += piece;
      }
      stream.next_out = output;
      stream.avail_out = sizeof output;
      result = inflate(&stream, Z_PARTIAL_FLUSH);
      // The output buffer is reused, so only the bytes this call produced are added.
      total += sizeof output - stream.avail_out;
      benchmark::DoNotOptimize(output);
    }
    inflateEnd(&stream);
    if (total != data.inflated) state.SkipWithError("inflated size differs");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.inflated));
}
BENCHMARK(BM_ZlibByHand10MB)->Unit(benchmark::kMillisecond);

}  // namespace
