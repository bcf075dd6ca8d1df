#ifndef INSTALLER_TOOLS_QPK_BUNDLE_H_
#define INSTALLER_TOOLS_QPK_BUNDLE_H_

#include <iosfwd>
#include <string>
#include <vector>

// "qpk bundle [options] -o OUTPUT MEMBER...": a bundle file of the bundle's
// own header parts, its bundle signature (unless --unsigned) and the member
// package files, each member after its file header byte for byte, so that
// its own signature still holds. A member must be one whole, signed,
// magic-A package as "qpk build" writes it; two members of one name, and a
// --list entry that names no member, are refused. args[0] is the command
// word. Returns a kQpk* status (tools/qpk_cli.h); messages go to err, the
// lines naming the key and the written file to out. With showProgress, a
// long bundle shows a progress line on err.
int runBundle(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err, bool showProgress = false);

#endif  // INSTALLER_TOOLS_QPK_BUNDLE_H_
