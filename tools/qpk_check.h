#ifndef INSTALLER_TOOLS_QPK_CHECK_H_
#define INSTALLER_TOOLS_QPK_CHECK_H_

#include <iosfwd>
#include <string>
#include <vector>

// "qpk inspect" and "qpk verify": they read a package file through the
// installer's own reader, so that they see it as the installer would, and
// check each package's signature against the key given by --pub or --key
// (default: the key this installer trusts). Both read files from anyone and
// answer with words and a status, never by crashing. args[0] is the command
// word; each returns a kQpk* status (tools/qpk_cli.h).

// Prints the file's parts, each package's header, lists and files, and its
// signature status to out. kQpkOk whenever the file is a package file whose
// parts tile it exactly as its file header states, whatever the signatures
// say; kQpkFailed when it cannot be read, is no package file (the reason on
// err) or is misshapen (the problem at the end of the parts listed).
int runInspect(const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

// kQpkOk only when the file is whole (its stated length, its parts tiling
// it) and holds at least one package, each signed by the key. Prints each
// package's verdict to out, then "FILE: N packages verified" when all are
// good; the reason for a failure goes to err.
int runVerify(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err);

#endif  // INSTALLER_TOOLS_QPK_CHECK_H_
