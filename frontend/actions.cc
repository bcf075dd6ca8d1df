/*
 * Adapts the planner's operations to the process state: each function builds a package database
 * over the installer's system and layout, pairs it with changes in a StagedActions, and forwards
 * to the overload that takes those actions.
 */
#include "frontend/actions.h"

#include "frontend/installer.h"
#include "store/change_set.h"
#include "store/package_db.h"

bool applyPendingActions(Installer& installer, ChangeSet& changes,
                         Verbosity verbosity) {
  // The database and staged actions are locals, so each call builds them anew and nothing of them
  // outlasts it.
  PackageDb db(installer.system(), installer.layout());
  StagedActions actions(db, changes);
  return applyPendingActions(installer, installer.installed, actions,
                             verbosity);
}

void executeEnables(Installer& installer, ChangeSet& changes,
                    const std::vector<Package*>& list, Verbosity verbosity) {
  PackageDb db(installer.system(), installer.layout());
  StagedActions actions(db, changes);
  executeEnables(installer, actions, list, verbosity);
}

bool removeInstalled(Installer& installer, ChangeSet& changes,
                     const std::string& name) {
  PackageDb db(installer.system(), installer.layout());
  StagedActions actions(db, changes);
  return removeInstalled(installer.installed, actions, name);
}
