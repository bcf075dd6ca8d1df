// Reads NUL-separated arguments as the installer's command line. Beside
// never crashing, the result must make sense of the words it was given:
// the action and the mode are among the known ones, every option set can
// be traced to the word that sets it, and once the reading stops (commit,
// cancel, usage, "--cleanup", "-") nothing appended changes the result.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/command_line.h"

namespace {

bool sameLine(const CommandLine& a, const CommandLine& b) {
  return a.action == b.action && a.options.cleanup == b.options.cleanup &&
         a.options.stream == b.options.stream &&
         a.options.quiet == b.options.quiet &&
         a.options.show == b.options.show &&
         a.options.installFlags == b.options.installFlags &&
         a.options.applyNow == b.options.applyNow &&
         a.options.root == b.options.root;
}

CommandLine parse(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  argv.push_back("installer");
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  return parseCommandLine(static_cast<int>(words.size() + 1), argv.data());
}

bool contains(const std::vector<std::string>& words, const char* word) {
  for (const std::string& w : words) {
    if (w == word) return true;
  }
  return false;
}

bool isKnownWord(const std::string& word) {
  for (const char* known :
       {"--cleanup", "--safe", "-r", "-", "-q", "-down", "-b", "--force",
        "--noupgrade", "-i", "--commit", "--cancel", "--show"}) {
    if (word == known) return true;
  }
  return false;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "cmdline_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) words.push_back(current);

  const CommandLine line = parse(words);
  const Options& options = line.options;
  switch (line.action) {
    case Action::Run:
    case Action::Usage:
    case Action::Commit:
    case Action::Cancel:
      break;
    default:
      fail("unknown action");
  }
  const RunMode mode = chooseMode(options);
  const RunMode expected = options.show      ? RunMode::Show
                           : options.cleanup ? RunMode::Cleanup
                           : options.stream  ? RunMode::Stream
                                             : RunMode::Directory;
  if (mode != expected) fail("mode against the precedence");

  // Every outcome has a word behind it.
  if (line.action == Action::Commit && !contains(words, "--commit")) {
    fail("commit without --commit");
  }
  if (line.action == Action::Cancel && !contains(words, "--cancel")) {
    fail("cancel without --cancel");
  }
  if (line.action == Action::Usage) {
    bool cause = !words.empty() && words.back() == "-r";
    for (const std::string& word : words) cause = cause || !isKnownWord(word);
    if (!cause) fail("usage without an unknown word or a bare -r");
  }
  if ((options.installFlags & ~kAcceptDowngrade) != 0) fail("stray flag bit");
  if (options.installFlags != 0 && !contains(words, "-down")) {
    fail("downgrade without -down");
  }
  if (options.show && !contains(words, "--show")) fail("show without --show");
  if (options.cleanup && !contains(words, "--cleanup")) fail("stray cleanup");
  if (options.stream && !contains(words, "-")) fail("stray stream");
  if (options.quiet && !contains(words, "-q")) fail("stray quiet");
  if (!options.applyNow && !contains(words, "--safe")) fail("stray --safe");
  if (!options.root.empty()) {
    bool given = false;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      given = given || (words[i] == "-r" && words[i + 1] == options.root);
    }
    if (!given) fail("root that no -r gave");
  }

  // Once the reading has stopped, later words change nothing. A trailing
  // "-r" is the exception: a word after it becomes its value.
  const bool stopped =
      line.action != Action::Run || options.cleanup || options.stream;
  if (stopped && (words.empty() || words.back() != "-r")) {
    for (const char* extra : {"--show", "-q", "--commit", "x"}) {
      std::vector<std::string> longer = words;
      longer.push_back(extra);
      if (!sameLine(line, parse(longer))) fail("word after the stop counted");
    }
  }
  return 0;
}
