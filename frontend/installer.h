#ifndef INSTALLER_FRONTEND_INSTALLER_H_
#define INSTALLER_FRONTEND_INSTALLER_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "model/console.h"
#include "model/package.h"
#include "model/system_view.h"
#include "store/layout.h"

class Platform;

// The process-wide state of one run: the router's architecture, the
// installed set, the console with its status line, and the message log
// that becomes the post-install log. main makes one and never destroys it;
// tests make their own over a captured stream. Code below the front end
// sees it only as a Console and through system().
class Installer : public Console {
 public:
  // out, platform and layout are borrowed and must outlive the Installer.
  Installer(std::ostream& out, Platform& platform, const Layout& layout);
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  std::string architecture = "i386";
  // Owned installed records, in load order.
  PackageList installed;
  // The text of the status line now on screen; empty when there is none.
  std::string statusLine;
  // Every message printed in this run, prefix included, no newline.
  std::vector<std::string> messageLog;
  // Nothing printed and nothing logged.
  bool quiet = false;
  // Bundles that carry no bundle signature are refused outright. Off, bundles
  // made by tools that sign only their members still install, within the
  // limits an unsigned bundle is held to; the installer binary built with
  // INSTALLER_REQUIRE_SIGNED_BUNDLES turns it on.
  bool requireSignedBundles = false;

  // The console: messages (error, warning, info) are printed, one line
  // each with their prefix ("ERROR: ", "WARNING: "), above the status line,
  // and recorded in the message log, unless quiet. Control bytes are shown
  // escaped.
  void status(const std::string& text) override;
  void progress(const std::string& label, uint64_t position,
                uint64_t total) override;

  // The installed records, the console, the architecture and the devices,
  // for the checks, the planner and the package store.
  SystemView system() { return {*this, installed, architecture, platform_}; }

  // Takes the post-install log's complete lines (of its last MiB) into the
  // message log; the file stays as it is, and the next writePostlog
  // rewrites it whole.
  void readPostlog();
  // Writes the post-install log anew: its old bytes, or after readPostlog
  // the lines read, followed by the message log. The new file replaces
  // whatever stood at the path in one rename. Failures are not reported.
  void writePostlog();

  std::ostream& out() { return out_; }
  Platform& platform() { return platform_; }
  const Layout& layout() const { return layout_; }

 protected:
  void report(Severity severity, const std::string& text) override;

 private:
  std::ostream& out_;
  Platform& platform_;
  const Layout& layout_;
  bool logConsumed_ = false;
};

#endif  // INSTALLER_FRONTEND_INSTALLER_H_
