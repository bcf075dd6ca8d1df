/*
 * Checks runQpk's handling of command lines apart from what the commands do: which lines are usage
 * errors, that each command's help is reached by --help or -h anywhere on its line, and what
 * --version prints.
 */
#include "tools/qpk_cli.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkgfile/signature.h"
#include "tools/key_files.h"
#include "tools/qpk_test_fixture.h"

namespace {

TEST_F(QpkTest, UsageErrors) {
  // Each line must fail with a message on err. The empty line and the unknown word fail in runQpk
  // itself; the rest fail in the command they name, through a missing or extra argument, a --pub
  // far short of 64 hex digits, an unknown option, or a bundle without members.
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
  EXPECT_NE(std::string::npos, out_.find("qpk COMMAND --help")) << out_;
  EXPECT_NE(std::string::npos, out_.find("exit status:")) << out_;
}

// Every command answers --help with its own options and the exit
// statuses, before looking at anything else on its line.
TEST_F(QpkTest, EveryCommandHasItsHelp) {
  // mentions is a text found only in that command's help. NAME=LOW..HIGH comes from kEntryText, so
  // it also shows that build's row has entries set.
  const struct {
    const char* command;
    const char* mentions;
  } cases[] = {
      {"keygen", "secret"},       {"pubkey", "-o PUBFILE"},
      {"build", "--follow-links"}, {"build", "NAME=LOW..HIGH"},
      {"build", "--recipe"},       {"bundle", "--unsigned"},
      {"inspect", "--json"},       {"verify", "--pub HEX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    for (const char* help : {"--help", "-h"}) {
      // --bogus comes before the help flag to show that help is answered before any option is
      // parsed. The output must begin with the usage line, and err stays empty.
      EXPECT_EQ(kQpkOk, qpk({c.command, "--bogus", help}));
      EXPECT_EQ(0u, out_.find(std::string("usage: qpk ") + c.command)) << out_;
      EXPECT_NE(std::string::npos, out_.find(c.mentions)) << out_;
      EXPECT_NE(std::string::npos, out_.find("exit status:")) << out_;
      EXPECT_EQ("", err_);
    }
  }
  // After "--" it is an argument like any other.
  EXPECT_NE(kQpkOk, qpk({"verify", "--", "--help"}));
}

TEST_F(QpkTest, VersionNamesTheTrustedKey) {
  ASSERT_EQ(kQpkOk, qpk({"--version"}));
  // The output must begin with the version line itself, not just contain it somewhere.
  EXPECT_EQ(0u, out_.find(std::string("qpk ") + kQpkVersion + "\n"));
  const std::string hex = toHex(trustedPublicKey(), kPublicKeySize);
  EXPECT_NE(std::string::npos,
            out_.find("trusted key: " + keyFingerprint(trustedPublicKey()) +
                      " (" + hex + ")"))
      << out_;
}

}  // namespace
