#include "model/conflict_index.h"

#include <algorithm>

ConflictIndex::ConflictIndex(const PackageList& installed)
    : installed_(installed) {
  for (size_t position = 0; position < installed.size(); ++position) {
    const Package& package = *installed[position];
    add(&answering_, package.name, position);
    for (const DependencyEntry& provision : package.provides) {
      add(&answering_, provision.name, position);
    }
    for (const DependencyEntry& conflict : package.conflicts) {
      add(&conflicting_, conflict.name, position);
    }
    if (!package.members.empty()) withMembers_.push_back(position);
  }
}

void ConflictIndex::add(
    std::unordered_map<std::string, std::vector<size_t>>* map,
    const std::string& name, size_t position) {
  std::vector<size_t>& positions = (*map)[name];
  if (positions.empty() || positions.back() != position) {
    positions.push_back(position);
  }
}

void ConflictIndex::collect(
    const std::unordered_map<std::string, std::vector<size_t>>& map,
    const std::string& name, std::vector<size_t>* out) const {
  auto found = map.find(name);
  if (found == map.end()) return;
  out->insert(out->end(), found->second.begin(), found->second.end());
}

std::vector<size_t> ConflictIndex::mayConflict(size_t position) const {
  const Package& package = *installed_[position];
  std::vector<size_t> related;
  if (!package.members.empty()) {
    // Its members' relations reach any package by any name.
    related.reserve(installed_.size());
    for (size_t other = 0; other < installed_.size(); ++other) {
      related.push_back(other);
    }
    return related;
  }
  // P conflicts with Q: Q answers to a name P conflicts with, Q provides
  // P's name, Q answers to a name P provides, or Q has members.
  // Q conflicts with P: Q conflicts with P's name or with a name P
  // provides, or Q answers to a name P provides or to P's name.
  collect(answering_, package.name, &related);
  collect(conflicting_, package.name, &related);
  for (const DependencyEntry& conflict : package.conflicts) {
    collect(answering_, conflict.name, &related);
  }
  for (const DependencyEntry& provision : package.provides) {
    collect(answering_, provision.name, &related);
    collect(conflicting_, provision.name, &related);
  }
  related.insert(related.end(), withMembers_.begin(), withMembers_.end());
  std::sort(related.begin(), related.end());
  related.erase(std::unique(related.begin(), related.end()), related.end());
  return related;
}
