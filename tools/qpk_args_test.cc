/*
 * Tests the argument helpers: readArgs drives ArgCursor the way commands do, and table cases check
 * value forms, whole-name matching, missing values and the limits of parseNumber.
 */
#include "tools/qpk_args.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What a command with one option taking a value (--name) and one flag
// (--magic-b) makes of its command line, read the way qpk's commands read
// theirs: "name=VALUE", "flag", "arg:ARG", "unknown:OPTION" and
// "missing:OPTION" in the order they come, separated by spaces.
std::string readArgs(const std::vector<std::string>& args) {
  std::string reading;
  auto add = [&reading](const std::string& item) {
    reading += (reading.empty() ? "" : " ") + item;
  };
  // Starting at 1 keeps args[0], the command word, out of the reading, which is why a leading
  // "--name" in the last case is skipped.
  ArgCursor cursor(args, 1);
  while (!cursor.done()) {
    std::string value;
    if (!looksLikeOption(cursor.current())) {
      add("arg:" + cursor.current());
      cursor.next();
    } else if (cursor.option("--name", &value)) {
      // option() returns true even when the value was missing, so the missing name is checked
      // before a value is used, and reading stops.
      if (!cursor.missing().empty()) break;
      add("name=" + value);
    } else if (cursor.flag("--magic-b")) {
      add("flag");
    } else {
      add("unknown:" + cursor.current());
      // The cursor does not move past an unknown option, so the loop must stop here or it would
      // keep meeting the same argument.
      break;
    }
  }
  if (!cursor.missing().empty()) add("missing:" + cursor.missing());
  return reading;
}

TEST(QpkArgs, OptionsTakeTheirValueEitherWayAndMatchWholeNames) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"separate value", {"cmd", "--name", "tool", "dir"}, "name=tool arg:dir"},
      {"joined value", {"cmd", "--name=tool", "dir"}, "name=tool arg:dir"},
      {"joined empty value", {"cmd", "--name="}, "name="},
      {"value holding =", {"cmd", "--name=a=b"}, "name=a=b"},
      {"value looking like an option",
       {"cmd", "--name", "--magic-b", "dir"},
       "name=--magic-b arg:dir"},
      {"value missing at the end",
       {"cmd", "dir", "--name"},
       "arg:dir missing:--name"},
      {"longer option with the same start",
       {"cmd", "--names", "x"},
       "unknown:--names"},
      {"flag given a value", {"cmd", "--magic-b=1"}, "unknown:--magic-b=1"},
      {"flag", {"cmd", "--magic-b", "dir"}, "flag arg:dir"},
      {"dash alone is an argument", {"cmd", "-"}, "arg:-"},
      {"the command word is skipped", {"--name", "dir"}, "arg:dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The trace names the case that fails, since all cases share the same EXPECT lines.
    EXPECT_EQ(c.expected, readArgs(c.args));
  }
}

TEST(QpkArgs, ParseNumberTakesDecimalOrHexUpToTheLimit) {
  const struct {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t expected;
  } cases[] = {
      {"0", 255, true, 0},
      {"255", 255, true, 255},
      {"256", 255, false, 0},
      {"010", 255, true, 10},  // not octal
      {"0x10", 255, true, 16},
      {"0XfF", 255, true, 255},
      {"0x100", 255, false, 0},
      {"4294967295", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      {"4294967296", 0xFFFFFFFFu, false, 0},
      {"0xffffffff", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"", 255, false, 0},
      {"0x", 255, false, 0},
      {"0x-1", 255, false, 0},
      {"-1", 255, false, 0},
      {"+1", 255, false, 0},
      {" 1", 255, false, 0},
      {"1 ", 255, false, 0},
      {"12a", 255, false, 0},
  };
  // "0x" is too short to count as hex, so it is read as decimal: strtoull takes "0" and stops at
  // "x", and the end check fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A value that a failed parse must leave as it was; the second check compares against it.
    uint64_t value = 12345;
    EXPECT_EQ(c.ok, parseNumber(c.text, c.max, &value));
    EXPECT_EQ(c.ok ? c.expected : 12345u, value);
  }
}

}  // namespace
