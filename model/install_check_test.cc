/*
 * Tests the install checks through an Installer built over a captured stream, a fake device and a
 * layout rooted at a missing directory, then reads back what each check printed from the
 * installer's message log, where each line carries its ERROR: or WARNING: prefix. checkCandidate
 * is driven by a table of cases. Each case arranges the installed set, the device and the
 * candidate before one call, then compares the verdict bits, the messages and the unchanged size
 * of the installed list. selectCandidates is tested on a fixture that owns its records and passes
 * raw pointers. scanPackageDirectory is tested on real files written into a sandbox.
 */
#include "model/install_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/installer.h"
#include "pkgfile/package_reader.h"
#include "store/layout.h"
#include "tests/fake_platform.h"
#include "tests/package_fixtures.h"
#include "tests/sandbox.h"
#include "tools/package_builder.h"

namespace {

const Version v1_0 = makeVersion(1, 0, 'f', 0);
const Version v1_1 = makeVersion(1, 1, 'f', 0);
const Version v1_2 = makeVersion(1, 2, 'f', 0);
const Version v2_0 = makeVersion(2, 0, 'f', 0);
// 3.20rc1 and 3.20rc2 sit on either side of the release limit for 256 KiB erase blocks, so the
// erase-block cases below test that boundary.
const Version v3_20rc1 = makeVersion(3, 20, 'c', 1);
const Version v3_20rc2 = makeVersion(3, 20, 'c', 2);
const Version v3_20 = makeVersion(3, 20, 'f', 0);
const Version v3_22 = makeVersion(3, 22, 'f', 0);
// The exact erase size hasLargeEraseBlocks compares against; any other size, such as 0x20000
// below, counts as small blocks.
constexpr uint32_t kEraseBlock256k = 0x40000;
// Handed to CheckMode::ofRun, this accepts downgrades and conflicts and silences refusals, the
// same bits CheckMode::ofMember uses.
constexpr uint32_t kAllModeBits = 0xFFFFFFFF;

// The bundle owns its members; the tests below rely on a member's name making the bundle compete
// with, and provide for, plain packages of that name.
std::unique_ptr<PackageInfo> bundleOf(
    const std::string& name, Version version,
    std::vector<std::unique_ptr<PackageInfo>> members) {
  auto bundle = record<PackageInfo>(name, version);
  bundle->isBundle = true;
  for (auto& member : members) bundle->members.push_back(std::move(member));
  return bundle;
}

// An Installer over a captured console and a fake device, with nothing on
// disk: the checks only read the installed list and the device.
struct World {
  World() : layout(Layout::rootedAt("/nonexistent")) {}

  // The default build time of 100 matches the candidate's, so equal versions compare equal unless
  // a case passes another time. The returned reference lets a case disable the record, mark it a
  // bundle member, or add conflicts and provisions.
  Package& install(const std::string& name, Version version,
                   uint32_t buildTime = 100) {
    installer.installed.push_back(record<Package>(name, version, buildTime));
    return *installer.installed.back();
  }

  std::ostringstream out;
  FakePlatform platform;
  Layout layout;
  // Declared last because members are built in declaration order, so out, platform and layout
  // exist before the installer takes them.
  Installer installer{out, platform, layout};
};

// ---- checkCandidate -------------------------------------------------------

struct CheckCase {
  const char* label;
  // Sets up the installed set and the device, and adjusts the candidate,
  // which starts as a-1.0 built at 100 for no particular architecture.
  void (*arrange)(World& world, Package& candidate);
  // With an installed record of equal version, this decides between the repair warning (same kind
  // on both sides) and kVerdictSameVersion (one side a bundle member).
  bool inBundle;
  // Raw bits for CheckMode::ofRun: kAcceptDowngrade accepts downgrades, 0x8 silences refusals, and
  // 0x10 accepts conflicts.
  uint32_t mode;
  InstallVerdict verdict;
  // The expected log lines, in order and with prefixes; empty means the call must print nothing.
  std::vector<std::string> messages;
};

const CheckCase kCheckCases[] = {
    {"fresh install", [](World&, Package&) {}, false, 0, 0, {}},
    {"upgrade is always accepted",
     [](World& w, Package&) { w.install("a", makeVersion(0, 9, 'f', 0)); },
     false, 0, kVerdictUpgrade, {}},
    {"newer build time of the same version is an upgrade",
     [](World& w, Package&) { w.install("a", v1_0, 99); }, false, 0,
     kVerdictUpgrade, {}},
    {"downgrade not accepted",
     [](World& w, Package&) { w.install("a", v1_2); }, false, 0,
     kVerdictDowngrade,
     {"WARNING: omitting package a-1.0: newer package a-1.2 is already "
      "installed"}},
    {"downgrade accepted is silent",
     [](World& w, Package&) { w.install("a", v1_2); }, false, kAcceptDowngrade,
     kVerdictDowngrade, {}},
    {"same package again, both standalone, is a repair",
     [](World& w, Package&) { w.install("a", v1_0); }, false, 0, 0,
     {"WARNING: omitting package a-1.0: it is already installed"}},
    {"same package again, both bundle members, is a repair",
     [](World& w, Package&) { w.install("a", v1_0).bundle = entry("B"); },
     true, kAllModeBits, 0,
     {"WARNING: omitting package a-1.0: it is already installed"}},
    {"same version from a bundle over a standalone one",
     [](World& w, Package&) { w.install("a", v1_0); }, true, kAllModeBits,
     kVerdictSameVersion, {}},
    {"same version standalone over a bundle member",
     [](World& w, Package&) { w.install("a", v1_0).bundle = entry("B"); },
     false, 0, kVerdictSameVersion, {}},
    {"repair still collects later obstacles silently",
     [](World& w, Package& c) {
       // The repair warning sets reported, so the missing libz still adds kVerdictNotInstallable
       // but prints nothing. A repair has no verdict bit of its own.
       w.install("a", v1_0);
       c.depends.push_back(entry("libz"));
     },
     false, 0, kVerdictNotInstallable,
     {"WARNING: omitting package a-1.0: it is already installed"}},
    {"device minimum not met",
     [](World& w, Package& c) {
       // 3.20 is below the device minimum 3.22 and no option package is installed, so checkDevice
       // refuses with an error.
       c.name = "system";
       c.version = v3_20;
       w.platform.setFlashMinVersion(v3_22);
     },
     false, 0, kVerdictNotInstallable,
     {"ERROR: omitting package system-3.20: min Quandrel version is 3.22"}},
    {"device minimum not met, refusals silenced",
     [](World& w, Package& c) {
       c.name = "system";
       c.version = v3_20;
       w.platform.setFlashMinVersion(v3_22);
     },
     false, 0x8, kVerdictNotInstallable, {}},
    {"device minimum met exactly",
     [](World& w, Package& c) {
       // A version equal to the minimum passes, because checkDevice refuses only a version
       // strictly below it.
       c.name = "system";
       c.version = v3_22;
       w.platform.setFlashMinVersion(v3_22);
     },
     false, 0, 0, {}},
    {"option package lifts the device minimum",
     [](World& w, Package& c) {
       c.name = "system";
       c.version = v3_20;
       w.platform.setFlashMinVersion(v3_22);
       // An installed package named option lifts the minimum. With no erase size set, the second
       // device test passes as well.
       w.install("option", v1_0);
     },
     false, 0, 0, {}},
    {"flash device that does not answer sets no minimum",
     [](World&, Package& c) {
       // No minimum is set on the fake device, so flashMinVersion does not answer, the minimum
       // stays 0 and any version passes.
       c.name = "system";
       c.version = makeVersion(3, 21, 'f', 0);
     },
     false, 0, 0, {}},
    {"3.20rc1 on 256 KiB erase blocks",
     [](World& w, Package& c) {
       // 3.20rc1 is below the 3.20rc2 limit on 256 KiB blocks, so the second device test refuses.
       // Unlike the minimum refusal, this one prints a warning.
       c.name = "system";
       c.version = v3_20rc1;
       w.platform.setMtdEraseSize(kEraseBlock256k);
     },
     false, 0, kVerdictNotInstallable,
     {"WARNING: omitting package system-3.20rc1: it does not support "
      "current file system"}},
    {"3.20rc2 on 256 KiB erase blocks",
     [](World& w, Package& c) {
       // The limit itself is not below the limit, so the same flash accepts 3.20rc2.
       c.name = "system";
       c.version = v3_20rc2;
       w.platform.setMtdEraseSize(kEraseBlock256k);
     },
     false, 0, 0, {}},
    {"3.20rc1 on 128 KiB erase blocks",
     [](World& w, Package& c) {
       c.name = "system";
       c.version = v3_20rc1;
       w.platform.setMtdEraseSize(0x20000);
     },
     false, 0, 0, {}},
    {"3.20rc1 when the MTD device does not answer",
     [](World&, Package& c) {
       // No erase size is set, so mtdEraseSize does not answer, which counts as no large blocks.
       c.name = "system";
       c.version = v3_20rc1;
     },
     false, 0, 0, {}},
    {"quandrel prefix is a system package",
     [](World& w, Package& c) {
       // Any name whose first eight characters are quandrel is a system package, so both device
       // tests run on it.
       c.name = "quandrel-extra";
       c.version = v3_20rc1;
       w.platform.setMtdEraseSize(kEraseBlock256k);
     },
     false, 0, kVerdictNotInstallable,
     {"WARNING: omitting package quandrel-extra-3.20rc1: it does not "
      "support current file system"}},
    {"quandre is not a system package",
     [](World& w, Package& c) {
       // quandre is shorter than the prefix, so neither device limit is consulted, although both
       // would refuse this version.
       c.name = "quandre";
       c.version = v3_20rc1;
       w.platform.setMtdEraseSize(kEraseBlock256k);
       w.platform.setFlashMinVersion(v3_22);
     },
     false, 0, 0, {}},
    {"wrong architecture",
     [](World& w, Package& c) {
       // The installer's architecture is what the check compares against. A candidate with a
       // different non-empty architecture is refused.
       w.installer.architecture = "powerpc";
       c.architecture = "mipsbe";
     },
     false, 0, kVerdictNotInstallable,
     {"ERROR: can not install a-1.0: it is not made for powerpc, but for "
      "mipsbe"}},
    {"wrong architecture, refusals silenced",
     [](World& w, Package& c) {
       w.installer.architecture = "powerpc";
       c.architecture = "mipsbe";
     },
     false, 0x8, kVerdictNotInstallable, {}},
    {"matching architecture",
     [](World& w, Package& c) {
       w.installer.architecture = "powerpc";
       c.architecture = "powerpc";
     },
     false, 0, 0, {}},
    {"missing dependency with a minimum",
     [](World&, Package& c) { c.depends.push_back(entry("b", v2_0)); }, false,
     0, kVerdictNotInstallable,
     {"ERROR: can not install a-1.0: b-2.0 is not installed, but is "
      "required"}},
    {"installed dependency too old",
     [](World& w, Package& c) {
       // An installed b older than the required 2.0 does not satisfy the entry, so the message
       // names the requirement b-2.0.
       w.install("b", v1_0);
       c.depends.push_back(entry("b", v2_0));
     },
     false, 0, kVerdictNotInstallable,
     {"ERROR: can not install a-1.0: b-2.0 is not installed, but is "
      "required"}},
    {"only the first missing dependency is named",
     [](World&, Package& c) {
       // The dependency loop breaks after the first missing entry, so c is never named.
       c.depends.push_back(entry("b"));
       c.depends.push_back(entry("c"));
     },
     false, 0, kVerdictNotInstallable,
     {"ERROR: can not install a-1.0: b is not installed, but is required"}},
    {"dependency met only by a disabled package",
     [](World& w, Package& c) {
       // A disabled installed b does not count as a provider, as this case expects.
       w.install("b", v1_0).disabled = true;
       c.depends.push_back(entry("b"));
     },
     false, 0, kVerdictNotInstallable,
     {"ERROR: can not install a-1.0: b is not installed, but is required"}},
    {"dependency met by a provision",
     [](World& w, Package& c) {
       // A provision of an installed package satisfies a dependency on the provided name.
       w.install("b", v1_0).provides.push_back(entry("feature"));
       c.depends.push_back(entry("feature"));
     },
     false, 0, 0, {}},
    {"enabled installed package conflicts",
     [](World& w, Package&) {
       // The conflict entry sits on the installed x and names the candidate, and it is still
       // found.
       w.install("x", v1_1).conflicts.push_back(entry("a"));
     },
     false, 0, kVerdictConflict,
     {"ERROR: can not install a-1.0: it conflicts with x-1.1"}},
    {"conflict accepted is silent",
     [](World& w, Package&) {
       // 0x10 accepts conflicts: the bit stays in the verdict, and only the error is skipped.
       w.install("x", v1_1).conflicts.push_back(entry("a"));
     },
     false, 0x10, kVerdictConflict, {}},
    {"disabled installed package does not conflict",
     [](World& w, Package&) {
       // Disabling x removes the conflict entirely, verdict bit included.
       Package& x = w.install("x", v1_1);
       x.conflicts.push_back(entry("a"));
       x.disabled = true;
     },
     false, 0, 0, {}},
    {"missing dependency and conflict name only the dependency",
     [](World& w, Package& c) {
       // The dependency error sets reported before the conflict check, so the conflict adds only
       // its bit.
       w.install("x", v1_1).conflicts.push_back(entry("a"));
       c.depends.push_back(entry("b"));
     },
     false, 0, kVerdictNotInstallable | kVerdictConflict,
     {"ERROR: can not install a-1.0: b is not installed, but is required"}},
    {"downgrade warning silences the device refusal",
     [](World& w, Package& c) {
       // The downgrade warning comes first and sets reported, so checkDevice runs with report
       // false and refuses without a message.
       c.name = "system";
       c.version = v3_20;
       w.install("system", v3_22);
       w.platform.setFlashMinVersion(v3_22);
     },
     false, 0, kVerdictDowngrade | kVerdictNotInstallable,
     {"WARNING: omitting package system-3.20: newer package system-3.22 is "
      "already installed"}},
    {"device refusal silences the architecture error",
     [](World& w, Package& c) {
       // The device refusal prints first, so the architecture error is silent, though it adds the
       // same bit again.
       c.name = "system";
       c.version = v3_20;
       c.architecture = "mipsbe";
       w.platform.setFlashMinVersion(v3_22);
     },
     false, 0, kVerdictNotInstallable,
     {"ERROR: omitting package system-3.20: min Quandrel version is 3.22"}},
    {"architecture error silences the dependency error",
     [](World& w, Package& c) {
       // The architecture test runs before the dependency loop, so only its error appears.
       w.installer.architecture = "powerpc";
       c.architecture = "mipsbe";
       c.depends.push_back(entry("b"));
     },
     false, 0, kVerdictNotInstallable,
     {"ERROR: can not install a-1.0: it is not made for powerpc, but for "
      "mipsbe"}},
    {"bundle member mode silences refusals and conflicts",
     [](World& w, Package& c) {
       // With every bit set nothing is printed, yet both obstacle bits still land in the verdict.
       w.install("x", v1_1).conflicts.push_back(entry("a"));
       w.installer.architecture = "powerpc";
       c.architecture = "mipsbe";
       c.depends.push_back(entry("b"));
     },
     true, kAllModeBits, kVerdictNotInstallable | kVerdictConflict, {}},
};

TEST(CheckCandidateTest, VerdictsAndMessages) {
  for (const CheckCase& c : kCheckCases) {
    SCOPED_TRACE(c.label);
    // A fresh world and candidate for each case keep installed records and device settings from
    // leaking between cases.
    World world;
    std::unique_ptr<Package> candidate = record<Package>("a", v1_0);
    // An empty architecture skips the architecture test unless the case sets one.
    candidate->architecture = "";
    c.arrange(world, *candidate);
    size_t installedBefore = world.installer.installed.size();

    InstallVerdict verdict =
        checkCandidate(world.installer.system(), *candidate, c.inBundle,
                       CheckMode::ofRun(c.mode));

    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(world.installer.messageLog, c.messages);
    EXPECT_EQ(world.installer.installed.size(), installedBefore);
  }
}

// 3.20rc1 passes the unset minimum but is below the erase-block limit, so the && goes on to query
// mtdEraseSize; each query is made exactly once.
TEST(CheckCandidateTest, OnlySystemPackagesQueryTheDevice) {
  World world;
  auto plain = record<Package>("quandre", v1_0);
  checkCandidate(world.installer.system(), *plain, false, CheckMode::ofRun(0));
  EXPECT_TRUE(world.platform.calls().empty());

  auto system = record<Package>("system", v3_20rc1);
  checkCandidate(world.installer.system(), *system, false, CheckMode::ofRun(0));
  EXPECT_EQ(world.platform.callCount("flashMinVersion"), 1);
  EXPECT_EQ(world.platform.callCount("mtdEraseSize"), 1);
}

// The refusal is the same with report false or true; only whether a message appears depends on it.
TEST(CheckDeviceTest, ReportsOnlyWhenAsked) {
  World world;
  world.platform.setFlashMinVersion(v3_22);
  auto system = record<Package>("system", v3_20);
  EXPECT_FALSE(checkDevice(world.installer.system(), *system, false));
  EXPECT_TRUE(world.installer.messageLog.empty());
  EXPECT_FALSE(checkDevice(world.installer.system(), *system, true));
  EXPECT_EQ(world.installer.messageLog.size(), 1u);
}

// ---- selectCandidates -----------------------------------------------------

std::string names(const std::vector<PackageInfo*>& list) {
  std::string text;
  for (const PackageInfo* p : list) {
    if (!text.empty()) text += ' ';
    text += displayText(*p);
  }
  return text;
}

// owned_ keeps the records alive while list_ holds the raw pointers that selectCandidates filters
// and reorders. Dropped records stay in owned_, because ownership never passes to the selection.
class SelectCandidatesTest : public ::testing::Test {
 protected:
  PackageInfo* add(std::unique_ptr<PackageInfo> record) {
    owned_.push_back(std::move(record));
    list_.push_back(owned_.back().get());
    return owned_.back().get();
  }
  PackageInfo* add(const std::string& name, Version version,
                   uint32_t buildTime = 100) {
    return add(record<PackageInfo>(name, version, buildTime));
  }
  // The installer is the Console the selection warns through, so drop warnings land in this log.
  std::vector<std::string>& messages() { return world_.installer.messageLog; }
  void select(bool preferOlder, bool verbose = true) {
    selectCandidates(world_.installer, &list_, preferOlder, verbose);
  }

  World world_;
  std::vector<std::unique_ptr<PackageInfo>> owned_;
  std::vector<PackageInfo*> list_;
};

// Of two x candidates, the newest wins by default and 1.1 is reported dropped. preferOlder inverts
// the comparison and keeps 1.1.
TEST_F(SelectCandidatesTest, KeepsNewestOrOldestPerName) {
  struct Case {
    bool preferOlder;
    const char* kept;
    const char* message;
  } cases[] = {
      {false, "x-1.2",
       "WARNING: omitting package x-1.1: newer package is already provided"},
      {true, "x-1.1",
       "WARNING: omitting package x-1.2: older package is already provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferOlder ? "preferOlder" : "newest");
    // owned_ keeps growing across cases, which is harmless because only list_ is selected.
    list_.clear();
    messages().clear();
    add("x", v1_1);
    add("x", v1_2);
    select(c.preferOlder);
    EXPECT_EQ(names(list_), c.kept);
    EXPECT_EQ(messages(), std::vector<std::string>{c.message});
  }
}

// Equal versions are ranked by build time, so 300 beats 200. With verbose false the drop prints
// nothing.
TEST_F(SelectCandidatesTest, BuildTimeBreaksVersionTiesAndQuietModeIsSilent) {
  add("x", v1_0, 200);
  PackageInfo* later = add("x", v1_0, 300);
  add("y", v1_0);
  select(false, false);
  ASSERT_EQ(list_.size(), 2u);
  // Kept is x@300 then y. y neither needs nor conflicts with x, so it goes to the front, which
  // leaves later at index 1.
  EXPECT_EQ(list_[1], later);
  EXPECT_TRUE(messages().empty());
}

// B holds x-1.2. The test expects no warning, so B and the plain x-1.2 compare equal, and the
// bundle wins by kind in either list order.
TEST_F(SelectCandidatesTest, EqualBundleWinsOverPlainPackageInEitherOrder) {
  for (bool bundleFirst : {true, false}) {
    SCOPED_TRACE(bundleFirst ? "bundle first" : "plain first");
    list_.clear();
    auto makeBundle = [] {
      std::vector<std::unique_ptr<PackageInfo>> members;
      members.push_back(record<PackageInfo>("x", v1_2));
      return bundleOf("B", v2_0, std::move(members));
    };
    PackageInfo* bundle = nullptr;
    if (bundleFirst) bundle = add(makeBundle());
    add("x", v1_2);
    if (!bundleFirst) bundle = add(makeBundle());
    select(false);
    EXPECT_EQ(list_, std::vector<PackageInfo*>{bundle});
    EXPECT_TRUE(messages().empty());
  }
}

// The plain x-1.2 is newer than the member x-1.1, so the whole bundle is dropped, and the warning
// names B.
TEST_F(SelectCandidatesTest, NewerPlainPackageWinsOverBundleMember) {
  std::vector<std::unique_ptr<PackageInfo>> members;
  members.push_back(record<PackageInfo>("x", v1_1));
  add(bundleOf("B", v2_0, std::move(members)));
  add("x", v1_2);
  select(false);
  EXPECT_EQ(names(list_), "x-1.2");
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "WARNING: omitting package B-2.0: newer package "
                            "is already provided"});
}

// Of two equal candidates of one kind, the later is dropped silently because an earlier index
// stays, whether both are plain or both are bundles.
TEST_F(SelectCandidatesTest, OfTwoEqualCandidatesTheFirstStays) {
  for (bool bundles : {false, true}) {
    SCOPED_TRACE(bundles ? "bundles" : "plain");
    list_.clear();
    PackageInfo* first = add("x", v1_0);
    PackageInfo* second = add("x", v1_0);
    first->isBundle = second->isBundle = bundles;
    select(false);
    EXPECT_EQ(list_, std::vector<PackageInfo*>{first});
    EXPECT_TRUE(messages().empty());
  }
}

// A dependency listed later still works because unrelated packages go to the front: a is placed, b
// needs nothing placed, so b is put before a.
TEST_F(SelectCandidatesTest, OrdersAfterWhatIsNeededOrConflicting) {
  struct Recipe {
    const char* name;
    const char* needs;      // dependency name, or ""
    const char* conflicts;  // conflict name, or ""
    const char* provides;   // provision name, or ""
  };
  struct Case {
    const char* label;
    std::vector<Recipe> input;
    const char* order;
  } cases[] = {
      {"dependency listed later", {{"a", "b", "", ""}, {"b", "", "", ""}},
       "b-1.0 a-1.0"},
      {"dependency listed earlier", {{"b", "", "", ""}, {"a", "b", "", ""}},
       "b-1.0 a-1.0"},
      {"dependency through a provision",
       {{"a", "feature", "", ""}, {"b", "", "", "feature"}}, "b-1.0 a-1.0"},
      {"chain", {{"c", "b", "", ""}, {"a", "", "", ""}, {"b", "a", "", ""}},
       "a-1.0 b-1.0 c-1.0"},
      {"conflicting package placed first goes first",
       {{"x", "", "a", ""}, {"a", "", "", ""}}, "x-1.0 a-1.0"},
      {"unrelated packages each go to the front",
       {{"a", "", "", ""}, {"b", "", "", ""}, {"c", "", "", ""}},
       "c-1.0 b-1.0 a-1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    list_.clear();
    for (const Recipe& recipe : c.input) {
      PackageInfo* p = add(recipe.name, v1_0);
      // An empty string means no entry of that kind.
      if (*recipe.needs) p->depends.push_back(entry(recipe.needs));
      if (*recipe.conflicts) p->conflicts.push_back(entry(recipe.conflicts));
      if (*recipe.provides) p->provides.push_back(entry(recipe.provides));
    }
    // Chain trace: c goes in first; a shares nothing with c and goes to the front, giving a c; b
    // needs a, found scanning back from the end, so b lands right after a, giving a b c.
    select(false);
    EXPECT_EQ(names(list_), c.order);
  }
}

// a is placed first; B neither needs nor conflicts with a, so it is inserted at the front, ahead
// of a.
TEST_F(SelectCandidatesTest, DependencyOnBundleMemberPlacesBundleFirst) {
  add("a", v1_0)->depends.push_back(entry("m"));
  std::vector<std::unique_ptr<PackageInfo>> members;
  members.push_back(record<PackageInfo>("m", v1_0));
  add(bundleOf("B", v2_0, std::move(members)));
  select(false);
  EXPECT_EQ(names(list_), "B-2.0 a-1.0");
}

// With no candidates, both loops do nothing and the list stays empty.
TEST_F(SelectCandidatesTest, EmptyListStaysEmpty) {
  select(false);
  EXPECT_TRUE(list_.empty());
}

// ---- scanPackageDirectory -------------------------------------------------

TEST(ScanPackageDirectoryTest, TakesReadablePackageFilesOnly) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.makeDir("/flash/rw"));
  ASSERT_TRUE(sandbox.makeDir("/flash/rw/pckg"));
  // Each file holds a package named like the file itself, so that a
  // candidate shows which entry it came from.
  auto packageBytes = [](const std::string& name) {
    PackageRecipe recipe;
    recipe.name = name;
    recipe.version = v1_0;
    recipe.buildTime = 100;
    recipe.filesPayload = compressFiles({});
    return buildPackage(recipe);
  };
  // Only a.qpk and e.kpk pass. Names starting with a dot are skipped, .qpk included. The suffix
  // test is case-sensitive, so c.QPK is out. f.qpk.old does not end in a suffix. Skipped entries
  // produce no message.
  for (const char* file : {"a.qpk", ".b.qpk", "c.QPK", "d.txt", "e.kpk",
                           "f.qpk.old", ".qpk"}) {
    ASSERT_TRUE(sandbox.writeFile(std::string("/flash/rw/pckg/") + file,
                                  packageBytes(file)));
  }
  // It passes the name test but fails the scan, so it is reported as broken.
  ASSERT_TRUE(sandbox.writeFile("/flash/rw/pckg/broken.qpk", "not a package"));
  // A directory named like a package is not a regular file, so it is reported without being read.
  ASSERT_TRUE(sandbox.makeDir("/flash/rw/pckg/dir.qpk"));

  World world;
  std::vector<std::unique_ptr<PackageFile>> candidates;
  // An earlier record must stay first, because the scan only appends.
  candidates.push_back(record<PackageFile>("earlier", v1_0));
  // Paths are built as directory plus entry name, so this directory must end in a slash, as the
  // path check below expects.
  const std::string directory = sandbox.layout().packageDir1;
  scanPackageDirectory(world.installer, directory, scanPackageFile, &candidates);

  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0]->name, "earlier");
  std::vector<std::string> found;
  for (size_t i = 1; i < candidates.size(); ++i) {
    const PackageFile& file = *candidates[i];
    EXPECT_EQ(file.path, directory + file.name);
    EXPECT_EQ(file.version, v1_0);
    found.push_back(file.name);
  }
  // readdir order is unspecified, so the names and messages are sorted before comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a.qpk", "e.kpk"}));
  std::vector<std::string> messages = world.installer.messageLog;
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "ERROR: broken package broken.qpk",
                          "ERROR: broken package dir.qpk"}));
}

// hasSafeNames checks the package name and then each member recursively, so one bad name rejects
// the whole file.
TEST(ScanPackageDirectoryTest, HostileNamesAreBrokenPackages) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.makeDir("/flash/rw/pckg"));
  auto plain = [](const std::string& name) {
    PackageRecipe recipe;
    recipe.name = name;
    recipe.version = v1_0;
    recipe.filesPayload = compressFiles({});
    return recipe;
  };
  ASSERT_TRUE(sandbox.writeFile("/flash/rw/pckg/slash.qpk",
                                buildPackage(plain("a/b"))));
  ASSERT_TRUE(sandbox.writeFile("/flash/rw/pckg/dots.qpk",
                                buildPackage(plain(".."))));
  ASSERT_TRUE(sandbox.writeFile("/flash/rw/pckg/space.qpk",
                                buildPackage(plain("a b"))));
  BundleRecipe bundle;
  bundle.name = "bundle";
  bundle.version = v1_0;
  bundle.members.push_back(plain("good"));
  // One bad member rejects the bundle, so the member good is not kept either.
  bundle.members.push_back(plain("bad\x01"));
  ASSERT_TRUE(sandbox.writeFile("/flash/rw/pckg/member.qpk",
                                buildBundle(bundle)));
  // The only file expected to pass, which shows the scan does not simply reject everything.
  ASSERT_TRUE(sandbox.writeFile("/flash/rw/pckg/ok.qpk",
                                buildPackage(plain("sixteen-bytes-ok"))));

  World world;
  std::vector<std::unique_ptr<PackageFile>> candidates;
  scanPackageDirectory(world.installer, sandbox.layout().packageDir1, scanPackageFile,
                       &candidates);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0]->name, "sixteen-bytes-ok");
  std::vector<std::string> messages = world.installer.messageLog;
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "ERROR: broken package dots.qpk",
                          "ERROR: broken package member.qpk",
                          "ERROR: broken package slash.qpk",
                          "ERROR: broken package space.qpk"}));
}

// opendir fails on a missing directory and the function returns at once: no message, nothing
// appended.
TEST(ScanPackageDirectoryTest, MissingDirectoryLeavesTheListAlone) {
  World world;
  std::vector<std::unique_ptr<PackageFile>> candidates;
  scanPackageDirectory(world.installer, "/nonexistent/pckg/", scanPackageFile,
                       &candidates);
  EXPECT_TRUE(candidates.empty());
  EXPECT_TRUE(world.installer.messageLog.empty());
}

}  // namespace
