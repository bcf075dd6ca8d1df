#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

bool exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

// The register read is compiled only for PowerPC; every other host has no
// register and says so. On PowerPC (the router, or qemu-ppc with the CPU
// chosen by -cpu) the value is printed, since it decides the board family
// of hardware-variant file entries.
TEST(PosixPlatformTest, ProcessorVersionIsReadOnPowerPcOnly) {
  uint32_t pvr = 0;
#if defined(__powerpc__) || defined(__PPC__)
  ASSERT_TRUE(realPlatform().processorVersion(&pvr));
  // The upper half names the core; no PowerPC core has version 0.
  EXPECT_NE(0u, pvr >> 16);
  std::printf("processor version register: 0x%08x\n", static_cast<unsigned>(pvr));
#else
  EXPECT_FALSE(realPlatform().processorVersion(&pvr));
#endif
}

// On a machine without the router's devices every device query fails and
// leaves its result alone, so callers fall back to their defaults.
TEST(PosixPlatformTest, DeviceQueriesFailWithoutTheDevices) {
  if (exists("/dev/flash") || exists("/dev/mtd0")) {
    GTEST_SKIP() << "this machine has /dev/flash or /dev/mtd0";
  }
  Platform& platform = realPlatform();
  struct Case {
    const char* name;
    std::function<bool(uint32_t*)> query;
  } cases[] = {
      {"flashMinVersion", [&](uint32_t* v) { return platform.flashMinVersion(v); }},
      {"flashVariantWord", [&](uint32_t* v) { return platform.flashVariantWord(v); }},
      {"mtdEraseSize", [&](uint32_t* v) { return platform.mtdEraseSize(v); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t value = 0xA5A5A5A5u;
    EXPECT_FALSE(c.query(&value));
    EXPECT_EQ(0xA5A5A5A5u, value);
  }
}

}  // namespace
