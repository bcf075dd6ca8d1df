/*
 * Implements the fake's platform calls: each override first records its name through record(),
 * then answers from the stored Answer, the tick counter or the environment map. A device query
 * whose Answer is unavailable sets errno and returns false without writing its out-parameter.
 * Setters in the header only replace stored answers, so a test can change an answer between calls.
 */
#include "tests/fake_platform.h"

#include <gtest/gtest.h>

#include <cerrno>

void FakePlatform::setEnv(const std::string& name, const std::string& value) {
  env_[name] = value;
}

void FakePlatform::unsetEnv(const std::string& name) { env_.erase(name); }

int FakePlatform::callCount(const std::string& name) const {
  int count = 0;
  for (const std::string& call : calls_) {
    if (call == name) ++count;
  }
  return count;
}

void FakePlatform::record(const std::string& call) {
  // The call is stored before the failure is raised, so calls() still lists the call that broke an
  // unreachable test.
  calls_.push_back(call);
  if (unreachable_) ADD_FAILURE() << "unexpected platform call " << call;
}

bool FakePlatform::answer(const Answer& answer, uint32_t* out) {
  if (!answer.available) {
    // An error of 0 is turned into ENODEV, which is what a default Answer leaves behind.
    errno = answer.error != 0 ? answer.error : ENODEV;
    return false;
  }
  *out = answer.value;
  return true;
}

bool FakePlatform::flashMinVersion(uint32_t* version) {
  record("flashMinVersion");
  return answer(minVersion_, version);
}

bool FakePlatform::flashVariantWord(uint32_t* word) {
  record("flashVariantWord");
  return answer(variantWord_, word);
}

bool FakePlatform::mtdEraseSize(uint32_t* size) {
  record("mtdEraseSize");
  return answer(eraseSize_, size);
}

bool FakePlatform::processorVersion(uint32_t* pvr) {
  record("processorVersion");
  return answer(pvr_, pvr);
}

uint32_t FakePlatform::uptimeTicks() {
  record("uptimeTicks");
  return ticks_;
}

const char* FakePlatform::getEnv(const char* name) {
  record(std::string("getEnv:") + name);
  auto found = env_.find(name);
  // The pointer refers into env_, so it dies when that variable is set again or unset.
  return found == env_.end() ? nullptr : found->second.c_str();
}
