#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <iostream>

#include "frontend/run_modes.h"
#include "pkgfile/file_source.h"
#include "platform/platform.h"
#include "store/layout.h"

namespace {

// A script may start the installer with a standard descriptor closed. The
// next file opened would then take its number, and the console output
// meant for it would land in that file (a received package image, say).
// Each closed one is filled first: with "/dev/null", or where that cannot
// be opened, with the root directory opened read-only, on which every
// write fails.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened < 0) opened = open("/", O_RDONLY | O_DIRECTORY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

#ifdef INSTALLER_REQUIRE_SIGNED_BUNDLES
constexpr bool kRequireSignedBundles = true;
#else
// Bundles made by tools that sign only their members still install, within
// the limits an unsigned bundle is held to.
constexpr bool kRequireSignedBundles = false;
#endif

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
  static const Layout layout;
  // Standard input is read through a buffer that ends the stream on a read
  // error instead of throwing, and in large blocks.
  FileSource input(STDIN_FILENO);
  return runInstaller(argc, argv, input, std::cout, realPlatform(), layout,
                      kRequireSignedBundles);
}
