#ifndef INSTALLER_MODEL_PLANNER_H_
#define INSTALLER_MODEL_PLANNER_H_

#include <string>
#include <vector>

#include "model/package.h"

class ChangeSet;
class Installer;

// What will happen to a set of providers.
enum class ProviderFate {
  Stays = 0,     // at least one will be active
  Gone = 1,      // none active, none disabled or scheduled for Disable
  Disabled = 3,  // none active, at least one disabled or being disabled
};

// Completes the scheduled actions of the installed set and carries them out
// into the change set: uninstalls and disables first, then enables. Returns
// whether anything was done; false also when planning failed.
bool applyPendingActions(Installer& installer, ChangeSet& changes,
                         int verbosity);

// Rewrites pendingAction fields so that the installed set stays consistent
// and fills the two lists; false (all actions reset) when nothing would stay
// active.
bool planActions(Installer& installer, std::vector<Package*>* removals,
                 std::vector<Package*>* enables, int verbosity);

ProviderFate providerFate(const std::vector<Package*>& providers);

void executeUninstallsAndDisables(Installer& installer, ChangeSet& changes,
                                  const std::vector<Package*>& list,
                                  int verbosity);
void executeEnables(Installer& installer, ChangeSet& changes,
                    const std::vector<Package*>& list, int verbosity);

// Uninstalls the installed package of that name without planning, takes it
// out of the installed set and deletes it; false when none was installed.
bool removeInstalled(Installer& installer, ChangeSet& changes,
                     const std::string& name);

#endif  // INSTALLER_MODEL_PLANNER_H_
