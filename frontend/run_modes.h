#ifndef INSTALLER_FRONTEND_RUN_MODES_H_
#define INSTALLER_FRONTEND_RUN_MODES_H_

#include <istream>
#include <ostream>

#include "frontend/command_line.h"

class Installer;
class Platform;
struct Layout;

// Exit statuses beside 0 and the stream results 1 to 3.
constexpr int kExitNoSpace = 28;
// "-r" named a root that cannot be entered.
constexpr int kExitNoRoot = 1;
// A step of the commit failed (and was reported).
constexpr int kExitCommitFailed = 1;
constexpr int kExitNoImage = 255;

// The whole program: reads the command line, runs commit or cancel at once,
// or settles the root, loads the installed set and runs one mode. Returns
// the exit status. out is the console; in feeds stream mode.
// requireSignedBundles: unsigned bundles are refused (Installer).
int runInstaller(int argc, const char* const* argv, std::istream& in,
                 std::ostream& out, Platform& platform, const Layout& layout,
                 bool requireSignedBundles = false);

// The modes, after the common start (installed set loaded).
int commitMode(std::ostream& out, Platform& platform, const Layout& layout);
int cancelMode(std::ostream& out, Platform& platform, const Layout& layout);
int showMode(Installer& installer);
int cleanupMode(Installer& installer);
int streamMode(Installer& installer, std::istream& in, InstallFlags flags);
int directoryMode(Installer& installer, InstallFlags flags, bool applyNow);

#endif  // INSTALLER_FRONTEND_RUN_MODES_H_
