#include <openssl/crypto.h>
#include <unistd.h>

#include <iostream>

#include "frontend/run_modes.h"
#include "pkgfile/file_source.h"
#include "platform/platform.h"
#include "store/layout.h"

int main(int argc, char** argv) {
  static const Layout layout;
  // The crypto library serves only the SHA-1 of package files here, which
  // no configuration file may change; not reading one also keeps half a
  // megabyte of the library out of memory. The router's own build of the
  // library never reads one.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // Standard input is read through a buffer that ends the stream on a read
  // error instead of throwing, and in large blocks.
  FileSource input(STDIN_FILENO);
  return runInstaller(argc, argv, input, std::cout, realPlatform(), layout);
}
