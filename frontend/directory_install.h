#ifndef INSTALLER_FRONTEND_DIRECTORY_INSTALL_H_
#define INSTALLER_FRONTEND_DIRECTORY_INSTALL_H_

#include "model/install_check.h"

class ChangeSet;
class Installer;

// Installs the package files waiting in the package directories, all or
// nothing: a package that does not go in cancels the whole change set.
void installFromDirectories(Installer& installer, ChangeSet& changes,
                            InstallFlags flags);

#endif  // INSTALLER_FRONTEND_DIRECTORY_INSTALL_H_
