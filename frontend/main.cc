#include <unistd.h>

#include <iostream>

#include "frontend/run_modes.h"
#include "pkgfile/file_source.h"
#include "platform/platform.h"
#include "store/layout.h"

int main(int argc, char** argv) {
  static const Layout layout;
  // Standard input is read through a buffer that ends the stream on a read
  // error instead of throwing, and in large blocks.
  FileSource input(STDIN_FILENO);
  return runInstaller(argc, argv, input, std::cout, realPlatform(), layout);
}
