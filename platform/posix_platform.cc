#include "platform/platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Request numbers of the router's flash driver and of the Linux MTD layer.
constexpr unsigned long kFlashMinVersionRequest = 0xC0044626UL;
constexpr unsigned long kFlashVariantRequest = 0x2000462BUL;
constexpr unsigned long kMtdGetInfoRequest = 0x40204D01UL;  // MEMGETINFO

// The record the flash driver fills in for the minimum-version request.
struct FlashVersionQuery {
  uint16_t a;
  uint16_t b;
  uint32_t value;
};

// struct mtd_info_user, as MEMGETINFO fills it.
struct MtdInfo {
  uint8_t type;
  uint32_t flags;
  uint32_t size;
  uint32_t erasesize;
  uint32_t writesize;
  uint32_t oobsize;
  uint64_t padding;
};

class PosixPlatform : public Platform {
 public:
  bool flashMinVersion(uint32_t* version) override {
    int fd = open("/dev/flash", O_RDWR);
    if (fd < 0) return false;
    FlashVersionQuery query{4, 37, 0};
    int rc = ioctl(fd, kFlashMinVersionRequest, &query);
    close(fd);
    if (rc < 0) return false;
    *version = query.value;
    return true;
  }

  bool flashVariantWord(uint32_t* word) override {
    int fd = open("/dev/flash", O_RDONLY);
    if (fd < 0) return false;
    int rc = ioctl(fd, kFlashVariantRequest, 0);
    close(fd);
    if (rc < 0) return false;
    *word = static_cast<uint32_t>(rc);
    return true;
  }

  bool mtdEraseSize(uint32_t* size) override {
    int fd = open("/dev/mtd0", O_RDONLY);
    if (fd < 0) return false;
    MtdInfo info{};
    int rc = ioctl(fd, kMtdGetInfoRequest, &info);
    close(fd);
    if (rc < 0) return false;
    *size = info.erasesize;
    return true;
  }

  bool processorVersion(uint32_t* pvr) override {
#if defined(__powerpc__) || defined(__PPC__)
    uint32_t value;
    __asm__ volatile("mfpvr %0" : "=r"(value));
    *pvr = value;
    return true;
#else
    (void)pvr;
    return false;
#endif
  }

  uint32_t uptimeTicks() override {
    // times() with a null buffer: clock ticks since an arbitrary point,
    // which on Linux is boot. Made as a raw call so that a failure shows.
    long ticks = syscall(SYS_times, nullptr);
    if (ticks == -1) return 30000u - static_cast<uint32_t>(errno);
    return static_cast<uint32_t>(ticks) + 30000u;
  }

  const char* getEnv(const char* name) override { return std::getenv(name); }
};

}  // namespace

Platform& realPlatform() {
  static PosixPlatform* platform = new PosixPlatform;
  return *platform;
}
