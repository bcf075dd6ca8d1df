#ifndef INSTALLER_STORE_PACKAGE_INSTALL_H_
#define INSTALLER_STORE_PACKAGE_INSTALL_H_

#include <string>

#include "model/package.h"
#include "model/system_view.h"

class ChangeSet;
class Console;
class PackageReader;
class Platform;
struct Layout;

// Stages one package whose reader stands on the first part after its
// header: its files, its database entry and markers. False after reporting
// why (a refused package directory is silent); what was staged stays in the
// change set for the caller to cancel.
bool installPackage(const SystemView& system, const Layout& layout,
                    Package& package, ChangeSet& changes,
                    PackageReader& reader);

// Stages every regular file entry of the current Files part; false after
// reporting a broken package or a write failure.
bool unpackFiles(const SystemView& system, const Layout& layout,
                 Package& package, ChangeSet& changes, PackageReader& reader);

// Why unpackFiles would refuse a file entry of that name in a package of
// that name, worded as the rule a package's author can keep; empty when
// the name is taken.
std::string entryNameProblem(const Layout& layout,
                             const std::string& packageName,
                             const std::string& entryName);

// The board family for hardware-variant file entries: 1 to 4, or 0 when the
// board has no variant (every variant entry is then skipped).
int boardVariant(Platform& platform);

// "installing " [+ " (disabled) "] + display name, with the bar of the
// reader's position in its file.
void showInstallProgress(Console& console, const Package& package,
                         PackageReader& reader);

#endif  // INSTALLER_STORE_PACKAGE_INSTALL_H_
