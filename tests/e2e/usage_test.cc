#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

constexpr char kUsageLine[] = "usage: installer [-q] [-r <root>] [-]\n";

// Every argument the installer does not know, and a value option with no
// value, ends the run with the usage line and status 0 before anything is
// read from disk. These runs need no root of their own.
TEST(UsageTest, UnknownArgumentsPrintTheUsageLineAndExitZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"-r"},
      {"-q", "-r"},
      {"--nonsense", "-q"},
      {"-q", "--nonsense"},
      {"--COMMIT"},
      {"--show", "-x"},
      {"-down", "--safe", "extra"},
      {""},
  };
  for (const auto& args : cases) {
    std::string label;
    for (const std::string& arg : args) label += "[" + arg + "] ";
    SCOPED_TRACE(label);
    e2e::RunResult result = e2e::runInstallerHere(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kUsageLine);
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
