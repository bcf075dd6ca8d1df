#ifndef INSTALLER_TOOLS_QPK_RECIPE_H_
#define INSTALLER_TOOLS_QPK_RECIPE_H_

#include <string>

struct HeaderOptions;

// A recipe file: a package's description kept beside its tree, so that it
// lives in version control with the files. Plain lines:
//
//   # a comment
//   name = tool
//   version = 3.20.1
//   arch = powerpc
//   flags = 0x1
//   note = the tool, with a note
//   depends = system>=3.20          (repeat the line, or give several
//   provides = shell=1.0..2.0:-1     entries separated by spaces, for
//   conflicts = oldtool<=1.0         more)
//   variant = bin/tool=3
//   build-time = 1700000000
//   text2 = ..., text24 = ...
//   image = image.bin               (relative to the recipe's directory)
//
// White space around the key and the value is dropped. An option given on
// the command line replaces the recipe's value of the same key; a list
// option replaces the recipe's whole list.

// Reads the recipe file at path into *recipe, as if its values had been
// given as options. False with the reason (path and line) in *error.
bool readRecipeFile(const std::string& path, HeaderOptions* recipe,
                    std::string* error);

// Takes every value of the recipe that the command line did not give.
void applyRecipe(const HeaderOptions& recipe, HeaderOptions* options);

// The recipe that belongs to a tree: the tree's directory path with
// ".recipe" added ("pkg/tool" has "pkg/tool.recipe").
std::string recipePathFor(const std::string& tree);

#endif  // INSTALLER_TOOLS_QPK_RECIPE_H_
