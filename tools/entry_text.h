#ifndef INSTALLER_TOOLS_ENTRY_TEXT_H_
#define INSTALLER_TOOLS_ENTRY_TEXT_H_

#include <cstdint>
#include <string>

#include "model/package.h"
#include "model/version.h"

// The text forms of versions and list entries: what qpk reads on its
// command line (--version, --depends and the other lists) and what inspect
// prints, so that its output can be pasted back.

// Version text: "M.N" and "M.N.B" for final releases (3.20, 3.20.1),
// "M.N" + "alpha" | "beta" | "rc" + optional build (3.20rc2, 3.20alpha),
// or "0x" and up to 8 hex digits for any raw value (the kind-less forms
// such as 3.205 print like a final release with a three-digit minor, so
// they can only be given raw). Every number is decimal, 0..255. False on
// anything else.
bool parseVersionText(const std::string& text, Version* version);

// The rule of parseVersionText in words, for messages.
constexpr char kVersionRule[] =
    "a version is MAJOR.MINOR or MAJOR.MINOR.BUILD (a final release), or "
    "MAJOR.MINOR followed by alpha, beta or rc and an optional BUILD (3.20, "
    "3.20.1, 3.20alpha, 3.20beta1, 3.20rc2), every number 0 to 255; or a raw "
    "value 0x and up to 8 hex digits";

// A list entry: NAME, NAME>=VERSION, NAME<=VERSION, NAME=VERSION (exactly
// that version) or NAME=VERSION..VERSION (both bounds inclusive), then
// optionally ":" and a signed decimal third value (a provision's
// precedence). The name is 1 to 16 bytes and holds none of "<>=:", "/",
// white space or control characters. A bound of 0 is refused, since 0
// means "no bound" in package files. False with the reason in *error.
bool parseEntryText(const std::string& text, DependencyEntry* entry,
                    std::string* error);

// The text form parseEntryText reads, for inspect's output. A version whose
// words would not read back as the same value is written raw.
std::string formatEntryText(const DependencyEntry& entry);

// "0x" and exactly 8 lowercase hex digits: the raw version form, and how
// inspect shows the other 32-bit words of a file.
std::string hex32(uint32_t value);

#endif  // INSTALLER_TOOLS_ENTRY_TEXT_H_
