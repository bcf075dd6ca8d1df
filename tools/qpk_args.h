#ifndef INSTALLER_TOOLS_QPK_ARGS_H_
#define INSTALLER_TOOLS_QPK_ARGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reading qpk's command line: options and the numbers given to them, as
// every command that takes options reads them.

// Walks the arguments of one command. Options that take a value are given
// as "--opt VALUE" or "--opt=VALUE". args is borrowed and must outlive the
// cursor.
class ArgCursor {
 public:
  ArgCursor(const std::vector<std::string>& args, size_t start)
      : args_(args), index_(start) {}

  bool done() const { return index_ >= args_.size(); }
  const std::string& current() const { return args_[index_]; }
  void next() { ++index_; }

  // True when the current argument is the option name; then *value holds
  // its value and the cursor has moved past both. Without a value,
  // missing() turns true.
  bool option(const char* name, std::string* value);

  bool flag(const char* name) {
    if (current() != name) return false;
    next();
    return true;
  }

  // The option that came without its value, or empty.
  const std::string& missing() const { return missing_; }

 private:
  const std::vector<std::string>& args_;
  size_t index_;
  std::string missing_;
};

// True for an argument that begins with "-" and has more after it; "-"
// alone is an ordinary argument.
bool looksLikeOption(const std::string& arg);

// A decimal number, or hex after "0x", no greater than max; no sign, no
// white space. A leading zero does not mean octal: "010" is ten. False,
// with *value untouched, on anything else.
bool parseNumber(const std::string& text, uint64_t max, uint64_t* value);

#endif  // INSTALLER_TOOLS_QPK_ARGS_H_
