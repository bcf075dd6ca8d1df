#include "tools/qpk_cli.h"

#include <ostream>
#include <string>
#include <vector>

#include "tools/qpk_build.h"
#include "tools/qpk_bundle.h"
#include "tools/qpk_inspect.h"
#include "tools/qpk_keys.h"

namespace {

constexpr char kUsageText[] =
    "usage: qpk COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  keygen KEYFILE          make a new private key file (never replaces "
    "one)\n"
    "  pubkey KEYFILE          print the key's public key, 64 hex digits\n"
    "  build [options] -o OUTPUT DIR\n"
    "                          make a package of the regular files under DIR\n"
    "  bundle [options] -o OUTPUT MEMBER...\n"
    "                          make a bundle of member package files; each\n"
    "                          member keeps its own bytes and signature\n"
    "  inspect [--pub HEX | --key KEYFILE] FILE\n"
    "                          show parts, headers, lists, files and the\n"
    "                          signature status of each package\n"
    "  verify [--pub HEX | --key KEYFILE] FILE\n"
    "                          exit 0 only when every package in FILE is\n"
    "                          signed by the key (default: the key this\n"
    "                          installer trusts)\n"
    "\n"
    "header options of build and bundle:\n"
    "  --name NAME             package name, 1 to 16 bytes (required)\n"
    "  --version VERSION       3.20, 3.20.1, 3.20alpha, 3.20beta1, 3.20rc2,\n"
    "                          or a raw value 0xHHHHHHHH (required)\n"
    "  --build-time SECONDS    default: $SOURCE_DATE_EPOCH, else now\n"
    "  --arch TEXT             Architecture part (absent means i386)\n"
    "  --flags N               header flags: 0x1 carries the boot image,\n"
    "                          0x2 no metadata files in the database\n"
    "  --note TEXT             Note part, shown in the package listing\n"
    "  --text2 TEXT, --text24 TEXT\n"
    "                          the uninterpreted text parts\n"
    "  --depends ENTRY, --provides ENTRY, --conflicts ENTRY\n"
    "                          one list entry each; repeat for more\n"
    "  --image FILE            ImageData part holding FILE's bytes\n"
    "  -o, --output OUTPUT     the file to write\n"
    "build only:\n"
    "  --magic-b               magic B file: files only, no database entry\n"
    "  --variant PATH=N        hardware variant N (1-255; 0 every board) of\n"
    "                          the file PATH under DIR\n"
    "  --key KEYFILE           signing key (default: the development key)\n"
    "bundle only:\n"
    "  --list ENTRY            a BundleList entry; repeat for more\n"
    "  --key KEYFILE           key of the bundle signature, over the\n"
    "                          bundle's own parts and its members'\n"
    "                          signatures (default: the development key)\n"
    "  --unsigned              no bundle signature, as tools that sign\n"
    "                          only the members make bundles\n"
    "  MEMBER                  a package file of one magic-A package, as\n"
    "                          qpk build writes it\n"
    "\n"
    "list entries:\n"
    "  NAME                    any version\n"
    "  NAME>=VERSION           VERSION or newer\n"
    "  NAME<=VERSION           VERSION or older\n"
    "  NAME=VERSION            exactly VERSION\n"
    "  NAME=LOW..HIGH          LOW to HIGH, both included\n"
    "  ENTRY:N                 any of the above with the signed third value\n"
    "                          N; for --provides the precedence: negative\n"
    "                          yields to a package of that name, 0 or more\n"
    "                          replaces it, the higher wins between two\n"
    "                          provisions of one name\n";

}  // namespace

int runQpk(const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err) {
  if (args.empty()) {
    err << kUsageText;
    return kQpkUsage;
  }
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    out << kUsageText;
    return kQpkOk;
  }
  if (command == "keygen") return runKeygen(args, out, err);
  if (command == "pubkey") return runPubkey(args, out, err);
  if (command == "build") return runBuild(args, out, err);
  if (command == "bundle") return runBundle(args, out, err);
  if (command == "inspect") return runInspect(args, out, err);
  if (command == "verify") return runVerify(args, out, err);
  err << "qpk: unknown command " << command << " (qpk --help lists them)\n";
  return kQpkUsage;
}
