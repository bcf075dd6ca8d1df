#ifndef INSTALLER_FRONTEND_LISTING_H_
#define INSTALLER_FRONTEND_LISTING_H_

class Installer;

// Writes the table of installed packages to the Installer's output stream.
void showPackages(Installer& installer);

#endif  // INSTALLER_FRONTEND_LISTING_H_
