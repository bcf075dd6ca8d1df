// Unpacking a Files part into staged files on a memory file system: the
// install's main loop (inflate, entry headers, stageFile, the copy) with
// the disk taken out. Few large files show the byte path, many small ones
// the cost per file.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "frontend/installer.h"
#include "model/package.h"
#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "store/change_set.h"
#include "store/layout.h"
#include "store/package_install.h"
#include "tools/package_builder.h"

namespace {

struct Payload {
  std::string package;
  size_t files = 0;
  size_t bytes = 0;
};

// One package per shape, made once.
const Payload& payload(size_t files, size_t bytes) {
  static std::map<std::pair<size_t, size_t>, Payload> made;
  Payload& entry = made[{files, bytes}];
  if (entry.package.empty()) {
    entry.package = bench::makePackage(bench::makeFiles(files, bytes));
    entry.files = files;
    entry.bytes = bytes;
  }
  return entry;
}

// Arguments: number of files, total bytes.
void BM_UnpackToMemoryFs(benchmark::State& state) {
  const Payload& data = payload(static_cast<size_t>(state.range(0)),
                                static_cast<size_t>(state.range(1)));
  bench::ScratchDir scratch;
  const Layout layout = Layout::rootedAt(scratch.path());
  mkdir((scratch.path() + "/flash").c_str(), 0755);
  mkdir((scratch.path() + "/ram").c_str(), 0755);
  bench::NoDevices platform;
  std::ostringstream console;
  Installer installer(console, platform, layout);
  installer.quiet = true;
  ChangeSet changes(layout, platform, console);

  for (auto _ : state) {
    bench::MemoryStream source(data.package);
    PackageReader reader(source, true, nullptr);
    reader.want(PartType::Header);
    reader.want(PartType::Files);
    reader.want(PartType::Signature);
    Package package;
    package.name = "bench";
    while (reader.nextPart() >= 0 && !reader.atPart(PartType::Files)) {
    }
    if (!unpackFiles(installer.system(), installer.layout(), package, changes,
                     reader) ||
        package.files.size() != data.files) {
      state.SkipWithError("unpacking failed");
      break;
    }
    // Removing the staged files is not part of unpacking.
    state.PauseTiming();
    changes.cancel();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.files));
}
BENCHMARK(BM_UnpackToMemoryFs)
    ->ArgNames({"files", "bytes"})
    ->Args({20, 20 << 20})
    ->Args({2000, 4 << 20})
    ->Unit(benchmark::kMillisecond);

}  // namespace
