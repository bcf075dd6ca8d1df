#ifndef INSTALLER_TOOLS_QPK_FILES_H_
#define INSTALLER_TOOLS_QPK_FILES_H_

#include <sys/types.h>

#include <string>

// Reading qpk's input files and writing its output files, shared by the
// commands. Errors come back as text ready to follow "qpk: ", naming the
// path.

// The whole file at path into *content; false with the reason in *error.
bool readWholeFile(const std::string& path, std::string* content,
                   std::string* error);

// Writes content to a temporary file in path's directory and moves it into
// place only when every byte is on disk, so that a failure never leaves a
// half-written file at path, nor the temporary file. With replace false an
// existing path is an error ("PATH already exists"), checked atomically by
// linking rather than renaming. mode is applied through the process umask.
bool writeFileSafely(const std::string& path, const std::string& content,
                     mode_t mode, bool replace, std::string* error);

#endif  // INSTALLER_TOOLS_QPK_FILES_H_
