// Reads arbitrary bytes as a MANIFEST file into a change set, then checks
// that what was read survives a write and a second read unchanged. Nothing
// is committed or cancelled: entries read back are moves of files this run
// does not own.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "store/change_set.h"
#include "store/layout.h"

namespace {

// readManifest needs no device; any call here is a fault.
class NoPlatform : public Platform {
 public:
  bool flashMinVersion(uint32_t*) override { std::abort(); }
  bool flashVariantWord(uint32_t*) override { std::abort(); }
  bool mtdEraseSize(uint32_t*) override { std::abort(); }
  bool processorVersion(uint32_t*) override { std::abort(); }
  uint32_t uptimeTicks() override { return 30000; }
  const char* getEnv(const char*) override { return nullptr; }
};

std::string scratchPath(const char* what) {
  return "/tmp/manifest_fuzz." + std::to_string(::getpid()) + "." + what;
}

bool sameEntries(const ChangeSet& a, const ChangeSet& b) {
  if (a.size() != b.size()) return false;
  auto left = a.entries().begin();
  for (const auto& right : b.entries()) {
    if (left->first != right.first || left->second.kind != right.second.kind ||
        left->second.source != right.second.source) {
      return false;
    }
    ++left;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = scratchPath("in");
  static const std::string output = scratchPath("out");
  {
    std::ofstream file(input, std::ios_base::binary | std::ios_base::trunc);
    file.write(reinterpret_cast<const char*>(data),
               static_cast<std::streamsize>(size));
  }
  NoPlatform platform;
  Layout layout;
  std::ostringstream console;
  ChangeSet first(layout, platform, console);
  first.readManifest(input);

  // A MANIFEST written from the set reads back as the same set.
  if (!first.writeManifest(output)) std::abort();
  ChangeSet second(layout, platform, console);
  if (!second.readManifest(output) && !first.empty()) std::abort();
  if (!sameEntries(first, second)) std::abort();
  ::unlink(input.c_str());
  ::unlink(output.c_str());
  return 0;
}
