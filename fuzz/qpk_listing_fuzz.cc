// Runs "qpk inspect" and "qpk verify" on arbitrary bytes: the packaging
// tool reads files from anyone and must answer with words and a status,
// never with a crash. A file that verifies must also inspect cleanly.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/qpk_cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      "/tmp/qpk_listing_fuzz." + std::to_string(::getpid());
  {
    std::ofstream file(path, std::ios_base::binary | std::ios_base::trunc);
    file.write(reinterpret_cast<const char*>(data),
               static_cast<std::streamsize>(size));
  }
  std::ostringstream out, err;
  int inspected = runQpk({"inspect", path}, out, err);
  int verified = runQpk({"verify", path}, out, err);
  if (verified == kQpkOk && inspected != kQpkOk) std::abort();
  ::unlink(path.c_str());
  return 0;
}
