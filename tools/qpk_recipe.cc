/*
 * Parses a recipe file of KEY = VALUE lines into a HeaderOptions, merges it under the options the
 * command line already set, and finds the recipe path beside a package tree. readRecipeFile fills
 * a separate HeaderOptions. applyRecipe then copies from it only into fields that are still empty,
 * so command-line values win and a recipe list never adds to a command-line list.
 */
#include "tools/qpk_recipe.h"

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tools/qpk_build.h"
#include "tools/qpk_files.h"

namespace {

// Strips spaces, tabs and carriage returns from both ends. All-blank text gives an empty string,
// so blank lines and CRLF line endings end up the same as empty ones.
std::string trimmed(const std::string& text) {
  const char* space = " \t\r";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// Entries separated by white space or commas.
void addWords(const std::string& value, std::vector<std::string>* list) {
  std::string word;
  // The appended space ends the last word, so "a, b" gives "a" and "b". Runs of separators add
  // nothing. Each call appends to the list, so a repeated key adds to the earlier entries.
  for (char c : value + " ") {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!word.empty()) list->push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
}

}  // namespace

bool readRecipeFile(const std::string& path, HeaderOptions* recipe,
                    std::string* error) {
  std::string text;
  if (!readWholeFile(path, &text, error)) return false;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // Everything up to and including the last slash, or empty for a bare name: "pkg/tool.recipe"
  // gives "pkg/".
  const std::string directory =
      path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/') + 1);
  while (std::getline(lines, line)) {
    ++number;
    const std::string content = trimmed(line);
    // Skipped lines are still counted, so line numbers in errors match the file.
    if (content.empty() || content[0] == '#') continue;
    // Only the first = splits, so a value may hold = itself, as in "shell=1.0..2.0:-1".
    const size_t equals = content.find('=');
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (equals == std::string::npos) {
      *error = where + "expected KEY = VALUE";
      return false;
    }
    const std::string key = trimmed(content.substr(0, equals));
    const std::string value = trimmed(content.substr(equals + 1));
    if (key == "name") {
      recipe->name = value;
    } else if (key == "version") {
      recipe->version = value;
    } else if (key == "build-time") {
      recipe->buildTime = value;
    } else if (key == "arch") {
      recipe->recipe.architecture = value;
    } else if (key == "flags") {
      recipe->flags = value;
    } else if (key == "note") {
      recipe->recipe.note = value;
    } else if (key == "text2") {
      recipe->recipe.text2 = value;
    } else if (key == "text24") {
      recipe->recipe.text24 = value;
    } else if (key == "depends") {
      addWords(value, &recipe->depends);
    } else if (key == "provides") {
      addWords(value, &recipe->provides);
    } else if (key == "conflicts") {
      addWords(value, &recipe->conflicts);
    } else if (key == "variant") {
      addWords(value, &recipe->variants);
    } else if (key == "image") {
      // A relative image path is joined to the recipe's directory. An absolute or empty one is
      // kept as given.
      recipe->image =
          !value.empty() && value[0] != '/' ? directory + value : value;
    } else {
      *error = where + "unknown key \"" + key +
               "\" (known: name, version, build-time, arch, flags, note, "
               "text2, text24, depends, provides, conflicts, variant, image)";
      return false;
    }
  }
  return true;
}

// An empty option on the command line cannot be told from an absent one, so the recipe's value
// fills it.
void applyRecipe(const HeaderOptions& recipe, HeaderOptions* options) {
  auto take = [](const std::string& from, std::string* to) {
    if (to->empty()) *to = from;
  };
  take(recipe.name, &options->name);
  take(recipe.version, &options->version);
  take(recipe.buildTime, &options->buildTime);
  take(recipe.flags, &options->flags);
  take(recipe.image, &options->image);
  HeaderRecipe& header = options->recipe;
  if (!header.architecture) header.architecture = recipe.recipe.architecture;
  if (!header.note) header.note = recipe.recipe.note;
  if (!header.text2) header.text2 = recipe.recipe.text2;
  if (!header.text24) header.text24 = recipe.recipe.text24;
  auto takeList = [](const std::vector<std::string>& from,
                     std::vector<std::string>* to) {
    if (to->empty()) *to = from;
  };
  takeList(recipe.depends, &options->depends);
  takeList(recipe.provides, &options->provides);
  takeList(recipe.conflicts, &options->conflicts);
  takeList(recipe.variants, &options->variants);
}

// A tree that realpath cannot resolve keeps its path as given. Trailing slashes are dropped, but a
// lone "/" is kept.
std::string recipePathFor(const std::string& tree) {
  char resolved[PATH_MAX];
  std::string path = realpath(tree.c_str(), resolved) != nullptr
                         ? std::string(resolved)
                         : tree;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + ".recipe";
}
