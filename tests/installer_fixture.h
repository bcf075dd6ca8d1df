#ifndef INSTALLER_TESTS_INSTALLER_FIXTURE_H_
#define INSTALLER_TESTS_INSTALLER_FIXTURE_H_

#include <initializer_list>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "frontend/installer.h"
#include "store/change_set.h"
#include "tests/fake_platform.h"
#include "tests/sandbox.h"

// The set-up of tests that run the installer's code in a scratch root: a
// sandbox with the router's paths, a fake platform, a captured console,
// the process state over them, and a change set that is cancelled at the
// end, so that no temporary file outlives a test.
class InstallerFixture : public ::testing::Test {
 protected:
  // The router paths to make in the sandbox, parents first.
  explicit InstallerFixture(std::initializer_list<const char*> directories = {
                                "/flash", "/flash/boot", "/ram", "/rw"});
  ~InstallerFixture() override;

  // The change staged for a router path, or nullptr.
  const ChangeSet::Entry* staged(const std::string& routerPath) const;
  // The content staged for a router path; "<not staged>" when nothing, or
  // something other than new content, is staged.
  std::string stagedContent(const std::string& routerPath) const;
  // The router paths of every staged entry, sorted.
  std::set<std::string> stagedPaths() const;

  Sandbox sandbox_;
  FakePlatform platform_;
  std::ostringstream out_;
  Installer installer_;
  ChangeSet changes_;
};

#endif  // INSTALLER_TESTS_INSTALLER_FIXTURE_H_
