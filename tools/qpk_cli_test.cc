#include "tools/qpk_cli.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/qpk_test_fixture.h"

namespace {

TEST_F(QpkTest, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"keygen"},
      {"pubkey", "a", "b"},
      {"verify"},
      {"verify", "--pub", "abc", path("/out/x")},
      {"inspect", "--bogus", path("/out/x")},
      {"bundle", "--name", "b", "--version", "1.0", "-o", path("/out/x")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_NE(kQpkOk, qpk(args));
    EXPECT_FALSE(err_.empty());
  }
  EXPECT_EQ(kQpkOk, qpk({"--help"}));
  EXPECT_NE(std::string::npos, out_.find("NAME=LOW..HIGH"));
}

}  // namespace
