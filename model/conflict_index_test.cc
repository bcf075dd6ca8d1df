#include "model/conflict_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Random installed sets over a handful of names, so that every way two
// packages can be related (a conflict naming the other or one of its
// provisions, a provision of the other's name, a provision both offer with
// any precedences, members) turns up again and again.
class RandomWorld {
 public:
  explicit RandomWorld(unsigned seed) : random_(seed) {}

  PackageList make() {
    PackageList installed;
    const int count = 2 + pick(12);
    for (int i = 0; i < count; ++i) {
      auto package = std::make_unique<Package>();
      package->name = name();
      package->version = static_cast<Version>(1 + pick(3));
      package->buildTime = 1;
      if (pick(10) == 0) {
        package->version = 0xFFFFFFFFu;  // a placeholder
        package->buildTime = 0xFFFFFFFFu;
      }
      for (int n = pick(3); n > 0; --n) {
        DependencyEntry provision = entry();
        provision.precedence = pick(3) - 1;
        package->provides.push_back(provision);
      }
      for (int n = pick(3); n > 0; --n) package->conflicts.push_back(entry());
      if (pick(8) == 0) {
        for (int n = 1 + pick(2); n > 0; --n) {
          auto member = std::make_unique<PackageInfo>();
          member->name = name();
          member->version = 1;
          if (pick(2) == 0) member->conflicts.push_back(entry());
          package->members.push_back(std::move(member));
        }
      }
      installed.push_back(std::move(package));
    }
    return installed;
  }

 private:
  int pick(int below) {
    return std::uniform_int_distribution<int>(0, below - 1)(random_);
  }
  std::string name() {
    static const char* const kNames[] = {"a", "b", "c", "d", "e", "f"};
    return kNames[pick(6)];
  }
  DependencyEntry entry() {
    DependencyEntry e;
    e.name = name();
    e.minVersion = static_cast<Version>(pick(3));
    e.maxVersion = pick(2) == 0 ? 0 : static_cast<Version>(1 + pick(3));
    return e;
  }

  std::mt19937 random_;
};

std::string describe(const Package& package) {
  std::string text = package.name + "-" + std::to_string(package.version);
  for (const DependencyEntry& p : package.provides) {
    text += " provides " + p.name + "/" + std::to_string(p.precedence);
  }
  for (const DependencyEntry& c : package.conflicts) {
    text += " conflicts " + c.name + "[" + std::to_string(c.minVersion) + "," +
            std::to_string(c.maxVersion) + "]";
  }
  for (const auto& member : package.members) {
    text += " member " + member->name;
  }
  return text;
}

// No pair that conflictsWith relates, in either direction, is left out, and
// the positions come in list order: walking them decides what walking the
// whole list decides.
TEST(ConflictIndexTest, ListsEveryPackageThatConflictsEitherWay) {
  int relatedPairs = 0;
  for (unsigned seed = 0; seed < 2000; ++seed) {
    PackageList installed = RandomWorld(seed).make();
    ConflictIndex index(installed);
    for (size_t p = 0; p < installed.size(); ++p) {
      std::vector<size_t> listed = index.mayConflict(p);
      ASSERT_TRUE(std::is_sorted(listed.begin(), listed.end()));
      ASSERT_EQ(listed.end(), std::adjacent_find(listed.begin(), listed.end()));
      for (size_t q = 0; q < installed.size(); ++q) {
        const Package& a = *installed[p];
        const Package& b = *installed[q];
        if (!conflictsWith(a, b) && !conflictsWith(b, a)) continue;
        ++relatedPairs;
        EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), q))
            << "seed " << seed << ": " << describe(a) << " / " << describe(b);
      }
    }
  }
  // The worlds are dense enough to mean something.
  EXPECT_GT(relatedPairs, 10000);
}

// Packages that share no name are not listed: the index is what makes a
// large set cheap to plan.
TEST(ConflictIndexTest, LeavesOutPackagesWithoutANameInCommon) {
  PackageList installed;
  for (const char* name :
       {"tool", "lib", "other", "tool-fan", "feature-user"}) {
    installed.push_back(std::make_unique<Package>());
    installed.back()->name = name;
  }
  installed[1]->provides.push_back({"feature", 0, 0, 0});
  installed[3]->conflicts.push_back({"tool", 0, 0, 0});
  installed[4]->conflicts.push_back({"feature", 0, 0, 0});
  ConflictIndex index(installed);
  EXPECT_EQ((std::vector<size_t>{0, 3}), index.mayConflict(0));
  EXPECT_EQ((std::vector<size_t>{1, 4}), index.mayConflict(1));
  EXPECT_EQ(std::vector<size_t>{2}, index.mayConflict(2));

  // A package with members is related to everything.
  installed[2]->members.push_back(std::make_unique<PackageInfo>());
  ConflictIndex withMembers(installed);
  EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3, 4}), withMembers.mayConflict(2));
  EXPECT_EQ((std::vector<size_t>{0, 2, 3}), withMembers.mayConflict(0));
}

}  // namespace
