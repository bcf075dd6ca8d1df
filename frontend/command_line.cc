/*
 * Turns the arguments into options and an action, then picks a run mode from the options.
 * --cleanup and a lone dash stop parsing and leave later arguments unread; --commit, --cancel and
 * unknown arguments return at once with their action.
 */
#include "frontend/command_line.h"

#include <cstring>

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  Options& options = line.options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    auto is = [arg](const char* option) { return std::strcmp(arg, option) == 0; };
    if (is("--cleanup")) {
      options.cleanup = true;
      break;
    } else if (is("--safe")) {
      options.applyNow = false;
    } else if (is("-r") && i + 1 < argc) {
      options.root = argv[++i];
    } else if (is("-")) {
      options.stream = true;
      break;
    } else if (is("-q")) {
      options.quiet = true;
    } else if (is("-down")) {
      options.installFlags |= kAcceptDowngrade;
    } else if (is("-b") || is("--force") || is("--noupgrade") || is("-i")) {
      // Accepted for the scripts that still pass them; they change nothing.
    } else if (is("--commit")) {
      line.action = Action::Commit;
      return line;
    } else if (is("--cancel")) {
      line.action = Action::Cancel;
      return line;
    } else if (is("--show")) {
      options.show = true;
    } else {
      line.action = Action::Usage;
      return line;
    }
  }
  return line;
}

// Show outranks cleanup, cleanup outranks stream; Directory is the default.
RunMode chooseMode(const Options& options) {
  if (options.show) return RunMode::Show;
  if (options.cleanup) return RunMode::Cleanup;
  if (options.stream) return RunMode::Stream;
  return RunMode::Directory;
}
