/*
 * Wires the fixture's members over one sandbox and reports what the change set has staged, turning
 * router paths into sandbox paths for lookups and back again for listings.
 */
#include "tests/installer_fixture.h"

#include <fstream>

// Members are built in declaration order, so sandbox_, platform_ and out_ exist before installer_
// and changes_ receive them.
InstallerFixture::InstallerFixture(
    std::initializer_list<const char*> directories)
    : sandbox_(directories),
      installer_(out_, platform_, sandbox_.layout()),
      changes_(sandbox_.layout(), platform_, out_) {}

// Cancelling here removes any staged temporary files a test left uncommitted.
InstallerFixture::~InstallerFixture() { changes_.cancel(); }

const ChangeSet::Entry* InstallerFixture::staged(
    const std::string& routerPath) const {
  return changes_.find(sandbox_.path(routerPath));
}

std::string InstallerFixture::stagedContent(
    const std::string& routerPath) const {
  const ChangeSet::Entry* entry = staged(routerPath);
  // Entries of any other kind also yield "<not staged>", so a test cannot mistake them for
  // content.
  if (entry == nullptr || entry->kind != ChangeKind::StagedFile) {
    return "<not staged>";
  }
  std::ifstream in(entry->source, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::set<std::string> InstallerFixture::stagedPaths() const {
  std::set<std::string> paths;
  for (const auto& entry : changes_.entries()) {
    // Keys are full sandbox paths; cutting the root prefix leaves the router path, such as
    // "/flash/bin/hello".
    paths.insert(entry.first.substr(sandbox_.root().size()));
  }
  return paths;
}
