/*
 * Unit tests for the package relations and installed-list lookups. Each test builds small records
 * with fixture helpers, sets their lists, flags and versions, and checks the verdicts. The cases
 * cover open and closed bounds, provision precedence, bundle members, placeholders and list order.
 */
#include "model/package.h"
#include "tests/package_fixtures.h"

#include <gtest/gtest.h>

namespace {

// Builds an installed-style record for PackageList. member builds a plain PackageInfo, which is
// the type the members list holds. Build time defaults to 100 in both.
std::unique_ptr<Package> package(const std::string& name, Version version,
                                 uint32_t buildTime = 100) {
  return record<Package>(name, version, buildTime);
}

std::unique_ptr<PackageInfo> member(const std::string& name, Version version,
                                    uint32_t buildTime = 100) {
  return record<PackageInfo>(name, version, buildTime);
}

// Only the two leading numbers differ between these versions; the other two arguments stay the
// same throughout.
const Version v3_0 = makeVersion(3, 0, 'f', 0);
const Version v3_4 = makeVersion(3, 4, 'f', 0);
const Version v3_5 = makeVersion(3, 5, 'f', 0);
const Version v3_9 = makeVersion(3, 9, 'f', 0);
const Version v1_2 = makeVersion(1, 2, 'f', 0);

// The record is version 3.5. A minimum of 3.9 fails, a maximum of 3.4 fails, and 3.0..3.5 passes
// because both bounds are inclusive. "xx" fails because names compare exactly.
TEST(PackageTest, SatisfiesHonoursOpenAndClosedBounds) {
  auto p = package("x", v3_5);
  struct Case {
    DependencyEntry e;
    bool expected;
  } cases[] = {
      {entry("x"), true},           {entry("x", v3_5), true},
      {entry("x", v3_9), false},    {entry("x", 0, v3_4), false},
      {entry("x", v3_0, v3_5), true}, {entry("y"), false},
      {entry("xx"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e.name + " " + formatVersion(c.e.minVersion) + ".." +
                 formatVersion(c.e.maxVersion));
    EXPECT_EQ(satisfies(*p, c.e), c.expected);
  }
}

// In the second case, the provision's maximum 3.4 lies below the wanted minimum 3.5. In the fifth,
// the provision's minimum 3.5 equals the wanted maximum 3.5, so the ranges still meet.
TEST(PackageTest, ProvisionRangesOverlap) {
  struct Case {
    DependencyEntry provision, wanted;
    bool expected;
  } cases[] = {
      {entry("f", v3_0, v3_9), entry("f", v3_5), true},
      {entry("f", v3_0, v3_4), entry("f", v3_5), false},
      {entry("f"), entry("f", v3_5, v3_9), true},
      {entry("f", v3_5), entry("f", 0, v3_4), false},
      {entry("f", v3_5), entry("f", 0, v3_5), true},
      {entry("g"), entry("f"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(provisionMatches(c.provision, c.wanted), c.expected)
        << formatVersion(c.provision.minVersion) << ".."
        << formatVersion(c.provision.maxVersion) << " vs "
        << formatVersion(c.wanted.minVersion) << ".."
        << formatVersion(c.wanted.maxVersion);
  }
}

// a needs feature at 3.5 or later, and b provides it over 3.0..3.9, so the ranges overlap.
TEST(PackageTest, DependsOnThroughProvisionsAndMembers) {
  auto a = package("a", v1_2);
  a->depends.push_back(entry("feature", v3_5));
  auto b = package("b", v1_2);
  EXPECT_FALSE(dependsOn(*a, *b));
  b->provides.push_back(entry("feature", v3_0, v3_9));
  EXPECT_TRUE(dependsOn(*a, *b));

  // A bundle that carries the needed package as a member.
  auto bundle = package("bundle", v1_2);
  bundle->members.push_back(member("feature", v3_5));
  auto c = package("c", v1_2);
  c->depends.push_back(entry("feature"));
  // c's open entry is met by the bundle's member "feature", reached through the recursion into b's
  // members.
  EXPECT_TRUE(dependsOn(*c, *bundle));
  // And a bundle whose member needs the other package.
  auto outer = package("outer", v1_2);
  auto needy = member("needy", v1_2);
  needy->depends.push_back(entry("c"));
  outer->members.push_back(std::move(needy));
  EXPECT_TRUE(dependsOn(*outer, *c));
  // c has no members, and no entry of c names outer, so the reverse fails.
  EXPECT_FALSE(dependsOn(*c, *outer));
}

// With both at precedence 0, the shared-name test is 0 > 0 from either side. Raising first to 1
// gives 1 > 0 for first and 0 > 1 for second.
TEST(PackageTest, ConflictsFollowPrecedenceBothWays) {
  auto first = package("first", v1_2);
  auto second = package("second", v1_2);
  first->provides.push_back(entry("shell", 0, 0, 0));
  second->provides.push_back(entry("shell", 0, 0, 0));
  EXPECT_FALSE(conflictsWith(*first, *second));
  EXPECT_FALSE(conflictsWith(*second, *first));

  first->provides[0].precedence = 1;
  EXPECT_TRUE(conflictsWith(*first, *second));
  EXPECT_FALSE(conflictsWith(*second, *first));
}

// shim against named: shim's own provision names "ntp" at -1, so the "precedence >= 0" test fails.
// named against shim: shim offers named's name below 0, so named conflicts with it.
TEST(PackageTest, NegativePrecedenceYieldsToTheNamedPackage) {
  auto named = package("ntp", v1_2);
  auto shim = package("ntp-shim", v1_2);
  shim->provides.push_back(entry("ntp", 0, 0, -1));
  EXPECT_FALSE(conflictsWith(*shim, *named));
  EXPECT_TRUE(conflictsWith(*named, *shim));

  shim->provides[0].precedence = 0;  // replaces the package instead
  EXPECT_TRUE(conflictsWith(*shim, *named));
  EXPECT_FALSE(conflictsWith(*named, *shim));
}

// The first conflict entry caps b at 3.4 while b is 3.5, so it misses.
TEST(PackageTest, ConflictsThroughListsMembersAndPlaceholders) {
  auto a = package("a", v1_2);
  auto b = package("b", v3_5);
  a->conflicts.push_back(entry("b", 0, v3_4));
  EXPECT_FALSE(conflictsWith(*a, *b));  // outside the conflicting range
  a->conflicts.push_back(entry("svc"));
  b->provides.push_back(entry("svc", v3_0, v3_9, 0));
  // The "svc" entry is met through b's provision of 3.0..3.9, found by the later providesFor loop.
  EXPECT_TRUE(conflictsWith(*a, *b));

  // A bundle carrying a member of a's name conflicts with a ...
  auto bundle = package("bundle", v1_2);
  bundle->members.push_back(member("a", v1_2));
  auto plain = package("a", v1_2);
  EXPECT_TRUE(conflictsWith(*plain, *bundle));
  // ... and a bundle whose member conflicts with a package conflicts too.
  auto other = package("other", v1_2);
  // Member "a" of the bundle gets the conflict, so conflictsWith finds it by recursing into the
  // bundle's members.
  bundle->members.back()->conflicts.push_back(entry("other"));
  EXPECT_TRUE(conflictsWith(*bundle, *other));

  auto placeholder = package("b", 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_FALSE(conflictsWith(*a, *placeholder));
  EXPECT_FALSE(conflictsWith(*placeholder, *a));
}

// bundle against same descends into member x, where version and build time match, giving 0. bundle
// against newer compares builds 500 and 600 and gives a negative result. The reversed call swaps
// into the member and flips the sign. "y" shares no name with the bundle, so the result is 0.
TEST(PackageTest, ComparePackagesThroughBundleMembers) {
  auto bundle = package("bundle", v3_0);
  bundle->members.push_back(member("x", v1_2, 500));
  auto same = package("x", v1_2, 500);
  auto newer = package("x", v1_2, 600);
  auto other = package("y", v3_9);
  EXPECT_EQ(comparePackages(*bundle, *same), 0);
  EXPECT_LT(comparePackages(*bundle, *newer), 0);
  EXPECT_GT(comparePackages(*newer, *bundle), 0);
  EXPECT_GT(comparePackagesInverted(*bundle, *newer), 0);
  EXPECT_EQ(comparePackages(*bundle, *other), 0);
  EXPECT_GT(comparePackages(*package("x", v3_0), *package("x", v1_2)), 0);
  // Version decides before build time, unsigned.
  EXPECT_GT(comparePackages(*package("x", 0x80000000u, 1),
                            *package("x", 1, 900)), 0);
}

TEST(PackageTest, DisplayTexts) {
  EXPECT_EQ(displayText(*package("b", makeVersion(1, 0, 'f', 0))), "b-1.0");
  EXPECT_EQ(displayText(*package("b", 0)), "b-0.0");
  EXPECT_EQ(displayText(entry("system")), "system");
  EXPECT_EQ(displayText(entry("system", makeVersion(3, 20, 'f', 0))),
            "system-3.20");
  DependencyEntry link = bundleLink(*package("bundle", v3_5));
  EXPECT_EQ(link.name, "bundle");
  EXPECT_EQ(link.minVersion, v3_5);
  EXPECT_EQ(link.maxVersion, v3_5);
  EXPECT_EQ(link.precedence, 0);
}

// The list is dns-a (disabled, provides dns), dns-b (enabled, provides dns), dns-a at 3.0 (no
// provisions) and dns-c (disabled, provides dns). findInstalled returns the first dns-a.
TEST(PackageTest, LookupsTakeFirstMatchAndPreferEnabledProviders) {
  PackageList installed;
  installed.push_back(package("dns-a", v1_2));
  installed.back()->provides.push_back(entry("dns"));
  installed.back()->disabled = true;
  installed.push_back(package("dns-b", v1_2));
  installed.back()->provides.push_back(entry("dns"));
  installed.push_back(package("dns-a", v3_0));
  installed.push_back(package("dns-c", v1_2));
  installed.back()->provides.push_back(entry("dns"));
  installed.back()->disabled = true;

  EXPECT_EQ(findInstalled(installed, "dns-a"), installed[0].get());
  EXPECT_EQ(findInstalledIndex(installed, "none"), -1);
  EXPECT_EQ(findProvider(installed, "dns"), installed[1].get());
  installed[1]->disabled = true;
  // With no enabled match left, the last match, dns-c, is returned.
  EXPECT_EQ(findProvider(installed, "dns"), installed[3].get());
  EXPECT_EQ(findProvider(installed, "none"), nullptr);

  EXPECT_EQ(collectProviders(installed, entry("dns"), false).size(), 0u);
  // Excluding disabled packages leaves none; including them gives entries 0, 1 and 3. The later
  // placeholder named "dns" is skipped, so the count stays at three.
  EXPECT_EQ(collectProviders(installed, entry("dns"), true).size(), 3u);
  installed.push_back(package("dns", 0xFFFFFFFFu, 0xFFFFFFFFu));
  EXPECT_EQ(collectProviders(installed, entry("dns"), true).size(), 3u);
}

TEST(PackageTest, FindConflictingAsksInstalledPackageFirst) {
  PackageList installed;
  installed.push_back(package("old", v1_2));
  installed.back()->conflicts.push_back(entry("new"));
  auto candidate = package("new", v1_2);
  // old's conflict entry names new, and old is enabled, so old is reported. Once disabled, it is
  // skipped.
  EXPECT_EQ(findConflicting(installed, *candidate), installed[0].get());
  installed[0]->disabled = true;
  EXPECT_EQ(findConflicting(installed, *candidate), nullptr);
  // The candidate's own conflict list is not asked.
  installed[0]->disabled = false;
  installed[0]->conflicts.clear();
  candidate->conflicts.push_back(entry("old"));
  EXPECT_EQ(findConflicting(installed, *candidate), nullptr);
}

TEST(PackageTest, PendingActionWords) {
  EXPECT_STREQ(pendingActionWord(PendingAction::None), "");
  EXPECT_STREQ(pendingActionWord(PendingAction::Uninstall), "uninstall");
  EXPECT_STREQ(pendingActionWord(PendingAction::Enable), "enable");
  EXPECT_STREQ(pendingActionWord(PendingAction::Disable), "disable");
}

}  // namespace
