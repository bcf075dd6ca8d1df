#ifndef INSTALLER_FRONTEND_INSTALLED_SET_H_
#define INSTALLER_FRONTEND_INSTALLED_SET_H_

#include <string>

class Installer;

// Fills the Installer's installed set from the kept package images and the
// package database; sets its quiet flag and architecture first. Warns
// "could not open repo" and leaves the set empty when the database
// directory is missing.
void loadInstalled(Installer& installer, bool quiet,
                   const std::string& architecture);

#endif  // INSTALLER_FRONTEND_INSTALLED_SET_H_
