#include <iostream>

#include "frontend/run_modes.h"
#include "platform/platform.h"
#include "store/layout.h"

int main(int argc, char** argv) {
  static const Layout layout;
  return runInstaller(argc, argv, std::cin, std::cout, realPlatform(), layout);
}
