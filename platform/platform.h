#ifndef INSTALLER_PLATFORM_PLATFORM_H_
#define INSTALLER_PLATFORM_PLATFORM_H_

#include <cstdint>
#include <string>

// The thin seam over what a test machine cannot give for real: the router's
// flash driver, the MTD device, the processor version register, the tick
// clock and the environment. File-system calls stay real everywhere else.
// Primitives carry no policy; they answer through their result and errno.
class Platform {
 public:
  virtual ~Platform() = default;

  // "/dev/flash" request 0xC0044626: the device's minimum system version.
  // Returns false (and leaves *version alone) when the device cannot be
  // opened or does not answer.
  virtual bool flashMinVersion(uint32_t* version) = 0;

  // "/dev/flash" request 0x2000462B: the board variant word. Returns false
  // when the device cannot be opened or the request fails.
  virtual bool flashVariantWord(uint32_t* word) = 0;

  // "/dev/mtd0" MEMGETINFO: the erase-block size. False when the device
  // cannot be opened or does not answer.
  virtual bool mtdEraseSize(uint32_t* size) = 0;

  // The PowerPC processor version register. False on hosts that have none.
  virtual bool processorVersion(uint32_t* pvr) = 0;

  // Clock ticks (100 per second) since boot plus 30000; 30000 - errno when
  // the clock cannot be read.
  virtual uint32_t uptimeTicks() = 0;

  // The environment variable, or nullptr when it is not set.
  virtual const char* getEnv(const char* name) = 0;
};

// The real implementation, backed by the devices and system calls of the
// router. Created once, by main.
Platform& realPlatform();

#endif  // INSTALLER_PLATFORM_PLATFORM_H_
