#ifndef INSTALLER_STORE_PACKAGE_DB_H_
#define INSTALLER_STORE_PACKAGE_DB_H_

#include <string>
#include <vector>

#include "model/package.h"
#include "model/planner.h"
#include "model/system_view.h"

class ChangeSet;
class Console;
struct Layout;

// The package database under the layout's database root: one directory per
// installed package holding small text files, and the schedule files that
// other components of the router write under the schedule root. Reading
// goes straight to the file system; every write is staged in a ChangeSet.
// Write failures are reported to the system's console where they happen.
class PackageDb {
 public:
  // system (whose installed records tell which files belong to whom) and
  // layout (the paths) are borrowed and must outlive this object.
  PackageDb(const SystemView& system, const Layout& layout);

  // database root + name + "/"; also the change-set key of the directory.
  std::string packageDir(const PackageInfo& package) const;

  // Fills the record from its directory, state files and schedule. Stored
  // data that cannot be used shows as pendingAction Uninstall.
  void readPackageMeta(Package& package);
  // True at a clean end of the file (a missing file is an empty list),
  // false when the last entry is incomplete (complete entries are kept) or
  // the file is not a regular file or is too large to be one of ours.
  bool readEntryFile(const std::string& path,
                     std::vector<DependencyEntry>* entries,
                     bool withPrecedence);

  // Stages the meta and state files; false after reporting the first meta
  // file that could not be written.
  bool writePackageMeta(const Package& package, ChangeSet& changes);
  bool writeEntryFile(ChangeSet& changes, const std::string& path,
                      const std::vector<DependencyEntry>& entries,
                      bool withPrecedence);
  bool writeFileList(const Package& package, ChangeSet& changes);

  // Enabling moves each file of the package from the aside tree
  // ("/flash/x/NAME/PATH") back to "/flash/PATH"; disabling moves it there.
  // Both stage the state files and the rewritten file list. A file staged
  // earlier in this run has its staged content sent to the new place
  // instead, with no copy; a file already at its new place counts as
  // moved (a run killed half-way is finished so). A place taken by a file
  // another installed package lists is left to that package: the file
  // stays where it was, listed there, and a warning says so.
  void enablePackage(Package& package, ChangeSet& changes);
  void disablePackage(Package& package, ChangeSet& changes);
  // A member whose bundle is uninstalled while it stays: it loses its link
  // to the bundle ("bundle" file removed) and stays as a package of its
  // own.
  void leaveBundle(Package& member, ChangeSet& changes);
  // Stages the removal of every file of the package, except a file that
  // another installed package has new content staged for; then empties
  // the package's file list.
  void removePackageFiles(Package& package, ChangeSet& changes);
  void removePackageEntry(const Package& package, ChangeSet& changes);
  // removePackageFiles, removePackageEntry, and the action cleared.
  void uninstallPackage(Package& package, ChangeSet& changes);
  // Whether the package directory may be used for a new install.
  bool claimPackageDir(const Package& package, ChangeSet& changes);
  // claimPackageDir, then writePackageMeta; false when either fails.
  bool registerPackage(Package& package, ChangeSet& changes);

 private:
  // Whether path has new content staged that an installed package other
  // than package lists among its files.
  // Moves the package's files between "/flash" and its aside tree, and
  // stages the file list that names them where they are then.
  void moveFiles(Package& package, ChangeSet& changes, bool aside);
  // Moves one file from from to to (see enablePackage); false when it
  // stays at from.
  bool relocate(const Package& package, ChangeSet& changes,
                const std::string& from, const std::string& to);
  // Whether an installed package other than package lists path.
  bool isListedByAnother(const std::string& path,
                         const Package& package) const;
  bool isStagedForAnother(const std::string& path, const Package& package,
                          const ChangeSet& changes) const;

  const SystemView system_;
  const Layout& layout_;
};

// The planner's actions, carried out by a package database into a change
// set; both are borrowed and must outlive this object.
class StagedActions final : public PackageActions {
 public:
  StagedActions(PackageDb& db, ChangeSet& changes)
      : db_(db), changes_(changes) {}
  void uninstallPackage(Package& package) override;
  void enablePackage(Package& package) override;
  void disablePackage(Package& package) override;
  void leaveBundle(Package& member) override;

 private:
  PackageDb& db_;
  ChangeSet& changes_;
};

// The name a package goes by in messages: for a bundle member the bundle's
// displayText, otherwise the package's own.
std::string displayName(const Package& package);

// "installation of %s failed: disk is too small" (ENOSPC), "... disk error"
// (EIO), otherwise "... could not create %s: %s" with the label and the
// system's text, all from the errno current at the call.
void reportWriteFailure(Console& console, const Package& package,
                        const std::string& label);
// "installation of %s failed: broken package".
void reportBrokenPackage(Console& console, const Package& package);

#endif  // INSTALLER_STORE_PACKAGE_DB_H_
