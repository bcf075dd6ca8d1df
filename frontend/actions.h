#ifndef INSTALLER_FRONTEND_ACTIONS_H_
#define INSTALLER_FRONTEND_ACTIONS_H_

#include <string>
#include <vector>

#include "model/package.h"
#include "model/planner.h"

class ChangeSet;
class Installer;

// The planner's operations on the process state: each plans over the
// installed set of installer, reports to its console, and carries the
// actions out through the package database into changes.

bool applyPendingActions(Installer& installer, ChangeSet& changes,
                         Verbosity verbosity);
void executeEnables(Installer& installer, ChangeSet& changes,
                    const std::vector<Package*>& list, Verbosity verbosity);
bool removeInstalled(Installer& installer, ChangeSet& changes,
                     const std::string& name);

#endif  // INSTALLER_FRONTEND_ACTIONS_H_
