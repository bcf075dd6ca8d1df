/*
 * Turns one qpk command line into a call to the command that handles it, and holds the help texts
 * every command prints. runQpk checks in a fixed order: no arguments, the general help words,
 * --version, a --help or -h on a known command's line, and only then hands args to that command's
 * runner. The args are passed unchanged, so the command word is still at args[0]. Each command's
 * help is assembled by printCommandHelp from one kCommands row plus the shared text blocks, so
 * options common to build and bundle are written once. Every path returns one of the kQpk*
 * statuses, which kStatusText explains to the user.
 */
#include "tools/qpk_cli.h"

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "pkgfile/signature.h"
#include "tools/key_files.h"
#include "tools/qpk_build.h"
#include "tools/qpk_bundle.h"
#include "tools/qpk_check.h"
#include "tools/qpk_keys.h"

namespace {

// Ends the general usage and every command's help; its three numbers must stay those of kQpkOk,
// kQpkFailed and kQpkUsage.
constexpr char kStatusText[] =
    "exit status:\n"
    "  0  done (inspect, verify: every signature good)\n"
    "  1  failed: bad input, a failed read or write, a bad or missing\n"
    "     signature; nothing is left at the output path\n"
    "  2  usage: unknown command or option, a missing argument\n";

// Goes to out for help, --help and -h, but to err with kQpkUsage when no command is given. A
// command listed here needs both a kCommands row for its help and a dispatch line in runQpk.
constexpr char kUsageText[] =
    "usage: qpk COMMAND [options]\n"
    "       qpk COMMAND --help     the options of one command\n"
    "       qpk --version          the version and the key this build "
    "trusts\n"
    "\n"
    "commands:\n"
    "  keygen KEYFILE          make a new secret key file\n"
    "  pubkey KEYFILE          print a key's public key\n"
    "  build -o OUTPUT DIR     make a package of the files under DIR\n"
    "  bundle -o OUTPUT MEMBER...\n"
    "                          make a bundle of member package files\n"
    "  inspect FILE            show everything in a package file\n"
    "  verify FILE             check every signature in a package file\n"
    "\n";

// Added only to the help of commands whose row has entries set, after their options and a blank
// line.
constexpr char kEntryText[] =
    "list entries (--depends, --provides, --conflicts, --list):\n"
    "  NAME                    any version\n"
    "  NAME>=VERSION           VERSION or newer\n"
    "  NAME<=VERSION           VERSION or older\n"
    "  NAME=VERSION            exactly VERSION\n"
    "  NAME=LOW..HIGH          LOW to HIGH, both included\n"
    "  ENTRY:N                 any of the above with the signed third value\n"
    "                          N; for --provides the precedence: negative\n"
    "                          yields to a package of that name, 0 or more\n"
    "                          replaces it, the higher wins between two\n"
    "                          provisions of one name\n"
    "  A name is 1 to 16 bytes without \"<>=:\", \"/\", white space or\n"
    "  control characters.\n"
    "\n";

// Printed for build and bundle only, after their body and right before kKeyText.
constexpr char kHeaderText[] =
    "  --name NAME             package name: 1 to 16 bytes, not beginning\n"
    "                          with \".\", not \"image\", without \"/\", white\n"
    "                          space or control characters\n"
    "  --version VERSION       MAJOR.MINOR[.BUILD] (3.20, 3.20.1), or\n"
    "                          MAJOR.MINOR then alpha, beta or rc and an\n"
    "                          optional BUILD (3.20alpha, 3.20rc2); every\n"
    "                          number 0 to 255; or raw 0xHHHHHHHH\n"
    "  --build-time SECONDS    seconds since 1970 UTC (default:\n"
    "                          $SOURCE_DATE_EPOCH, else now)\n"
    "  --arch TEXT             Architecture part (absent means i386)\n"
    "  --flags N               header flags: 0x1 carries the boot image,\n"
    "                          0x2 no metadata files in the database\n"
    "  --note TEXT             Note part, shown in the package listing\n"
    "  --text2 TEXT, --text24 TEXT\n"
    "                          the uninterpreted text parts\n"
    "  --depends ENTRY, --provides ENTRY, --conflicts ENTRY\n"
    "                          one list entry each; repeat for more\n"
    "  --image FILE            ImageData part holding FILE's bytes\n"
    "  -o, --output OUTPUT     the file to write (replaced only once the\n"
    "                          new one is complete)\n";

constexpr char kKeyText[] =
    "  --key KEYFILE           the secret key file to sign with. Without\n"
    "                          it the development key signs, with a\n"
    "                          warning, and only when this build trusts\n"
    "                          the development key\n";

// One row per command. command is compared with args[0] and with the word after help; synopsis
// follows "usage: "; body is printed as it stands, before any extra options.
struct CommandHelp {
  const char* command;
  const char* synopsis;
  const char* body;
  bool header;   // takes the header options
  // When true, printCommandHelp adds kEntryText.
  bool entries;  // takes list entries
};

// Searched in this order both for "help COMMAND" and for a "COMMAND ... --help" line. A command
// without a row here gets only the general usage from "help COMMAND", and runQpk never answers its
// --help.
const CommandHelp kCommands[] = {
    {"keygen", "qpk keygen KEYFILE",
     "Makes a new secret key from the system's random source and writes it\n"
     "to KEYFILE (\"secret\", then 64 hex digits), readable by its owner\n"
     "only; an existing file is never replaced. Prints the public key.\n",
     false, false},
    {"pubkey", "qpk pubkey [-o PUBFILE] KEYFILE",
     "Prints the public key of KEYFILE (a secret or public key file), 64\n"
     "hex digits. With -o, also writes it as a public key\n"
     "file (\"public\", then the hex), for -DINSTALLER_PUBLIC_KEY=PUBFILE\n"
     "or for --key of inspect and verify.\n",
     false, false},
    {"build", "qpk build [options] -o OUTPUT DIR",
     "Makes a package of the regular files under DIR, signed. Each file\n"
     "keeps its permission bits; its name is its path under DIR, installed\n"
     "under /flash on the router. Symbolic links, devices and names the\n"
     "installer refuses are errors that state the rule; empty directories\n"
     "are left out with a warning.\n"
     "\n"
     "A recipe file beside the tree (DIR.recipe, or --recipe FILE) gives\n"
     "the header as KEY = VALUE lines: name, version, build-time, arch,\n"
     "flags, note, text2, text24, depends, provides, conflicts, variant,\n"
     "image; \"#\" starts a comment. Options given here replace the\n"
     "recipe's value (a list option its whole list).\n"
     "\n"
     "options:\n",
     true, true},
    {"bundle", "qpk bundle [options] -o OUTPUT MEMBER...",
     "Makes a bundle of member package files, as qpk build writes them\n"
     "(one magic-A package each, in the order given, no name twice). Each\n"
     "member keeps its bytes and its own signature; the bundle signature\n"
     "covers the bundle's own parts and binds the members' signatures.\n"
     "\n"
     "options:\n",
     true, true},
    {"inspect", "qpk inspect [--json] [--pub HEX | --key KEYFILE] FILE",
     "Shows the file's parts, each package's header, lists, files and\n"
     "signature status, the bundle signature of a bundle, and which key\n"
     "the signatures were checked against (default: the key this build\n"
     "trusts). Exits 1 when a signature is bad or missing, a magic was\n"
     "relabelled or the file is misshapen, after showing everything.\n"
     "\n"
     "options:\n"
     "  --json                  the same facts as one JSON object\n"
     "  --pub HEX               check against this public key (64 hex)\n"
     "  --key KEYFILE           check against this key file's public key\n",
     false, false},
    {"verify", "qpk verify [--pub HEX | --key KEYFILE] FILE",
     "Exits 0 only when FILE is whole (its stated length, its parts tiling\n"
     "it) and every package in it, and the bundle signature of a bundle,\n"
     "is signed by the key (default: the key this build trusts).\n"
     "\n"
     "options:\n"
     "  --pub HEX               check against this public key (64 hex)\n"
     "  --key KEYFILE           check against this key file's public key\n",
     false, false},
};

// Assembles one command's help in this order: synopsis, body, the extra options (build and bundle
// only), a blank line, kEntryText when entries is set, and kStatusText last. For example, inspect
// gets only its synopsis, body, the blank line and the statuses.
void printCommandHelp(const CommandHelp& help, std::ostream& out) {
  out << "usage: " << help.synopsis << "\n\n" << help.body;
  // The extra options are chosen by name, not by a row field: only build has --magic-b, --variant,
  // --recipe and --follow-links, and only bundle has --list and --unsigned.
  if (std::strcmp(help.command, "build") == 0) {
    out << kHeaderText << kKeyText
        << "  --magic-b               magic B file: files only, no database\n"
           "                          entry\n"
           "  --variant PATH=N        hardware variant N (1-255; 0 every "
           "board)\n"
           "                          of the file PATH under DIR\n"
           "  --recipe FILE           the recipe file (default: DIR.recipe "
           "when\n"
           "                          it exists)\n"
           "  --follow-links          store what a symbolic link points to\n"
           "                          instead of refusing it\n";
  } else if (std::strcmp(help.command, "bundle") == 0) {
    out << kHeaderText << kKeyText
        << "  --list ENTRY            a member that comes in disabled; must\n"
           "                          name a member; repeat for more\n"
           "  --unsigned              no bundle signature, as tools that "
           "sign\n"
           "                          only the members make bundles\n";
  }
  out << "\n";
  if (help.entries) out << kEntryText;
  out << kStatusText;
}

// Builds two lines: "qpk" with kQpkVersion, then the trusted key's fingerprint with its full hex
// in parentheses. ", the development key" is appended only when isDevelopmentPublicKey says the
// trusted key is that key.
std::string versionText() {
  const uint8_t* key = trustedPublicKey();
  return std::string("qpk ") + kQpkVersion + "\ntrusted key: " +
         keyFingerprint(key) + " (" + toHex(key, kPublicKeySize) + ")" +
         (isDevelopmentPublicKey(key) ? ", the development key" : "") + "\n";
}

// True when --help or -h appears anywhere after the command word, whatever comes before it. So
// "verify --bogus --help" prints help before --bogus is ever parsed. A "--" stops the search, so
// in "verify -- --help" the --help is left to verify as an ordinary argument.
bool wantsHelp(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    if (args[i] == "--help" || args[i] == "-h") return true;
  }
  return false;
}

}  // namespace

int runQpk(const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err, bool showProgress) {
  // No command at all is a usage error: the usage and statuses go to err with kQpkUsage. Asking
  // for help prints the same text to out with kQpkOk.
  if (args.empty()) {
    err << kUsageText << kStatusText;
    return kQpkUsage;
  }
  const std::string& command = args[0];
  // help, --help and -h as the command word all succeed. Only "help" looks at the next word, so
  // "help verify" prints verify's help while "--help verify" prints the general usage.
  if (command == "--help" || command == "-h" || command == "help") {
    if (args.size() > 1 && command == "help") {
      for (const CommandHelp& help : kCommands) {
        if (args[1] == help.command) {
          printCommandHelp(help, out);
          return kQpkOk;
        }
      }
    }
    // An unknown word after help, such as "help frobnicate", also lands here with kQpkOk.
    out << kUsageText << kStatusText;
    return kQpkOk;
  }
  // --version counts only as the command word; a --version later on a command's line is left to
  // that command, as build uses it for the package version.
  if (command == "--version") {
    out << versionText();
    return kQpkOk;
  }
  // Per-command help is settled here, before any runner sees its arguments. So help needs no
  // support in the runners and works even when the rest of the line is invalid.
  for (const CommandHelp& help : kCommands) {
    if (command == help.command && wantsHelp(args)) {
      printCommandHelp(help, out);
      return kQpkOk;
    }
  }
  // Each runner receives the whole args with its command word at args[0]; only build and bundle
  // take showProgress.
  if (command == "keygen") return runKeygen(args, out, err);
  if (command == "pubkey") return runPubkey(args, out, err);
  if (command == "build") return runBuild(args, out, err, showProgress);
  if (command == "bundle") return runBundle(args, out, err, showProgress);
  if (command == "inspect") return runInspect(args, out, err);
  if (command == "verify") return runVerify(args, out, err);
  // Reached by any word that is neither a command nor a help or version word; the word is echoed
  // back to the user.
  err << "qpk: unknown command " << command << " (qpk --help lists them)\n";
  return kQpkUsage;
}
