#ifndef INSTALLER_TOOLS_QPK_BUILD_H_
#define INSTALLER_TOOLS_QPK_BUILD_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "model/package.h"
#include "tools/package_builder.h"

// "qpk build", and the header options it shares with "qpk bundle": how
// both read and check the name, version and the other header fields of
// what they write.

// "qpk build [options] -o OUTPUT DIR": a package of the regular files
// under DIR, signed, written to OUTPUT only when all went well. args[0] is
// the command word. Returns a kQpk* status (tools/qpk_cli.h); messages go
// to err, the line naming the written file to out.
// With showProgress (standard error is a terminal), a long build shows a
// progress line on err.
int runBuild(const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err, bool showProgress = false);

// What build and bundle read from the command line before checking it.
struct HeaderOptions {
  std::string name;
  std::string version;
  std::string buildTime;
  std::string flags;
  std::string image;
  std::string output;
  std::string keyFile;
  std::string recipeFile;  // --recipe; empty: the one beside the tree
  bool followLinks = false;
  bool magicB = false;
  // bundle: leave the bundle's own parts unsigned, as tools that sign only
  // the members make bundles.
  bool unsignedBundle = false;
  HeaderRecipe recipe;
  std::vector<std::string> depends, provides, conflicts, bundleList;
  std::vector<std::string> variants;
  std::vector<std::string> positional;
};

// Reads the options of build (bundle false) or bundle. Returns kQpkOk or
// kQpkUsage after saying why on err.
int readHeaderOptions(const std::vector<std::string>& args, bool bundle,
                      HeaderOptions* options, std::ostream& err);

// kQpkOk when the options (with the recipe's) give a name and a version;
// otherwise kQpkUsage after saying so on err.
int requireNameAndVersion(const HeaderOptions& options, std::ostream& err);

// Checks the header options and fills
// options->recipe; the --image file stays a path. False with the reason in
// *error.
bool completeHeader(HeaderOptions* options, std::string* error);

// Parses the entries given to option (its name, for messages) into *list,
// which stays absent when texts is empty. False with the reason in *error.
bool parseEntries(const std::vector<std::string>& texts, const char* option,
                  std::optional<std::vector<DependencyEntry>>* list,
                  std::string* error);

// Below this much input a build or bundle shows no progress line.
constexpr uint64_t kProgressThreshold = 16 * 1024 * 1024;

// The progress callback of a long build or bundle: a line on err, written
// over as it goes ("LABEL: 12 of 300 MiB"); none when not shown.
std::function<void(uint64_t, uint64_t)> progressLine(const std::string& label,
                                                     std::ostream& err,
                                                     bool shown);

#endif  // INSTALLER_TOOLS_QPK_BUILD_H_
