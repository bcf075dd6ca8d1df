#ifndef INSTALLER_MODEL_INSTALL_CHECK_H_
#define INSTALLER_MODEL_INSTALL_CHECK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/package.h"
#include "model/system_view.h"

class Console;

// Bits of the verdict of checkCandidate; 0 is a fresh install with no
// obstacle.
using InstallVerdict = uint32_t;
constexpr InstallVerdict kVerdictUpgrade = 0x1;
constexpr InstallVerdict kVerdictDowngrade = 0x2;
constexpr InstallVerdict kVerdictNotInstallable = 0x8;
constexpr InstallVerdict kVerdictConflict = 0x10;
constexpr InstallVerdict kVerdictSameVersion = 0x20;

// The check results a run accepts; same bit values as the verdict.
using InstallFlags = uint32_t;
constexpr InstallFlags kAcceptUpgrade = 0x1;
constexpr InstallFlags kAcceptDowngrade = 0x2;

// Which findings checkCandidate keeps quiet about: the run's InstallFlags
// (a downgrade the run accepts is no news), for a single package also its
// conflicts (they only bring it in disabled), for a bundle member
// everything (its verdict alone decides).
class CheckMode {
 public:
  static CheckMode ofRun(InstallFlags flags) { return CheckMode(flags); }
  static CheckMode ofPackage(InstallFlags flags) {
    return CheckMode(flags | kVerdictConflict);
  }
  static CheckMode ofMember() { return CheckMode(0xFFFFFFFFu); }

  bool acceptsDowngrade() const { return (bits_ & kVerdictDowngrade) != 0; }
  // Refusals by device, architecture or dependency go unsaid.
  bool quietRefusals() const { return (bits_ & kVerdictNotInstallable) != 0; }
  bool acceptsConflict() const { return (bits_ & kVerdictConflict) != 0; }

 private:
  explicit CheckMode(uint32_t bits) : bits_(bits) {}
  uint32_t bits_;
};

// Reads the headers of the package file at file.path into file; false when
// it is not a readable package. The package file reader provides it.
using PackageFileScanner = bool (*)(PackageFile& file);

// Appends the ".qpk"/".kpk" package files of directory (a path ending in
// "/") to candidates, read with scan; unreadable ones are reported as
// "broken package %s" and left out.
void scanPackageDirectory(Console& console, const std::string& directory,
                          PackageFileScanner scan,
                          std::vector<std::unique_ptr<PackageFile>>* candidates);

// Keeps the best candidate per name and orders the survivors after what
// they need; warns of each dropped one when verbose. Dropped records stay
// owned by whoever owns them.
void selectCandidates(Console& console, std::vector<PackageInfo*>* list,
                      bool preferOlder, bool verbose);

// The verdict for one candidate against the installed set, the device and
// its own needs; prints at most one message; changes nothing.
InstallVerdict checkCandidate(const SystemView& system,
                              const PackageInfo& candidate, bool inBundle,
                              CheckMode mode);

// The device test for system packages: true to pass. Prints only when
// report is set.
bool checkDevice(const SystemView& system, const PackageInfo& candidate,
                 bool report);

#endif  // INSTALLER_MODEL_INSTALL_CHECK_H_
