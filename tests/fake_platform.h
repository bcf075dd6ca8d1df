#ifndef INSTALLER_TESTS_FAKE_PLATFORM_H_
#define INSTALLER_TESTS_FAKE_PLATFORM_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

// A Platform for tests: device answers, a clock and environment values the
// test chooses. Every call is recorded by name in calls(). A device query
// that is not set fails with its chosen errno (ENODEV by default), as the
// real one does on a machine without the device.
//
// With setUnreachable(true) every call also fails the running test: use it
// where the code under test must not touch the platform at all.
class FakePlatform : public Platform {
 public:
  // The answer of one device query.
  struct Answer {
    bool available = false;  // false: the query fails
    uint32_t value = 0;      // given back when available
    int error = 0;           // errno left behind when not available;
                             // 0 stands for ENODEV
  };

  FakePlatform() = default;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Device answers; each call replaces the previous answer.
  void setFlashMinVersion(uint32_t version) { minVersion_ = {true, version}; }
  void setFlashVariantWord(uint32_t word) { variantWord_ = {true, word}; }
  void setMtdEraseSize(uint32_t size) { eraseSize_ = {true, size}; }
  void setProcessorVersion(uint32_t pvr) { pvr_ = {true, pvr}; }
  // Makes the query fail with error (errno).
  void failFlashMinVersion(int error) { minVersion_ = {false, 0, error}; }
  void failFlashVariantWord(int error) { variantWord_ = {false, 0, error}; }
  void failMtdEraseSize(int error) { eraseSize_ = {false, 0, error}; }
  void failProcessorVersion(int error) { pvr_ = {false, 0, error}; }

  // The tick clock starts at 30000, as the real one reads right at boot.
  void setTicks(uint32_t ticks) { ticks_ = ticks; }
  void advanceTicks(uint32_t ticks) { ticks_ += ticks; }

  void setEnv(const std::string& name, const std::string& value);
  void unsetEnv(const std::string& name);

  // Every call fails the running test when set.
  void setUnreachable(bool unreachable) { unreachable_ = unreachable; }

  // Names of the calls received, in order: "flashMinVersion",
  // "flashVariantWord", "mtdEraseSize", "processorVersion", "uptimeTicks",
  // and "getEnv:" + the variable name.
  const std::vector<std::string>& calls() const { return calls_; }
  // How many recorded calls carry exactly that name.
  int callCount(const std::string& name) const;
  void clearCalls() { calls_.clear(); }

  bool flashMinVersion(uint32_t* version) override;
  bool flashVariantWord(uint32_t* word) override;
  bool mtdEraseSize(uint32_t* size) override;
  bool processorVersion(uint32_t* pvr) override;
  uint32_t uptimeTicks() override;
  const char* getEnv(const char* name) override;

 private:
  void record(const std::string& call);
  static bool answer(const Answer& answer, uint32_t* out);

  Answer minVersion_;
  Answer variantWord_;
  Answer eraseSize_;
  Answer pvr_;
  uint32_t ticks_ = 30000;
  // Values handed out by getEnv point into this map; they stay valid until
  // that variable is set again or unset.
  std::map<std::string, std::string> env_;
  bool unreachable_ = false;
  std::vector<std::string> calls_;
};

#endif  // INSTALLER_TESTS_FAKE_PLATFORM_H_
