// Forged and re-assembled package files run through the whole program
// (command line, installed set, stream or directory install, change set
// commit) in a scratch root: what reaches flash, and what must not.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "frontend/run_modes.h"
#include "tests/fake_platform.h"
#include "tests/package_fixtures.h"
#include "tests/sandbox.h"
#include "tools/package_builder.h"
#include "tools/signer.h"

namespace {

// The closing word of a run whose change set a failed package cancelled.
const std::string kCancelled =
    "ERROR: installation cancelled, nothing was changed\n";

constexpr Version kV1 = makeVersion(1, 0, 'f', 0);
constexpr Version kV2 = makeVersion(2, 0, 'f', 0);

// Type, permission bits and content (or link text) of every object under
// the root, by router path.
using Snapshot = std::map<std::string, std::string>;

void snapshotInto(const std::string& host, const std::string& router,
                  Snapshot* snapshot) {
  struct stat status;
  if (lstat(host.c_str(), &status) != 0) return;
  std::string state = std::to_string(status.st_mode & 07777) + " ";
  if (S_ISDIR(status.st_mode)) {
    (*snapshot)[router] = "d " + state;
    for (const std::string& name : directoryEntries(host)) {
      snapshotInto(host + "/" + name, router + "/" + name, snapshot);
    }
  } else if (S_ISLNK(status.st_mode)) {
    char target[4096];
    ssize_t size = readlink(host.c_str(), target, sizeof target);
    (*snapshot)[router] = "l " + std::string(target, size > 0 ? size : 0);
  } else {
    std::ifstream in(host, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    (*snapshot)[router] = "f " + state + content.str();
  }
}

// A signed package with the given files.
PackageRecipe package(const std::string& name, Version version,
                    const std::vector<FileEntry>& files) {
  PackageRecipe recipe;
  recipe.name = name;
  recipe.version = version;
  recipe.buildTime = 1700000000;
  recipe.filesPayload = compressFiles(files);
  return recipe;
}

BundleRecipe bundle(const std::string& name, Version version,
                  const std::vector<PackageRecipe>& members) {
  BundleRecipe recipe;
  recipe.name = name;
  recipe.version = version;
  recipe.buildTime = 1700000000;
  recipe.members = members;
  return recipe;
}

// The Signature payload the builder makes for recipe, and the digest of the
// bytes it covers.
std::string signatureOf(const PackageRecipe& recipe) {
  const std::string body = buildPackageBody(recipe);
  return body.substr(body.size() - kSignatureSize);
}
std::string digestOf(const PackageRecipe& recipe) {
  const std::string body = buildPackageBody(recipe);
  return sha1Of(body.substr(0, body.size() - kSignatureSize));
}

class BundleForgeryTest : public ::testing::Test {
 protected:
  BundleForgeryTest()
      : sandbox_({"/flash", "/flash/boot", "/flash/var/pdb", "/flash/rw/pckg",
                  "/ram", "/ram/pdb", "/rw"}) {}

  // Runs the program as main does, with these arguments after its name and
  // input on standard input; returns the exit status.
  int run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<const char*> argv{"installer"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::istringstream in(input);
    console_.str("");
    return runInstaller(static_cast<int>(argv.size()), argv.data(), in,
                        console_, platform_, sandbox_.layout());
  }
  int stream(const std::string& bytes) { return run({"-"}, bytes); }
  // A directory install of one package file.
  int fromDirectory(const std::string& bytes) {
    sandbox_.writeFile("/flash/rw/pckg/offered.qpk", bytes);
    return run({});
  }

  Snapshot snapshot() const {
    Snapshot all;
    snapshotInto(sandbox_.root(), "", &all);
    return all;
  }

  // The router paths that differ between two snapshots.
  static std::vector<std::string> changed(const Snapshot& before,
                                          const Snapshot& after) {
    std::vector<std::string> paths;
    for (const auto& entry : before) {
      auto found = after.find(entry.first);
      if (found == after.end() || found->second != entry.second) {
        paths.push_back(entry.first);
      }
    }
    for (const auto& entry : after) {
      if (before.count(entry.first) == 0) paths.push_back(entry.first);
    }
    return paths;
  }

  // The messages of the run, without the status line's terminal sequences.
  std::string errors() const {
    std::string found;
    std::istringstream lines(console_.str());
    std::string line;
    while (std::getline(lines, line)) {
      size_t at = line.find("ERROR: ");
      if (at != std::string::npos) found += line.substr(at) + "\n";
    }
    return found;
  }

  // Installs the genuine suite-1.0 (members m1, m2) and the package "victim"
  // that later tests try to harm.
  void installBaseline() {
    // With image data, so that the bundle keeps its image: members are
    // known at the next start only from there.
    BundleRecipe suite = bundle("suite", kV1,
                              {package("m1", kV1, {{"bin/m1", "m1 one"}}),
                               package("m2", kV1, {{"bin/m2", "m2 one"}})});
    suite.imageData = std::string("suite image");
    ASSERT_EQ(0, stream(buildBundle(suite)));
    ASSERT_EQ(0, stream(buildPackage(
                     package("victim", kV1, {{"bin/victim", "victim"}}))));
    ASSERT_EQ("m2 one", sandbox_.readFile("/flash/bin/m2"));
  }

  Sandbox sandbox_;
  FakePlatform platform_;
  std::ostringstream console_;
};

// A bundle whose members are all genuine but one: whatever the genuine ones
// staged, the uninstall of the versions they replace included, stays off
// flash, in stream and in directory mode, whichever member is forged.
TEST_F(BundleForgeryTest, OneForgedMemberKeepsTheWholeBundleOffFlash) {
  installBaseline();
  const PackageRecipe m1 = package("m1", kV2, {{"bin/m1", "m1 two"}});
  const PackageRecipe genuineM2 = package("m2", kV2, {{"bin/m2", "m2 two"}});
  const PackageRecipe evil =
      package("m2", kV2, {{"bin/m2", "evil"}, {"bin/backdoor", "evil"}});
  PrivateKey otherKey;
  ASSERT_TRUE(generateKey(&otherKey));

  struct Forgery {
    const char* label;
    PackageRecipe recipe;
  };
  std::vector<Forgery> forgeries;
  auto add = [&](const char* label, PackageRecipe recipe) {
    forgeries.push_back({label, recipe});
  };
  PackageRecipe recipe = evil;
  recipe.key = &otherKey;
  add("signed with another key", recipe);
  recipe = evil;
  recipe.signaturePayload = std::string(kSignatureSize, '\0');
  add("all-zero signature", recipe);
  recipe = evil;
  recipe.signaturePayload =
      digestOf(evil) +
      std::string(kSignatureRSize + kSignatureScalarSize, '\0');
  add("own digest, r and v zero", recipe);
  recipe = evil;
  recipe.signaturePayload =
      digestOf(evil) + signatureOf(genuineM2).substr(kSignatureROffset);
  add("own digest, r and v of the genuine member", recipe);
  recipe = evil;
  recipe.signaturePayload = signatureOf(genuineM2);
  add("the genuine member's signature", recipe);
  recipe = evil;
  recipe.signaturePart = false;
  add("no signature", recipe);

  for (const Forgery& forgery : forgeries) {
    for (bool forgedFirst : {false, true}) {
      BundleRecipe forged = bundle("suite", kV2, {m1, forgery.recipe});
      if (forgedFirst) std::swap(forged.members[0], forged.members[1]);
      const std::string bytes = buildBundle(forged);

      SCOPED_TRACE(std::string(forgery.label) +
                   (forgedFirst ? ", forged first" : ", forged last"));
      Snapshot before = snapshot();
      EXPECT_EQ(1, stream(bytes));
      EXPECT_EQ("ERROR: installation of suite-2.0 failed: broken package\n" +
                    kCancelled,
                errors());
      EXPECT_EQ(std::vector<std::string>{"/flash/postlog"},
                changed(before, snapshot()));

      before = snapshot();
      EXPECT_EQ(0, fromDirectory(bytes));
      EXPECT_EQ("ERROR: installation of suite-2.0 failed: broken package\n" +
                    kCancelled,
                errors());
      std::vector<std::string> expected{"/flash/postlog",
                                        "/flash/rw/pckg/offered.qpk"};
      EXPECT_EQ(expected, changed(before, snapshot()));
      unlink(sandbox_.path("/flash/rw/pckg/offered.qpk").c_str());
    }
  }
  EXPECT_EQ("m2 one", sandbox_.readFile("/flash/bin/m2"));
  EXPECT_FALSE(sandbox_.exists("/flash/bin/backdoor"));

  // The same bundle with the genuine member goes in.
  EXPECT_EQ(0, stream(buildBundle(bundle("suite", kV2, {m1, genuineM2}))));
  EXPECT_EQ("m1 two", sandbox_.readFile("/flash/bin/m1"));
  EXPECT_EQ("m2 two", sandbox_.readFile("/flash/bin/m2"));
}

// Each member is a signed package in its own right, and a bundle without a
// bundle signature (as tools that sign only the members make them) has its
// own parts covered by nothing, so a member lifted byte for byte out of one
// bundle into a made-up unsigned one verifies and goes in. What it brings
// is exactly what its signer put in it; the made-up header decides only
// what bundle it is filed under (and, through a bundle list, whether it
// comes in disabled), and being unsigned it can neither take the place of a
// plain package nor drop members of an installed bundle. Changing a single
// byte of the lifted member fails the bundle.
TEST_F(BundleForgeryTest, MemberLiftedIntoAnotherBundleGoesInAsSigned) {
  installBaseline();
  const PackageRecipe lifted = package("tool", kV2, {{"bin/tool", "signed"}});
  BundleRecipe original = bundle(
      "vendor", kV2, {package("extra", kV2, {{"bin/extra", "x"}}), lifted});
  const std::string originalBytes = buildBundle(original);
  const std::string member = originalBytes.substr(
      originalBytes.size() - buildPackageBody(lifted).size());
  ASSERT_EQ(buildPackageBody(lifted), member);

  HeaderRecipe madeUp;
  madeUp.name = "madeup";
  madeUp.version = makeVersion(7, 0, 'f', 0);
  const std::string own =
      partBytes(PartType::BundleHeader, headerPayload(madeUp));
  auto assemble = [&own](const std::string& members) {
    return fileHeaderBytes(kMagicA,
                           static_cast<uint32_t>(own.size() + members.size())) +
           own + members;
  };

  Snapshot before = snapshot();
  EXPECT_EQ(1, stream(assemble(flipByte(member, member.size() - 80))));
  EXPECT_EQ(std::vector<std::string>{"/flash/postlog"},
            changed(before, snapshot()));

  EXPECT_EQ(0, stream(assemble(member)));
  EXPECT_EQ("signed", sandbox_.readFile("/flash/bin/tool"));
  EXPECT_FALSE(sandbox_.exists("/flash/bin/extra"));
  EXPECT_EQ("madeup\n", sandbox_.readFile("/flash/var/pdb/tool/bundle"));
  std::istringstream version(sandbox_.readFile("/flash/var/pdb/tool/version"));
  Version installed = 0;
  version >> installed;
  EXPECT_EQ(kV2, installed);
}

// A single-package file ends with its Signature part. Parts after it are
// covered by no signature, yet a directory install keeps the whole file as
// the package's image when it sees image data, and the next start reads
// the package's lists from that image: an appended Conflicts part would
// then disable an innocent package, an appended Depends part uninstall the
// package itself. Such a file is refused as broken, and nothing of it
// reaches flash.
TEST_F(BundleForgeryTest, PartsAfterASinglePackagesSignatureAreRefused) {
  installBaseline();
  const PackageRecipe tool = package("tool", kV2, {{"bin/tool", "signed"}});
  const std::string conflicts =
      partBytes(PartType::Conflicts, entryListPayload({{"victim", 0, 0, 0}}));
  struct Case {
    const char* label;
    std::string appended;
  };
  const Case cases[] = {
      {"image data and a conflict",
       partBytes(PartType::ImageData, "image") + conflicts},
      {"a conflict", conflicts},
      {"a note", partBytes(PartType::Note, "unsigned note")},
      {"a part of an unknown type", partBytes(77, "unknown")},
      {"a second package",
       buildPackageBody(package("extra", kV2, {{"bin/extra", "x"}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = buildPackage(tool) + c.appended;
    setLe32At(&bytes, kFileBodyLengthOffset,
              static_cast<uint32_t>(bytes.size() - kFileHeaderSize));

    Snapshot before = snapshot();
    EXPECT_EQ(1, stream(bytes));
    EXPECT_EQ("ERROR: installation of tool-2.0 failed: broken package\n" +
                  kCancelled,
              errors());
    EXPECT_EQ(std::vector<std::string>{"/flash/postlog"},
              changed(before, snapshot()));

    before = snapshot();
    EXPECT_EQ(0, fromDirectory(bytes));
    EXPECT_EQ("ERROR: installation of tool-2.0 failed: broken package\n" +
                  kCancelled,
              errors());
    std::vector<std::string> expected{"/flash/postlog",
                                      "/flash/rw/pckg/offered.qpk"};
    EXPECT_EQ(expected, changed(before, snapshot()));
    unlink(sandbox_.path("/flash/rw/pckg/offered.qpk").c_str());
  }
  // The next start finds the victim enabled and nothing of the tool.
  EXPECT_EQ(0, run({}));
  EXPECT_FALSE(sandbox_.exists("/flash/var/pdb/victim/disabled"));
  EXPECT_EQ("victim", sandbox_.readFile("/flash/bin/victim"));
  EXPECT_FALSE(sandbox_.exists("/flash/var/pdb/tool"));

  // The package as signed goes in.
  EXPECT_EQ(0, stream(buildPackage(tool)));
  EXPECT_EQ("signed", sandbox_.readFile("/flash/bin/tool"));
}

}  // namespace
