// The byte path under the reader: a package's Files part read through the
// part stream buffer as the inflating stream reads it (4096-byte pieces),
// with the SHA-1 and the copy sink on and off; the signature check against
// SHA-1 over one MiB, since the check must cost less than hashing a small
// package does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "pkgfile/sha1.h"
#include "tools/package_builder.h"

namespace {

constexpr size_t kPartBytes = 8 << 20;
constexpr size_t kInflateInput = 4096;  // what the inflating stream asks for

// A package whose Files part is kPartBytes of raw bytes: the part stream
// buffer neither knows nor cares that they are not zlib data.
const std::string& bulkPackage() {
  static const std::string package = [] {
    PackageRecipe recipe;
    recipe.name = "bulk";
    recipe.version = 1;
    std::string payload;
    for (const FileEntry& entry : bench::makeFiles(8, kPartBytes)) {
      payload += entry.data;
    }
    recipe.filesPayload = payload;
    return buildPackage(recipe);
  }();
  return package;
}

// Arguments: hashing (0/1), copy sink (0/1).
void BM_PartStreamRead(benchmark::State& state) {
  const bool hashing = state.range(0) != 0;
  const bool copying = state.range(1) != 0;
  const std::string& package = bulkPackage();
  std::vector<char> buffer(kInflateInput);
  for (auto _ : state) {
    bench::MemoryStream source(package);
    bench::NullSink sink;
    PackageReader reader(source, hashing, copying ? &sink : nullptr);
    reader.want(PartType::Header);
    reader.want(PartType::Files);
    reader.want(PartType::Signature);
    while (reader.nextPart() >= 0 && !reader.atPart(PartType::Files)) {
    }
    size_t total = 0;
    for (;;) {
      reader.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (reader.gcount() <= 0) break;
      total += static_cast<size_t>(reader.gcount());
    }
    if (total != kPartBytes) state.SkipWithError("short Files part");
    benchmark::DoNotOptimize(sink.count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kPartBytes));
}
BENCHMARK(BM_PartStreamRead)
    ->ArgNames({"hashing", "sink"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// SHA-1 over one MiB in the 4096-byte pieces the stream hands it.
void BM_Sha1OneMiB(benchmark::State& state) {
  const std::string data(1 << 20, 'q');
  unsigned char digest[SHA1::kDigestSize];
  SHA1 hash;
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += kInflateInput) {
      hash.update(data.data() + at, kInflateInput);
    }
    hash.digest(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha1OneMiB)->Unit(benchmark::kMicrosecond);

// The whole check of a package without files: reader, digest, the signature
// hash twice and the double scalar multiplication.
void BM_VerifySignature(benchmark::State& state) {
  PackageRecipe recipe;
  recipe.name = "small";
  recipe.version = 1;
  const std::string package = buildPackage(recipe);
  for (auto _ : state) {
    bench::MemoryStream source(package);
    PackageReader reader(source, true, nullptr);
    reader.want(PartType::Header);
    reader.want(PartType::Signature);
    reader.nextPart();
    reader.nextPart();
    if (!reader.verifySignature()) state.SkipWithError("signature refused");
  }
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMicrosecond);

}  // namespace
