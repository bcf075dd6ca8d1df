#ifndef INSTALLER_MODEL_TEXT_H_
#define INSTALLER_MODEL_TEXT_H_

#include <cstdint>
#include <string>

// How texts that come from package files and from flash are shown, by the
// installer and by the packaging tool alike.

// text with every control byte (below 0x20, and 0x7F) and every backslash
// written as "\x" and two hex digits ("\x1b", "\x5c"): such a text never
// drives a terminal or breaks a line of a log, and reads back unambiguous.
std::string printable(const std::string& text);

// A build time (seconds since the Unix epoch) as UTC calendar time,
// "%b/%d/%Y %H:%M:%S" ("Nov/14/2023 22:13:20"); empty when it cannot be
// converted.
std::string formatBuildTime(uint32_t buildTime);

#endif  // INSTALLER_MODEL_TEXT_H_
