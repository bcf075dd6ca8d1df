/*
 * Checks parseCommandLine and chooseMode against a table of argument lists, where each row gives
 * the arguments after the program name and the action, run mode, quiet flag, applyNow, install
 * flags and root the parse must yield; a last test pins the usage line.
 */
#include "frontend/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One table row; the mode is compared only for rows whose action is Run, because Usage, Commit and
// Cancel lead to no mode choice.
struct Case {
  std::vector<const char*> args;
  Action action;
  RunMode mode;
  bool quiet;
  bool applyNow;
  InstallFlags flags;
  const char* root;
};

// Puts a program name in front because parseCommandLine reads only what follows it; args is taken
// by value, so the row's own vector stays unchanged.
CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "installer");
  return parseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, OptionTable) {
  const RunMode D = RunMode::Directory;
  // Rows to note: after "--cleanup" a stray word no longer gives Usage; "-r" takes the next word
  // as root even when it is "--commit"; "--commit" after "-" is not acted on; a failing second
  // "-r" still leaves the first root "/a".
  const Case cases[] = {
      {{}, Action::Run, D, false, true, 0, ""},
      {{"-q"}, Action::Run, D, true, true, 0, ""},
      {{"bogus"}, Action::Usage, D, false, true, 0, ""},
      {{"-r"}, Action::Usage, D, false, true, 0, ""},
      {{"--nonsense", "-q"}, Action::Usage, D, false, true, 0, ""},
      {{"-Q"}, Action::Usage, D, false, true, 0, ""},
      {{"--show2"}, Action::Usage, D, false, true, 0, ""},
      {{"-r", "/a", "-r", "/b"}, Action::Run, D, false, true, 0, "/b"},
      {{"-r", "/a", "-r"}, Action::Usage, D, false, true, 0, "/a"},
      {{"-down", "--safe"}, Action::Run, D, false, false, 2, ""},
      {{"-b", "--force", "--noupgrade", "-i"}, Action::Run, D, false, true, 0,
       ""},
      {{"--show", "--cleanup"}, Action::Run, RunMode::Show, false, true, 0,
       ""},
      {{"--cleanup", "--show"}, Action::Run, RunMode::Cleanup, false, true, 0,
       ""},
      {{"--cleanup", "bogus"}, Action::Run, RunMode::Cleanup, false, true, 0,
       ""},
      {{"-", "-q"}, Action::Run, RunMode::Stream, false, true, 0, ""},
      {{"--safe", "-"}, Action::Run, RunMode::Stream, false, false, 0, ""},
      {{"-q", "-", "--cleanup"}, Action::Run, RunMode::Stream, true, true, 0,
       ""},
      {{"--show", "-"}, Action::Run, RunMode::Show, false, true, 0, ""},
      {{"-r", "/x", "--commit", "bogus"}, Action::Commit, D, false, true, 0,
       "/x"},
      {{"--cancel", "-q"}, Action::Cancel, D, false, true, 0, ""},
      {{"-", "--commit"}, Action::Run, RunMode::Stream, false, true, 0, ""},
      {{"-r", "--commit"}, Action::Run, D, false, true, 0, "--commit"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const char* arg : c.args) label += std::string(arg) + " ";
    // The label joins the row's arguments, so a failed expectation names the row it came from.
    SCOPED_TRACE(label);
    CommandLine line = parse(c.args);
    EXPECT_EQ(line.action, c.action);
    if (c.action == Action::Run) {
      EXPECT_EQ(chooseMode(line.options), c.mode);
    }
    EXPECT_EQ(line.options.quiet, c.quiet);
    EXPECT_EQ(line.options.applyNow, c.applyNow);
    EXPECT_EQ(line.options.installFlags, c.flags);
    EXPECT_EQ(line.options.root, c.root);
  }
}

TEST(CommandLineTest, UsageLine) {
  EXPECT_STREQ(kUsage, "usage: installer [-q] [-r <root>] [-]");
}

}  // namespace
