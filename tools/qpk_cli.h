#ifndef INSTALLER_TOOLS_QPK_CLI_H_
#define INSTALLER_TOOLS_QPK_CLI_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "tools/entry_text.h"

// The commands of qpk, the packaging tool: keygen, pubkey, build, bundle,
// inspect and verify. They live here rather than in main so that the tests
// can run them in-process. The text forms of versions and list entries
// (parseVersionText, parseEntryText, formatEntryText) come with this
// header, from tools/entry_text.h.

// The version qpk --version names.
constexpr char kQpkVersion[] = "1.0";

// Exit statuses of runQpk.
constexpr int kQpkOk = 0;
constexpr int kQpkFailed = 1;  // bad input, a failed write, a bad signature
constexpr int kQpkUsage = 2;   // unknown command or option, missing argument

// Runs one command line (the arguments after the program name). Results go
// to out, messages ("qpk: ...") to err. A command that writes a file
// writes it to a temporary file beside the target and renames it into
// place only when all went well, so a failure leaves no partial output.
// With showProgress (standard error is a terminal), long builds and
// bundles show a progress line on err.
int runQpk(const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err, bool showProgress = false);

#endif  // INSTALLER_TOOLS_QPK_CLI_H_
