#ifndef INSTALLER_MODEL_CONSOLE_H_
#define INSTALLER_MODEL_CONSOLE_H_

#include <cstdint>
#include <string>

// Where the installer's words go: errors, warnings and plain messages, one
// line each, and the one status line that shows what is being done now,
// with a bar of its progress. The front end implements it (the console
// output with its message log, which becomes the post-install log); code
// below the front end reports through it and knows nothing more of the
// process state.
class Console {
 public:
  virtual ~Console() = default;

  // printf-style; the formatted text is cut at 255 characters. error and
  // info wipe the status line first; warning keeps it and draws it again
  // below.
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Replaces the status line; an empty text clears it. Writes nothing when
  // the text is already shown.
  virtual void status(const std::string& text) = 0;

  // Shows label and a bar of position out of total on the status line.
  virtual void progress(const std::string& label, uint64_t position,
                        uint64_t total) = 0;

 protected:
  enum class Severity { Error, Warning, Info };

  // One message, formatted and cut, without its prefix.
  virtual void report(Severity severity, const std::string& text) = 0;
};

#endif  // INSTALLER_MODEL_CONSOLE_H_
