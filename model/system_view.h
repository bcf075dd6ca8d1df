#ifndef INSTALLER_MODEL_SYSTEM_VIEW_H_
#define INSTALLER_MODEL_SYSTEM_VIEW_H_

#include <string>

#include "model/package.h"

class Console;
class Platform;

// What the checks, the planner and the package store see of a run: the
// console they report to, the installed records, and the router's
// architecture and devices. The front end makes one from its process
// state, which owns all of it and outlives every use; the records may be
// changed through it (the planner and the installation add and remove
// them).
struct SystemView {
  Console& console;
  PackageList& installed;
  const std::string& architecture;
  Platform& platform;
};

#endif  // INSTALLER_MODEL_SYSTEM_VIEW_H_
