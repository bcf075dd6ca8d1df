#ifndef INSTALLER_FRONTEND_STREAM_INSTALL_H_
#define INSTALLER_FRONTEND_STREAM_INSTALL_H_

#include <istream>
#include <map>
#include <streambuf>
#include <string>

#include "model/install_check.h"
#include "model/package.h"

class ChangeSet;
class Installer;
class PackageReader;

// Package names mapped to the disabled state the user chose for them.
using UserStateMap = std::map<std::string, bool>;

// Results of installStream and installBundle.
constexpr int kStreamInstalled = 0;
constexpr int kStreamFailed = 1;          // unreadable, refused or failed
constexpr int kStreamBundleRefused = 2;   // the bundle failed its check
constexpr int kStreamBundleEmpty = 3;     // no member was installed

// Installs the package or bundle that source holds into the change set.
// sink, when given, receives a copy of every byte read. databaseDir, when
// given, receives the package directory of a package that keeps its image;
// bootFlag, when given, whether the file goes to the boot image. A package
// or bundle that is installed already, same version, build time and
// origin, is passed over: kStreamInstalled with nothing staged for it,
// databaseDir left empty and *passedOver (when given) set, so that its
// file is not placed either.
int installStream(Installer& installer, ChangeSet& changes,
                  std::istream& source, InstallFlags flags,
                  const UserStateMap& userStates, std::streambuf* sink,
                  std::string* databaseDir, bool* bootFlag,
                  bool* passedOver = nullptr);

// Installs the bundle whose BundleHeader part is current.
int installBundle(Installer& installer, ChangeSet& changes,
                  PackageReader& reader, InstallFlags flags,
                  const UserStateMap& userStates, std::string* databaseDir,
                  bool* bootFlag, bool* passedOver = nullptr);

#endif  // INSTALLER_FRONTEND_STREAM_INSTALL_H_
