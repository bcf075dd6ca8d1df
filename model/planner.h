#ifndef INSTALLER_MODEL_PLANNER_H_
#define INSTALLER_MODEL_PLANNER_H_

#include <string>
#include <vector>

#include "model/package.h"

class Console;

// How much the carrying out of actions says: nothing (right after an
// install, and the first pass of cleanup), disables and enables with
// their status lines (a normal run), or uninstalls too.
enum class Verbosity { Silent = 0, Normal = 1, Detailed = 2 };

// The database operations that carry out one action each. The package
// store implements them, staging every file change in the run's change
// set; they reset the package's pendingAction.
class PackageActions {
 public:
  virtual ~PackageActions() = default;
  virtual void uninstallPackage(Package& package) = 0;
  virtual void enablePackage(Package& package) = 0;
  virtual void disablePackage(Package& package) = 0;
  // The member's bundle is gone while it stays: it becomes a package of
  // its own.
  virtual void leaveBundle(Package& member) = 0;
};

// What will happen to a set of providers.
enum class ProviderFate {
  Stays = 0,     // at least one will be active
  Gone = 1,      // none active, none disabled or scheduled for Disable
  Disabled = 3,  // none active, at least one disabled or being disabled
};

// Completes the scheduled actions of the installed records and carries them
// out through actions: uninstalls and disables first, then enables.
// Uninstalled records leave installed and are deleted. Returns whether
// anything was done; false also when planning failed. Messages go to
// console as verbosity asks.
bool applyPendingActions(Console& console, PackageList& installed,
                         PackageActions& actions, Verbosity verbosity);

// Rewrites pendingAction fields so that the installed records stay
// consistent and fills the two lists; false (all actions reset) when
// nothing would stay active.
bool planActions(Console& console, PackageList& installed,
                 std::vector<Package*>* removals,
                 std::vector<Package*>* enables, Verbosity verbosity);

ProviderFate providerFate(const std::vector<Package*>& providers);

void executeUninstallsAndDisables(Console& console, PackageList& installed,
                                  PackageActions& actions,
                                  const std::vector<Package*>& list,
                                  Verbosity verbosity);
void executeEnables(Console& console, PackageActions& actions,
                    const std::vector<Package*>& list, Verbosity verbosity);

// Uninstalls the installed package of that name without planning, takes it
// out of installed and deletes it; false when none was installed.
bool removeInstalled(PackageList& installed, PackageActions& actions,
                     const std::string& name);

#endif  // INSTALLER_MODEL_PLANNER_H_
