#ifndef INSTALLER_TOOLS_QPK_BUNDLE_H_
#define INSTALLER_TOOLS_QPK_BUNDLE_H_

#include <iosfwd>
#include <string>
#include <vector>

// "qpk bundle [options] -o OUTPUT MEMBER...": a bundle file of the bundle's
// own header parts followed by the member package files, each member after
// its file header byte for byte, so that its own signature still holds.
// The bundle's own parts are covered by no signature. A member must be one
// whole, signed, magic-A package as "qpk build" writes it. args[0] is the
// command word. Returns a kQpk* status (tools/qpk_cli.h); messages go to
// err, the line naming the written file to out.
int runBundle(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err);

#endif  // INSTALLER_TOOLS_QPK_BUNDLE_H_
