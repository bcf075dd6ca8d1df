#ifndef INSTALLER_MODEL_CONFLICT_INDEX_H_
#define INSTALLER_MODEL_CONFLICT_INDEX_H_

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/package.h"

// For each package of an installed list, the positions of the packages that
// may conflict with it in either direction: a superset of every Q with
// conflictsWith (P, Q) or conflictsWith (Q, P). Every rule of conflictsWith
// needs a name in common (a conflict entry naming the other package or one
// of its provisions, a provision of the other's name, a provision both
// offer, a member of the other's name), so the packages that share no such
// name can be passed over without asking. The planner walks only these
// instead of the whole list for every package it looks at; a package with
// members of its own is related to everything and gets the whole list.
//
// The list is borrowed: it must not gain, lose or reorder packages, nor
// change their names, provisions, conflicts or members, while the index is
// used.
class ConflictIndex {
 public:
  explicit ConflictIndex(const PackageList& installed);

  // Positions in the list, ascending, without duplicates; position itself
  // may be among them.
  std::vector<size_t> mayConflict(size_t position) const;

 private:
  void add(std::unordered_map<std::string, std::vector<size_t>>* map,
           const std::string& name, size_t position);
  void collect(const std::unordered_map<std::string, std::vector<size_t>>& map,
               const std::string& name, std::vector<size_t>* out) const;

  const PackageList& installed_;
  // Packages by their name and by every name they provide.
  std::unordered_map<std::string, std::vector<size_t>> answering_;
  // Packages by every name in their conflict lists.
  std::unordered_map<std::string, std::vector<size_t>> conflicting_;
  // Packages with members, which conflict by their members' names.
  std::vector<size_t> withMembers_;
};

#endif  // INSTALLER_MODEL_CONFLICT_INDEX_H_
