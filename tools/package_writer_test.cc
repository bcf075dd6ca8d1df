/*
 * Checks the streaming writer against the in-memory builder: a package and a bundle, signed and
 * not, must come out byte for byte the same as buildPackage and buildBundle make from the same
 * inputs. It also checks that progress rises from zero to the total and that an input file changed
 * after measuring fails with nothing left in /out. The fixture keeps a sandbox with /in and /out.
 * treeFile writes numbered source files under /in, and written runs a write through an OutputFile,
 * committing it only on success.
 */
#include "tools/package_writer.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/package.h"
#include "pkgfile/package_format.h"
#include "tests/sandbox.h"
#include "tools/package_builder.h"
#include "tools/qpk_files.h"
#include "tools/signer.h"

namespace {

// Bytes that compress poorly, so that the deflate output spans many of the
// writer's blocks.
std::string noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    // A linear congruential step. The top byte is taken because the low bits of such generators
    // repeat quickly.
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

class PackageWriterTest : public ::testing::Test {
 protected:
  PackageWriterTest() : sandbox_({"/in", "/out"}) {}

  TreeFile treeFile(const std::string& name, const std::string& data,
                    uint16_t mode = kModeRegularFile | 0644) {
    // count_ gives each source a unique name /in/0, /in/1 and so on. InputThatChangedIsAnError
    // relies on its first file being /in/0.
    const std::string source = "/in/" + std::to_string(count_++);
    sandbox_.writeFile(source, data);
    TreeFile file;
    file.source = sandbox_.path(source);
    file.name = name;
    file.mode = mode;
    file.size = data.size();
    return file;
  }

  // Writes through an OutputFile to /out/NAME; the file's bytes, or
  // "failed: REASON".
  template <typename Write>
  std::string written(const std::string& name, Write write) {
    OutputFile out;
    std::string error;
    const std::string path = sandbox_.path("/out/" + name);
    // commit runs only after open and write succeed. Without it nothing appears in /out, as
    // InputThatChangedIsAnError checks.
    if (!out.open(path, 0644, &error) || !write(&out, &error) ||
        !out.commit(true, &error)) {
      return "failed: " + error;
    }
    return sandbox_.readFile("/out/" + name);
  }

  Sandbox sandbox_;
  int count_ = 0;
};

// Streamed, a package comes out byte for byte as the builder makes it in
// memory from the same files: same parts, same deflate stream, same
// signature.
TEST_F(PackageWriterTest, PackageMatchesTheBuilderByteForByte) {
  // 3 MiB and 17 bytes crosses the 1 MiB progress step several times and makes the deflate output
  // span many 64 KiB blocks.
  const std::string big = noise(3 * 1024 * 1024 + 17, 7);
  const std::string image = noise(200 * 1024, 9);
  PackageSource source;
  source.header.name = "tool";
  source.header.version = makeVersion(3, 20, 'f', 1);
  source.header.buildTime = 1700000000;
  source.header.flags = kFlagMadeMagicA;
  source.header.note = std::string("a note");
  source.header.depends = std::vector<DependencyEntry>{{"system", 1, 0, 0}};
  source.files = {treeFile("bin/tool", "#!/bin/sh\n", kModeRegularFile | 0755),
                  treeFile("lib/big", big), treeFile("etc/empty", "")};
  // The variant is set to 3 to match the builder entry for bin/tool below.
  source.files[0].variant = 3;
  source.imagePath = sandbox_.path("/in/image");
  sandbox_.writeFile("/in/image", image);

  std::vector<std::pair<uint64_t, uint64_t>> told;
  const std::string streamed = written("tool.qpk", [&](OutputFile* out,
                                                       std::string* error) {
    return writePackage(
        source, kMagicA, developmentKey(), out,
        [&told](uint64_t done, uint64_t total) { told.emplace_back(done, total); },
        error);
  });

  PackageRecipe recipe;
  // Assigning through the base reference copies only the header fields into the recipe.
  static_cast<HeaderRecipe&>(recipe) = source.header;
  recipe.imageData = image;
  recipe.filesPayload = compressFiles(
      {{"bin/tool", "#!/bin/sh\n", kModeRegularFile | 0755, 3},
       {"lib/big", big, kModeRegularFile | 0644, 0},
       {"etc/empty", "", kModeRegularFile | 0644, 0}});
  // EXPECT_TRUE on == avoids printing multi-megabyte strings on failure; only the first 200 bytes
  // are shown.
  EXPECT_TRUE(buildPackage(recipe, kMagicA) == streamed)
      << streamed.substr(0, 200);

  // Progress runs from nothing to everything, never backwards.
  const uint64_t total = big.size() + image.size() + 10;
  // At least the first report, one step report and the final report.
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(std::make_pair(uint64_t{0}, total), told.front());
  EXPECT_EQ(std::make_pair(total, total), told.back());
  for (size_t i = 1; i < told.size(); ++i) {
    EXPECT_LE(told[i - 1].first, told[i].first);
  }
}

TEST_F(PackageWriterTest, BundleMatchesTheBuilderSignedOrNot) {
  PackageRecipe one;
  one.name = "one";
  one.version = 1;
  one.filesPayload = compressFiles({{"bin/one", "one"}});
  PackageRecipe two = one;
  two.name = "two";
  std::vector<BundleMember> members;
  for (const PackageRecipe& recipe : {one, two}) {
    const std::string file = buildPackage(recipe);
    const std::string path = "/in/" + recipe.name + ".qpk";
    sandbox_.writeFile(path, file);
    BundleMember member;
    member.path = sandbox_.path(path);
    member.size = file.size();
    // memberSignatureOf takes the body, after the file header.
    ASSERT_TRUE(memberSignatureOf(file.substr(kFileHeaderSize),
                                  &member.signature));
    members.push_back(member);
  }
  for (bool sealed : {true, false}) {
    SCOPED_TRACE(sealed);
    BundleSource source;
    source.header.name = "both";
    source.header.version = 2;
    source.header.note = std::string("two members");
    source.bundleList = std::vector<DependencyEntry>{{"two", 0, 0, 0}};
    source.key = sealed ? &developmentKey() : nullptr;
    source.members = members;
    const std::string streamed = written(
        "both.qpk", [&](OutputFile* out, std::string* error) {
          return writeBundle(source, out, nullptr, error);
        });

    BundleRecipe recipe;
    static_cast<HeaderRecipe&>(recipe) = source.header;
    // An empty image, because writeBundle without an image path still writes an empty ImageData
    // part.
    recipe.imageData = std::string();
    recipe.bundleList = source.bundleList;
    recipe.bundleSignature = sealed;
    recipe.members = {one, two};
    EXPECT_TRUE(buildBundle(recipe) == streamed);
  }
}

// A file that changes between the walk of the tree and the writing is not
// packed with a size its entry does not state.
TEST_F(PackageWriterTest, InputThatChangedIsAnError) {
  PackageSource source;
  source.header.name = "tool";
  source.files = {treeFile("bin/tool", "four")};
  // Overwrites /in/0, the first source, with 10 bytes where 4 were measured.
  sandbox_.writeFile("/in/0", "longer now");
  EXPECT_EQ("failed: " + source.files[0].source +
                ": changed while the package was made",
            written("tool.qpk", [&](OutputFile* out, std::string* error) {
              return writePackage(source, kMagicA, developmentKey(), out,
                                  nullptr, error);
            }));
  EXPECT_EQ(std::vector<std::string>{}, sandbox_.list("/out"));
}

}  // namespace
