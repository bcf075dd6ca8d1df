#ifndef INSTALLER_TOOLS_QPK_CLI_H_
#define INSTALLER_TOOLS_QPK_CLI_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "model/package.h"
#include "model/version.h"

// The commands of qpk, the packaging tool: keygen, pubkey, build, bundle,
// inspect and verify. They live here rather than in main so that the tests
// can run them in-process.

// Exit statuses of runQpk.
constexpr int kQpkOk = 0;
constexpr int kQpkFailed = 1;  // bad input, a failed write, a bad signature
constexpr int kQpkUsage = 2;   // unknown command or option, missing argument

// Runs one command line (the arguments after the program name). Results go
// to out, messages ("qpk: ...") to err. A command that writes a file
// writes it to a temporary file beside the target and renames it into
// place only when all went well, so a failure leaves no partial output.
int runQpk(const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err);

// Version text: "M.N" and "M.N.B" for final releases (3.20, 3.20.1),
// "M.N" + "alpha" | "beta" | "rc" + optional build (3.20rc2, 3.20alpha),
// or "0x" and up to 8 hex digits for any raw value (the kind-less forms
// such as 3.205 print like a final release with a three-digit minor, so
// they can only be given raw). Every number is decimal, 0..255. False on
// anything else.
bool parseVersionText(const std::string& text, Version* version);

// A list entry: NAME, NAME>=VERSION, NAME<=VERSION, NAME=VERSION (exactly
// that version) or NAME=VERSION..VERSION (both bounds inclusive), then
// optionally ":" and a signed decimal third value (a provision's
// precedence). The name is 1 to 16 bytes and holds none of "<>=:", "/",
// white space or control characters. A bound of 0 is refused, since 0
// means "no bound" in package files. False with the reason in *error.
bool parseEntryText(const std::string& text, DependencyEntry* entry,
                    std::string* error);

// The text form parseEntryText reads, for inspect's output.
std::string formatEntryText(const DependencyEntry& entry);

#endif  // INSTALLER_TOOLS_QPK_CLI_H_
