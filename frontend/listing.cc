#include "frontend/listing.h"

#include <ctime>
#include <iomanip>
#include <ostream>
#include <string>

#include "frontend/installer.h"
#include "model/package.h"
#include "model/text.h"
#include "model/version.h"

namespace {

constexpr int kNameWidth = 16;
constexpr int kVersionWidth = 13;
constexpr int kBuiltWidth = 20;
constexpr int kNoteWidth = 40;
constexpr size_t kSeparatorLength = 94;

// Each item gets its own field width; the stream resets the width after
// every item, so width 0 adds no blanks.
void field(std::ostream& out, const std::string& text, int width) {
  out << std::setw(width) << text;
}

}  // namespace

void showPackages(Installer& installer) {
  std::ostream& out = installer.out();
  field(out, "Name", kNameWidth);
  field(out, "    ", 0);
  field(out, "Version", kVersionWidth);
  field(out, " ", 0);
  field(out, "Built", kBuiltWidth);
  field(out, "Note", kNoteWidth);
  out << '\n' << std::string(kSeparatorLength, '-') << '\n';

  // Names and notes come from package files and from flash; their control
  // bytes are shown escaped, never sent to the terminal.
  for (const auto& package : installer.installed) {
    field(out, printable(package->name), kNameWidth);
    field(out, " ", 0);
    field(out, package->disabled ? "X" : " ", 1);
    field(out, package->bundle.name.empty() ? "  " : "B ", 2);
    field(out, formatVersion(package->version), kVersionWidth);
    field(out, " ", 0);
    field(out, formatBuildTime(package->buildTime), kBuiltWidth);
    field(out, " ", 0);
    field(out, printable(package->note), kNoteWidth);
    out << '\n';
  }
  out.flush();
}
