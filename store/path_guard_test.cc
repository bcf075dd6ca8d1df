/*
 * Tests both checks. A table runs against isConfinedPath with "/flash" as root, and a sandbox tree
 * exercises PlacementGuard through links that lead out of the roots, within them, and to nothing,
 * plus a plain file. The last steps show that a cached answer outlives the link it was based on
 * until forget() is called.
 */
#include "store/path_guard.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/sandbox.h"

namespace {

TEST(PathGuardTest, ConfinedPaths) {
  struct Case {
    const char* path;
    bool confined;
  };
  // Only components that are exactly "." or ".." are refused, so "/flash/a..b/..." is confined.
  const Case cases[] = {
      {"/flash/bin/tool", true},
      {"/flash/a", true},
      {"/flash/.profile", true},
      {"/flash/a..b/...", true},
      {"/flash", false},
      {"/flash/", false},
      {"/flashy/a", false},
      {"/etc/passwd", false},
      {"flash/bin/tool", false},
      {"/flash/../etc/hosts", false},
      {"/flash/bin/..", false},
      {"/flash/./bin", false},
      {"/flash//bin", false},
      {"/flash/bin/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.confined, isConfinedPath(c.path, "/flash"));
  }
}

TEST(PathGuardTest, DirectoriesAreFollowedThroughTheirLinks) {
  Sandbox sandbox({"/flash", "/flash/real", "/ram", "/victim"});
  ASSERT_EQ(0, symlink(sandbox.path("/victim").c_str(),
                       sandbox.path("/flash/out").c_str()));
  // The relative target "real" resolves against the directory holding the link, so "/flash/in/new"
  // climbs to "/flash/in" and lands in "/flash/real".
  ASSERT_EQ(0, symlink("real", sandbox.path("/flash/in").c_str()));
  ASSERT_EQ(0, symlink(sandbox.path("/flash/none").c_str(),
                       sandbox.path("/flash/dangling").c_str()));
  ASSERT_TRUE(sandbox.writeFile("/flash/file", "x"));
  PlacementGuard guard({sandbox.path("/flash"), sandbox.path("/ram")});
  struct Case {
    const char* directory;
    Placement placement;
    const char* blocker;  // "" when none
  };
  const Case cases[] = {
      {"/flash", Placement::Inside, ""},
      {"/flash/real", Placement::Inside, ""},
      {"/flash/new/deeper", Placement::Inside, ""},
      {"/flash/in/new", Placement::Inside, ""},
      {"/ram/x", Placement::Inside, ""},
      {"/flash/out", Placement::Outside, "/flash/out"},
      {"/flash/out/new/deeper", Placement::Outside, "/flash/out"},
      {"/flash/dangling/new", Placement::Outside, "/flash/dangling"},
      {"/victim", Placement::Outside, "/victim"},
      {"/flash/file/new", Placement::NotADirectory, "/flash/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    std::string blocker;
    EXPECT_EQ(c.placement, guard.check(sandbox.path(c.directory), &blocker));
    // An Inside answer carries an empty blocker, and every other answer carries a sandbox path.
    EXPECT_EQ(*c.blocker == '\0' ? "" : sandbox.path(c.blocker), blocker);
  }
  // Answers are remembered until forgotten.
  unlink(sandbox.path("/flash/out").c_str());
  // The link is gone, but the cached Outside answer is still returned.
  EXPECT_EQ(Placement::Outside,
            guard.check(sandbox.path("/flash/out"), nullptr));
  guard.forget();
  // With the cache cleared, "/flash/out" no longer exists. The walk climbs to "/flash", which lies
  // inside a root.
  EXPECT_EQ(Placement::Inside,
            guard.check(sandbox.path("/flash/out"), nullptr));
}

}  // namespace
