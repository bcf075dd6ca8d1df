#ifndef INSTALLER_FRONTEND_COMMAND_LINE_H_
#define INSTALLER_FRONTEND_COMMAND_LINE_H_

#include <string>

#include "model/install_check.h"

// The option state read from the command line.
struct Options {
  bool cleanup = false;
  bool stream = false;
  bool quiet = false;
  bool show = false;
  InstallFlags installFlags = 0;
  // Directory mode commits at once; "--safe" saves the change set instead.
  bool applyNow = true;
  std::string root;
};

// What the command line asks for. Commit and cancel act at their place in
// the argument list, so options after them are never read.
enum class Action { Run, Usage, Commit, Cancel };

enum class RunMode { Show, Cleanup, Stream, Directory };

struct CommandLine {
  Action action = Action::Run;
  Options options;
};

constexpr char kUsage[] = "usage: installer [-q] [-r <root>] [-]";

// Reads the arguments after the program name; every option is matched as
// a whole, case-sensitive word.
CommandLine parseCommandLine(int argc, const char* const* argv);

// Show wins over cleanup, cleanup over stream, stream over directory mode.
RunMode chooseMode(const Options& options);

#endif  // INSTALLER_FRONTEND_COMMAND_LINE_H_
