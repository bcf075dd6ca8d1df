#ifndef INSTALLER_MODEL_PACKAGE_H_
#define INSTALLER_MODEL_PACKAGE_H_

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/version.h"

// One entry of a dependency, provision or conflict list, and the link from
// a bundle member to its bundle. A bound of 0 is open.
struct DependencyEntry {
  std::string name;
  Version minVersion = 0;
  Version maxVersion = 0;
  // For a provision, its precedence; carried but unused for dependencies
  // and conflicts.
  int32_t precedence = 0;
};

// Header flag bits.
constexpr uint32_t kFlagBootImage = 0x1;  // the package carries the boot image
constexpr uint32_t kFlagNoMeta = 0x2;     // no meta files in the database
// A bundle that carries a BundleSignature part; in the header's flags, so
// that the signature covers the claim and a bundle stripped of it fails.
constexpr uint32_t kFlagSignedBundle = 0x4;
// The magic the package was made with. The file header that carries the
// magic is covered by no signature; stated here, inside the signed header,
// a package relabelled from one magic to the other is caught. Packages
// that state neither are taken as their file header says.
constexpr uint32_t kFlagMadeMagicA = 0x8;
constexpr uint32_t kFlagMadeMagicB = 0x10;

// What the header parts of a package file say about one package or bundle.
// Polymorphic only through the destructor.
class PackageInfo {
 public:
  PackageInfo() = default;
  virtual ~PackageInfo();
  PackageInfo(const PackageInfo&) = delete;
  PackageInfo& operator=(const PackageInfo&) = delete;

  std::string name;
  Version version = 0;
  uint32_t buildTime = 0;
  uint32_t flags = 0;
  std::string text24;
  std::string architecture;
  std::string text2;
  std::string note;
  bool keepsImage = false;
  std::vector<DependencyEntry> depends;
  std::vector<DependencyEntry> provides;
  std::vector<DependencyEntry> conflicts;
  bool isBundle = false;
  // Members of a bundle package file, in file order; empty in installed
  // records.
  std::list<std::unique_ptr<PackageInfo>> members;
};

// The action scheduled for an installed package in this run.
enum class PendingAction : int {
  None = 0,
  Uninstall = 1,
  Enable = 2,
  Disable = 3,
};

// "", "uninstall", "enable", "disable".
const char* pendingActionWord(PendingAction action);

// A package that is installed, or being installed.
class Package : public PackageInfo {
 public:
  // Destination paths of the installed files ("/flash/bin/tool").
  std::set<std::string> files;
  // The bundle the package came from; empty name for a standalone package.
  DependencyEntry bundle;
  bool disabled = false;
  bool userForced = false;
  PendingAction pendingAction = PendingAction::None;

};

// Version and build time both 0xFFFFFFFF: never a provider, never in a
// conflict, never counted as a bundle member, never scheduled.
inline bool isPlaceholder(const PackageInfo& package) {
  return package.version == 0xFFFFFFFFu && package.buildTime == 0xFFFFFFFFu;
}

// A package file found in a package directory: an install candidate.
class PackageFile : public PackageInfo {
 public:
  std::string path;
  uint32_t totalLength = 0;  // body length + 8, as the file header states
  bool magicB = false;
};

// The installed set, in load order; the owner is the Installer.
using PackageList = std::vector<std::unique_ptr<Package>>;

// Relations. Names compare as exact byte strings.
bool satisfies(const PackageInfo& package, const DependencyEntry& entry);
bool provisionMatches(const DependencyEntry& provision,
                      const DependencyEntry& entry);
bool providesFor(const PackageInfo& package, const DependencyEntry& entry);
bool dependsOn(const PackageInfo& a, const PackageInfo& b);
// Directed: a conflicts with b.
bool conflictsWith(const PackageInfo& a, const PackageInfo& b);
bool coversName(const PackageInfo& package, const std::string& name);
// Positive when a is newer, negative when older, 0 when equal or unrelated.
int comparePackages(const PackageInfo& a, const PackageInfo& b);
int comparePackagesInverted(const PackageInfo& a, const PackageInfo& b);
// "name-version", always with the version ("x-0.0" for version 0).
std::string displayText(const PackageInfo& package);
// The name, with "-" and the minimum version when it is not 0.
std::string displayText(const DependencyEntry& entry);
// The entry naming the package at exactly its version.
DependencyEntry bundleLink(const PackageInfo& package);

// Lookups over an installed list, first match in list order.
// Returns the index of the first package of that name, or -1.
long findInstalledIndex(const PackageList& installed, const std::string& name);
Package* findInstalled(const PackageList& installed, const std::string& name);
// The first enabled package of that name or providing it with open bounds;
// when all are disabled, the last match; nullptr when nothing matches.
Package* findProvider(const PackageList& installed, const std::string& name);
std::vector<Package*> collectProviders(const PackageList& installed,
                                       const DependencyEntry& entry,
                                       bool includeDisabled);
// The first enabled installed package that conflicts with the candidate.
Package* findConflicting(const PackageList& installed,
                         const PackageInfo& candidate);

#endif  // INSTALLER_MODEL_PACKAGE_H_
