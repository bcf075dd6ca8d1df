#ifndef INSTALLER_MODEL_INSTALL_CHECK_H_
#define INSTALLER_MODEL_INSTALL_CHECK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/package.h"

class Installer;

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

// Appends the ".qpk"/".kpk" package files of directory (a path ending in
// "/") to candidates; unreadable ones are reported as "broken package %s"
// and left out.
void scanPackageDirectory(Installer& installer, const std::string& directory,
                          std::vector<std::unique_ptr<PackageFile>>* candidates);

// Keeps the best candidate per name and orders the survivors after what
// they need. Dropped records stay owned by whoever owns them.
void selectCandidates(Installer& installer, std::vector<PackageInfo*>* list,
                      bool preferOlder, bool verbose);

// The verdict for one candidate against the installed set, the device and
// its own needs; prints at most one message; changes nothing.
InstallVerdict checkCandidate(Installer& installer,
                              const PackageInfo& candidate, bool inBundle,
                              uint32_t mode);

// The device test for system packages: true to pass. Prints only when
// report is set.
bool checkDevice(Installer& installer, const PackageInfo& candidate,
                 bool report);

#endif  // INSTALLER_MODEL_INSTALL_CHECK_H_
