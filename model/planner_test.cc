/*
 * Checks the planner against a table of scenarios and against a sandboxed package store. Each
 * scenario chains Recipe setters, turns the recipes into Package records with build, and runs
 * planActions with the Installer as console. It then compares one action letter per record, the
 * names in the two output lists and the logged messages. ProviderFateTest hands providerFate small
 * provider lists built the same way. ExecuteActionsTest gives every record a database directory,
 * runs applyPendingActions, and then looks up by path the file changes it staged in the change
 * set.
 */
#include "model/planner.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/actions.h"
#include "frontend/installer.h"
#include "store/change_set.h"
#include "store/layout.h"
#include "tests/fake_platform.h"
#include "tests/installer_fixture.h"
#include "tests/package_fixtures.h"
#include "tests/sandbox.h"

namespace {

// Shared by every ordinary record that build makes, which is why the expected messages show names
// such as "b-1.0".
const Version v1_0 = makeVersion(1, 0, 'f', 0);

// One installed package of a scenario, at version 1.0.
struct Recipe {
  // Each setter returns the recipe itself, so a scenario reads as one chain:
  // pkg("a").off().enable().needs("b") is a disabled package scheduled for Enable that depends on
  // b.
  explicit Recipe(const char* packageName) : name(packageName) {}

  Recipe& off() { disabled = true; return *this; }
  Recipe& uninstall() { action = PendingAction::Uninstall; return *this; }
  Recipe& enable() { action = PendingAction::Enable; return *this; }
  Recipe& disable() { action = PendingAction::Disable; return *this; }
  // needs, conflictsWith and offers each append one bare name, so repeated calls give several
  // entries, kept in call order.
  Recipe& needs(const char* n) { depends.push_back(n); return *this; }
  Recipe& conflictsWith(const char* n) { conflicts.push_back(n); return *this; }
  Recipe& offers(const char* n) { provides.push_back(n); return *this; }
  // Only sets the bundle name; the bundle record is a separate recipe marked with bundleRecord(),
  // and nothing here checks that the two match.
  Recipe& in(const char* b) { bundle = b; return *this; }
  Recipe& bundleRecord() { isBundle = true; return *this; }
  Recipe& placeholder() { isPlaceholder = true; return *this; }

  std::string name;
  bool disabled = false;
  PendingAction action = PendingAction::None;
  std::vector<std::string> depends;
  std::vector<std::string> conflicts;
  std::vector<std::string> provides;
  std::string bundle;
  bool isBundle = false;
  // build does not copy this flag; a placeholder record differs from an ordinary one only in its
  // version and build time.
  bool isPlaceholder = false;
};

Recipe pkg(const char* name) { return Recipe(name); }

// Copies a recipe into a fresh owned record, pendingAction included, so the planner starts from
// the scenario exactly as written.
std::unique_ptr<Package> build(const Recipe& recipe) {
  auto p = std::make_unique<Package>();
  p->name = recipe.name;
  p->version = recipe.isPlaceholder ? 0xFFFFFFFF : v1_0;
  p->buildTime = recipe.isPlaceholder ? 0xFFFFFFFF : 100;
  p->disabled = recipe.disabled;
  p->pendingAction = recipe.action;
  for (const std::string& n : recipe.depends) p->depends.push_back(entry(n));
  for (const std::string& n : recipe.conflicts)
    p->conflicts.push_back(entry(n));
  for (const std::string& n : recipe.provides) p->provides.push_back(entry(n));
  p->bundle.name = recipe.bundle;
  p->isBundle = recipe.isBundle;
  return p;
}

// Gives the letters used in Scenario::actions; '?' is reached only by a value outside the four
// enumerators.
char actionLetter(PendingAction action) {
  switch (action) {
    case PendingAction::None: return '.';
    case PendingAction::Uninstall: return 'U';
    case PendingAction::Enable: return 'E';
    case PendingAction::Disable: return 'D';
  }
  return '?';
}

// Reads the actions after planning in list order: "UD." means Uninstall for the first record,
// Disable for the second and None for the third.
std::string actionsOf(const PackageList& installed) {
  std::string letters;
  for (const auto& p : installed) letters += actionLetter(p->pendingAction);
  return letters;
}

// Joins the names with spaces in the list's own order; an empty list gives "", which matches the
// empty strings in the table.
std::string namesOf(const std::vector<Package*>& list) {
  std::string text;
  for (const Package* p : list) {
    if (!text.empty()) text += ' ';
    text += p->name;
  }
  return text;
}

// ---- planning -------------------------------------------------------------

struct Scenario {
  const char* label;
  std::vector<Recipe> installed;
  // Cast to Verbosity in the test; 0 is Silent, so warnings and errors are not logged, and 1 is
  // Normal.
  int verbosity;
  bool planned;
  // One letter per installed package, in list order, after planning:
  // '.' None, 'U' Uninstall, 'E' Enable, 'D' Disable.
  const char* actions;
  // Compared in order. Enables come out in the planner's own order, so both "enable pulls in..."
  // scenarios expect "b a", whichever record is listed first.
  const char* removals;
  const char* enables;
  // The warnings and errors the planner logs, with their "WARNING: " or "ERROR: " prefixes, in the
  // order they were raised.
  std::vector<std::string> messages;
};

// Traced example, the fifth entry: a needs b, and b is disabled and scheduled for Uninstall.
// keepDependencies(a) finds b's fate Disabled, so keepProvider warns and sets b to None, which
// leaves it disabled. The cascade then still sees a's only provider disabled and moves a, which is
// enabled, to Disable: hence "D..", removals "a" and no enables.
const Scenario kScenarios[] = {
    {"uninstall of a needed package is cancelled",
     {pkg("a").needs("b"), pkg("b").uninstall()}, 1, true, "..", "", "",
     {"WARNING: can not uninstall b-1.0: a depends on it"}},
    {"planner warnings are silent at verbosity 0",
     {pkg("a").needs("b"), pkg("b").uninstall()}, 0, true, "..", "", "", {}},
    {"disable of a needed package is cancelled",
     {pkg("a").needs("b"), pkg("b").disable()}, 1, true, "..", "", "",
     {"WARNING: can not disable b-1.0: a depends on it"}},
    {"disable of a package nobody needs",
     {pkg("a"), pkg("b").disable()}, 1, true, ".D", "b", "", {}},
    {"needed disabled package keeps its state when its uninstall is cancelled",
     {pkg("a").needs("b"), pkg("b").off().uninstall(), pkg("c")}, 1, true,
     "D..", "a", "", {"WARNING: can not uninstall b-1.0: a depends on it"}},
    {"an active package re-enables the disabled package it needs",
     {pkg("a").needs("b"), pkg("b").off()}, 1, true, ".E", "", "b", {}},
    {"a disabled package whose provider stays disabled is left alone",
     {pkg("a").off().needs("b"), pkg("b").off(), pkg("c")}, 1, true, "...",
     "", "", {}},
    {"of several disabled providers the first listed is enabled",
     {pkg("a").needs("f"), pkg("p1").off().offers("f"),
      pkg("p2").off().offers("f")},
     1, true, ".E.", "", "p1", {}},
    {"a package that lost a dependency keeps none of its others",
     {pkg("a").needs("nothing").needs("b"), pkg("b").uninstall(), pkg("c")},
     1, true, "UU.", "a b", "", {}},
    {"bundle uninstall takes its members",
     {pkg("B").bundleRecord().uninstall(), pkg("m1").in("B"),
      pkg("m2").in("B"), pkg("c")},
     1, true, "UUU.", "B m1 m2", "", {}},
    {"bundle member needed by another package keeps the bundle",
     {pkg("B").bundleRecord().uninstall(), pkg("m").in("B"),
      pkg("c").needs("m")},
     1, true, "...", "", "",
     {"WARNING: can not uninstall m-1.0: c depends on it",
      "WARNING: can not uninstall B-1.0: m depends on it"}},
    {"enabling a bundle record enables its disabled members",
     {pkg("B").bundleRecord().off().enable(), pkg("m").off().in("B"),
      pkg("n").in("B")},
     1, true, "EE.", "", "m B", {}},
    {"disabling an enabled bundle record disables its members and drops "
     "the record",
     {pkg("B").bundleRecord().disable(), pkg("m").in("B"), pkg("c")}, 1, true,
     "UD.", "B m", "", {}},
    {"enable pulls in the disabled package it needs, which goes first",
     {pkg("a").off().enable().needs("b"), pkg("b").off()}, 1, true, "EE", "",
     "b a", {}},
    {"enable pulls in a needed package listed before it",
     {pkg("b").off(), pkg("a").off().enable().needs("b")}, 1, true, "EE", "",
     "b a", {}},
    {"enabling a package disables an enabled package it conflicts with",
     {pkg("a").off().enable().conflictsWith("e"), pkg("e")}, 1, true, "ED",
     "e", "a", {}},
    {"enabling a package disables an enabled package that conflicts with it",
     {pkg("a").off().enable(), pkg("e").conflictsWith("a")}, 1, true, "ED",
     "e", "a", {}},
    {"of two enables, the one conflicted with stays disabled",
     {pkg("a").off().enable(), pkg("b").off().enable().conflictsWith("a")}, 1,
     true, ".E", "", "b",
     {"WARNING: can not enable a: b-1.0 conflicts with it"}},
    {"of two enables, the one conflicted with stays disabled, listed last",
     {pkg("b").off().enable().conflictsWith("a"), pkg("a").off().enable()}, 1,
     true, "E.", "", "b",
     {"WARNING: can not enable a: b-1.0 conflicts with it"}},
    {"a cancelled enable disables nothing",
     {pkg("a").off().enable().conflictsWith("c"),
      pkg("b").off().enable().conflictsWith("a"), pkg("c")},
     1, true, ".E.", "", "b",
     {"WARNING: can not enable a: b-1.0 conflicts with it"}},
    {"two enables that conflict with each other both go ahead",
     {pkg("a").off().enable().conflictsWith("b"),
      pkg("b").off().enable().conflictsWith("a")},
     1, true, "EE", "", "a b", {}},
    {"a package disabled by a conflict takes its dependents along",
     {pkg("n").off().enable().conflictsWith("p"), pkg("p").offers("f"),
      pkg("c").needs("f")},
     1, true, "EDD", "p c", "n", {}},
    {"a disabled dependent of an uninstalled package is uninstalled too",
     {pkg("a").off().needs("b"), pkg("b").uninstall(), pkg("c")}, 1, true,
     "UU.", "a b", "", {}},
    {"a package without any provider is uninstalled",
     {pkg("a").needs("nothing"), pkg("c")}, 1, true, "U.", "a", "", {}},
    {"a placeholder provides nothing",
     {pkg("a").needs("b"), pkg("b").placeholder().offers("b"), pkg("c")}, 1,
     true, "U..", "a", "", {}},
    {"an enabled bundle record whose members are all disabled goes",
     {pkg("B").bundleRecord(), pkg("m1").off().in("B"),
      pkg("m2").off().in("B"), pkg("c")},
     1, true, "U...", "B", "", {}},
    {"a disabled bundle record is not enabled while its members stay off",
     {pkg("B").bundleRecord().off().enable(), pkg("m").off().in("B"),
      pkg("x").off().enable().conflictsWith("m")},
     1, true, "..E", "", "x",
     {"WARNING: can not enable m: x-1.0 conflicts with it"}},
    {"enable on an enabled package makes it selected",
     {pkg("a").enable(), pkg("b").uninstall()}, 1, true, "EU", "b", "a", {}},
    // As a provider an enabled package scheduled for Enable is not active,
    // so what needs it has lost its provider.
    {"enable on an enabled package does not count as a provider",
     {pkg("a").enable(), pkg("b").needs("a")}, 1, true, "EU", "b", "a", {}},
    {"nothing may stay: every action is reset",
     {pkg("a").uninstall(), pkg("b").off().disable(), pkg("c").disable()}, 1,
     false, "...", "", "",
     {"ERROR: can not uninstall or disable all packages"}},
    {"nothing may stay, silently at verbosity 0",
     {pkg("a").uninstall(), pkg("b").uninstall()}, 0, false, "..", "", "",
     {}},
    {"empty installed set", {}, 1, true, "", "", "", {}},
};

TEST(PlanActionsTest, Scenarios) {
  for (const Scenario& s : kScenarios) {
    // All scenarios run inside one test, so the label tells which of them a failure belongs to.
    SCOPED_TRACE(s.label);
    std::ostringstream out;
    FakePlatform platform;
    platform.setUnreachable(true);
    Layout layout = Layout::rootedAt("/nonexistent");
    // A fresh Installer per scenario keeps messageLog and installed to this scenario's records
    // alone.
    Installer installer(out, platform, layout);
    for (const Recipe& recipe : s.installed) {
      installer.installed.push_back(build(recipe));
    }

    std::vector<Package*> removals;
    std::vector<Package*> enables;
    bool planned = planActions(installer, installer.installed, &removals,
                               &enables, static_cast<Verbosity>(s.verbosity));

    // In "of two enables, the one conflicted with stays disabled", resolveConflicts for a finds
    // that b, which is also being enabled, conflicts with a. It warns and resets a to None. When
    // b's turn comes, a will no longer be active and is skipped, so b keeps Enable: ".E".
    EXPECT_EQ(planned, s.planned);
    // When a and b conflict with each other, each pass takes the first branch, which disables the
    // other only if its action is None, so both keep Enable: "EE".
    EXPECT_EQ(actionsOf(installer.installed), s.actions);
    EXPECT_EQ(namesOf(removals), s.removals);
    EXPECT_EQ(namesOf(enables), s.enables);
    EXPECT_EQ(installer.messageLog, s.messages);
    // Planning rewrites actions only; records leave the list only when uninstalls are carried out.
    EXPECT_EQ(installer.installed.size(), s.installed.size());
  }
}

TEST(ProviderFateTest, SummarisesWhatBecomesOfTheProviders) {
  struct Case {
    const char* label;
    std::vector<Recipe> providers;
    ProviderFate fate;
  } cases[] = {
      {"none", {}, ProviderFate::Gone},
      {"all uninstalled", {pkg("a").uninstall(), pkg("b").uninstall()},
       ProviderFate::Gone},
      {"one stays enabled", {pkg("a").uninstall(), pkg("b")},
       ProviderFate::Stays},
      {"one is being enabled", {pkg("a").off(), pkg("b").off().enable()},
       ProviderFate::Stays},
      {"one is being disabled", {pkg("a").uninstall(), pkg("b").disable()},
       ProviderFate::Disabled},
      {"one stays disabled", {pkg("a").off(), pkg("b").uninstall()},
       ProviderFate::Disabled},
      // What counts is the disabled state the package has now.
      {"disabled and being uninstalled", {pkg("a").off().uninstall()},
       ProviderFate::Disabled},
      {"enabled and scheduled for Enable is not active", {pkg("a").enable()},
       ProviderFate::Gone},
  };
  // providerFate looks only at each record's disabled flag and pendingAction. It returns Stays at
  // the first record that will be active; otherwise one disabled or disabling record turns Gone
  // into Disabled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Owns the records while providers holds raw pointers to them.
    std::vector<std::unique_ptr<Package>> owned;
    std::vector<Package*> providers;
    for (const Recipe& recipe : c.providers) {
      owned.push_back(build(recipe));
      providers.push_back(owned.back().get());
    }
    EXPECT_EQ(providerFate(providers), c.fate);
  }
}

// ---- carrying actions out -------------------------------------------------

class ExecuteActionsTest : public InstallerFixture {
 protected:
  // The sandbox tree; add() puts each record's database directory under /flash/var/pdb.
  ExecuteActionsTest()
      : InstallerFixture({"/flash", "/flash/boot", "/flash/var",
                          "/flash/var/pdb", "/ram"}) {}

  // Installs a record and gives it a database directory, with a "disabled"
  // file when it is disabled.
  Package& add(const Recipe& recipe) {
    installer_.installed.push_back(build(recipe));
    std::string dir = "/flash/var/pdb/" + recipe.name;
    sandbox_.makeDir(dir);
    // A disabled record gets a disabled file, so enabling it must stage an unlink of that file, as
    // the first test checks for a/disabled.
    if (recipe.disabled) sandbox_.writeFile(dir + "/disabled", "auto\n");
    return *installer_.installed.back();
  }

  std::string dbPath(const std::string& tail) const {
    return sandbox_.layout().database + tail;
  }
  // Finds the change staged for a database path; nullptr means nothing was staged for it.
  const ChangeSet::Entry* stagedInDatabase(const std::string& tail) const {
    return changes_.find(dbPath(tail));
  }
  // Compares addresses only, because an uninstalled record has been destroyed and a reference to
  // it must not be read.
  bool isInstalled(const Package* package) const {
    for (const auto& p : installer_.installed) {
      if (p.get() == package) return true;
    }
    return false;
  }

};

// e conflicts with a, which is being enabled, so planning schedules e for Disable, while u goes as
// asked. At Normal verbosity disables and enables are announced and uninstalls are not, and the
// disable must come before the enable.
TEST_F(ExecuteActionsTest, DisablesAndUninstallsBeforeEnablingAtVerbosity1) {
  Package& a = add(pkg("a").off().enable());
  Package& e = add(pkg("e").conflictsWith("a"));
  Package& u = add(pkg("u").uninstall());
  add(pkg("keep"));

  EXPECT_TRUE(applyPendingActions(installer_, changes_, Verbosity::Normal));

  EXPECT_EQ(installer_.messageLog,
            (std::vector<std::string>{"disabled e-1.0", "enabled a-1.0"}));
  std::string console = out_.str();
  size_t disabling = console.find("disabling e-1.0...");
  size_t enabling = console.find("enabling a-1.0...");
  ASSERT_NE(disabling, std::string::npos);
  ASSERT_NE(enabling, std::string::npos);
  EXPECT_LT(disabling, enabling);
  EXPECT_EQ(console.find("uninstall"), std::string::npos);

  // u's record is gone, so only its address is used from here on.
  EXPECT_FALSE(isInstalled(&u));
  ASSERT_EQ(installer_.installed.size(), 3u);
  EXPECT_FALSE(a.disabled);
  EXPECT_TRUE(e.disabled);
  EXPECT_EQ(a.pendingAction, PendingAction::None);
  EXPECT_EQ(e.pendingAction, PendingAction::None);

  // An uninstall unlinks the whole directory, a disable stages a disabled file, and an enable
  // unlinks that file.
  const ChangeSet::Entry* removedDir = stagedInDatabase("u/");
  ASSERT_NE(removedDir, nullptr);
  EXPECT_EQ(removedDir->kind, ChangeKind::Unlink);
  const ChangeSet::Entry* disabledFile = stagedInDatabase("e/disabled");
  ASSERT_NE(disabledFile, nullptr);
  EXPECT_EQ(disabledFile->kind, ChangeKind::StagedFile);
  const ChangeSet::Entry* enabledFile = stagedInDatabase("a/disabled");
  ASSERT_NE(enabledFile, nullptr);
  EXPECT_EQ(enabledFile->kind, ChangeKind::Unlink);
}

// At Detailed an uninstall gets both its status line and its logged line.
TEST_F(ExecuteActionsTest, UninstallsAreAnnouncedFromVerbosity2) {
  add(pkg("keep"));
  add(pkg("u").uninstall());

  EXPECT_TRUE(applyPendingActions(installer_, changes_, Verbosity::Detailed));

  EXPECT_EQ(installer_.messageLog,
            std::vector<std::string>{"uninstalled u-1.0"});
  EXPECT_NE(out_.str().find("uninstalling u-1.0..."), std::string::npos);
  ASSERT_EQ(installer_.installed.size(), 1u);
  EXPECT_EQ(installer_.installed[0]->name, "keep");
}

// keep stays active, so planning succeeds; Silent prints and logs nothing, yet both changes are
// still staged.
TEST_F(ExecuteActionsTest, VerbosityZeroCarriesOutSilently) {
  add(pkg("keep"));
  add(pkg("d").disable());
  add(pkg("u").uninstall());

  EXPECT_TRUE(applyPendingActions(installer_, changes_, Verbosity::Silent));

  EXPECT_TRUE(installer_.messageLog.empty());
  EXPECT_TRUE(out_.str().empty());
  EXPECT_NE(stagedInDatabase("d/disabled"), nullptr);
  EXPECT_NE(stagedInDatabase("u/"), nullptr);
}

// With a uninstalled and b disabled nothing would stay active. Planning resets both actions, logs
// the error, and returns false before anything is staged.
TEST_F(ExecuteActionsTest, FailedPlanCarriesNothingOut) {
  Package& a = add(pkg("a").uninstall());
  Package& b = add(pkg("b").disable());

  EXPECT_FALSE(applyPendingActions(installer_, changes_, Verbosity::Normal));

  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(installer_.installed.size(), 2u);
  EXPECT_EQ(a.pendingAction, PendingAction::None);
  EXPECT_EQ(b.pendingAction, PendingAction::None);
  EXPECT_EQ(installer_.messageLog,
            std::vector<std::string>{
                "ERROR: can not uninstall or disable all packages"});
}

// Here false means nothing was done, not a failure: an empty list and a lone package with no
// action both plan successfully but yield two empty lists.
TEST_F(ExecuteActionsTest, NothingToDoReportsNothingDone) {
  EXPECT_FALSE(applyPendingActions(installer_, changes_, Verbosity::Normal));
  add(pkg("a"));
  EXPECT_FALSE(applyPendingActions(installer_, changes_, Verbosity::Normal));
  EXPECT_TRUE(changes_.empty());
  EXPECT_TRUE(installer_.messageLog.empty());
}

// An enabled bundle record whose members the user all disabled is
// uninstalled; the members are not taken with it: they lose their link to
// the bundle and stay, disabled, as packages of their own.
TEST_F(ExecuteActionsTest, MembersOutliveTheirBundleRecord) {
  // settleBundles finds no member of suite that will be active, and not every member is leaving,
  // since both are disabled with None. Because suite itself is enabled, it is uninstalled while m1
  // and m2 keep None.
  add(pkg("keep"));
  add(pkg("m1").in("suite").off());
  add(pkg("m2").in("suite").off());
  add(pkg("suite").bundleRecord());
  // These link files give leaveBundle something to unlink for each member.
  for (const char* member : {"m1", "m2"}) {
    sandbox_.writeFile("/flash/var/pdb/" + std::string(member) + "/bundle",
                       "suite\n");
  }

  EXPECT_TRUE(applyPendingActions(installer_, changes_, Verbosity::Normal));

  EXPECT_EQ(findInstalled(installer_.installed, "suite"), nullptr);
  for (const char* member : {"m1", "m2"}) {
    SCOPED_TRACE(member);
    const Package* record = findInstalled(installer_.installed, member);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->disabled);
    EXPECT_EQ(record->bundle.name, "");
    const ChangeSet::Entry* link =
        stagedInDatabase(std::string(member) + "/bundle");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->kind, ChangeKind::Unlink);
    // A member's own directory is left alone; only its link to the bundle goes.
    EXPECT_EQ(stagedInDatabase(std::string(member) + "/"), nullptr);
  }
  EXPECT_NE(stagedInDatabase("suite/"), nullptr);
}

TEST_F(ExecuteActionsTest, RemoveInstalledUninstallsWithoutPlanning) {
  add(pkg("a").needs("b"));
  add(pkg("b"));

  // An unknown name returns false and stages nothing.
  EXPECT_FALSE(removeInstalled(installer_, changes_, "missing"));
  EXPECT_TRUE(changes_.empty());

  // Nothing stops it: planning would have kept b for a.
  EXPECT_TRUE(removeInstalled(installer_, changes_, "b"));
  ASSERT_EQ(installer_.installed.size(), 1u);
  EXPECT_EQ(installer_.installed[0]->name, "a");
  const ChangeSet::Entry* removedDir = stagedInDatabase("b/");
  ASSERT_NE(removedDir, nullptr);
  EXPECT_EQ(removedDir->kind, ChangeKind::Unlink);
  EXPECT_TRUE(installer_.messageLog.empty());
}

}  // namespace
