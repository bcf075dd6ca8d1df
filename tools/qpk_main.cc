// qpk: the packaging tool. runQpk (tools/qpk_cli.h) runs its commands.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/qpk_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = runQpk(args, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
  std::cout.flush();
  return std::cout ? status : kQpkFailed;
}
