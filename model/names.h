#ifndef INSTALLER_MODEL_NAMES_H_
#define INSTALLER_MODEL_NAMES_H_

#include <string>

// Package names become directory names in the package database and under
// "/flash/x/"; entry names become paths under "/flash". Both end up in text
// files that are split at white space ("files", the MANIFEST). These tests
// keep a hostile package file from naming anything outside its own place
// or from breaking those files.

// Whether name holds a NUL byte, a C0 control (white space among them), a
// space or DEL.
bool hasUnsafeByte(const std::string& name);

// False for an empty name, a name beginning with "." (the loader passes
// over such directory entries, so the package could never be removed
// again), the name "image" (the database keeps a received package image
// under that name), and a name holding "/", a NUL byte, white space or
// another control character (below 0x20, and 0x7F). Bytes from 0x80 up
// are allowed: names are byte strings.
bool isSafePackageName(const std::string& name);

// False for a name holding a NUL byte, white space or another control
// character, a ".." path component, and a name that cannot be a regular
// file: empty, only slashes, or ending in "/", "/." or a lone ".". A
// leading "/" is allowed (the name is read relative to the installation
// root either way).
bool isSafeEntryName(const std::string& name);

// A safe entry name as a path relative to the installation root, with its
// empty and "." components dropped: "/bin//./tool" gives "bin/tool". Two
// names for one file thus give one destination.
std::string normalizedEntryName(const std::string& name);

#endif  // INSTALLER_MODEL_NAMES_H_
