/*
 * Relations between package records: dependency and provision matching, dependency and conflict
 * tests that reach into bundle members, ordering by version then build time, display strings, and
 * lookups over the installed list. satisfies and providesFor are the base tests. dependsOn and
 * conflictsWith build on them and recurse through members, and the finders apply them to the list
 * in order.
 */
#include "model/package.h"

PackageInfo::~PackageInfo() = default;

// Any value the switch does not name falls through to "", like None.
const char* pendingActionWord(PendingAction action) {
  switch (action) {
    case PendingAction::Uninstall: return "uninstall";
    case PendingAction::Enable: return "enable";
    case PendingAction::Disable: return "disable";
    case PendingAction::None: break;
  }
  return "";
}

// A minimum of 0 always passes, and a maximum of 0 sets no upper limit. For version 3.5, the range
// 3.0..3.4 fails on the upper bound.
bool satisfies(const PackageInfo& package, const DependencyEntry& entry) {
  return package.name == entry.name && package.version >= entry.minVersion &&
         (entry.maxVersion == 0 || package.version <= entry.maxVersion);
}

// The two ranges match unless one lies wholly past the other. Each test is skipped when either
// bound it compares is open (0). A provision of 3.0..3.4 against a wanted minimum of 3.5 fails
// here because 3.4 < 3.5.
bool provisionMatches(const DependencyEntry& provision,
                      const DependencyEntry& entry) {
  if (provision.name != entry.name) return false;
  if (provision.minVersion != 0 && entry.maxVersion != 0 &&
      provision.minVersion > entry.maxVersion) {
    return false;
  }
  if (provision.maxVersion != 0 && entry.minVersion != 0 &&
      provision.maxVersion < entry.minVersion) {
    return false;
  }
  return true;
}

bool providesFor(const PackageInfo& package, const DependencyEntry& entry) {
  for (const DependencyEntry& provision : package.provides) {
    if (provisionMatches(provision, entry)) return true;
  }
  return false;
}

// The recursion can reach a member of b, or a member of a against b. It ends because each call
// goes one level deeper into members.
bool dependsOn(const PackageInfo& a, const PackageInfo& b) {
  for (const DependencyEntry& dependency : a.depends) {
    if (satisfies(b, dependency) || providesFor(b, dependency)) return true;
  }
  for (const auto& member : b.members) {
    if (dependsOn(a, *member)) return true;
  }
  for (const auto& member : a.members) {
    if (dependsOn(*member, b)) return true;
  }
  return false;
}

// The checks run in a fixed order, and the first provision rule that applies returns at once. As a
// result, a later check never overrides an earlier precedence verdict.
bool conflictsWith(const PackageInfo& a, const PackageInfo& b) {
  if (isPlaceholder(a) || isPlaceholder(b)) return false;
  for (const DependencyEntry& conflict : a.conflicts) {
    if (satisfies(b, conflict)) return true;
  }
  // b offers a's name: it conflicts only when it yields to a.
  for (const DependencyEntry& provision : b.provides) {
    if (provision.name == a.name) return provision.precedence < 0;
  }
  for (const DependencyEntry& own : a.provides) {
    // a offering b's own name replaces b unless a's precedence is negative.
    if (own.name == b.name) return own.precedence >= 0;
    for (const DependencyEntry& other : b.provides) {
      // For a shared provided name, only the higher precedence conflicts. With equal precedence,
      // neither side conflicts with the other.
      if (own.name == other.name) return own.precedence > other.precedence;
    }
  }
  for (const DependencyEntry& conflict : a.conflicts) {
    if (providesFor(b, conflict)) return true;
  }
  for (const auto& member : b.members) {
    if (member->name == a.name) return true;
  }
  for (const auto& member : a.members) {
    if (conflictsWith(*member, b)) return true;
  }
  return false;
}

bool coversName(const PackageInfo& package, const std::string& name) {
  if (package.name == name) return true;
  for (const auto& member : package.members) {
    if (member->name == name) return true;
  }
  return false;
}

namespace {

const PackageInfo* memberNamed(const PackageInfo& bundle,
                               const std::string& name) {
  for (const auto& member : bundle.members) {
    if (member->name == name) return member.get();
  }
  return nullptr;
}

}  // namespace

// When a has a member named like b, that member takes a's place. When b has a member named like a,
// that member takes a's place, b becomes the old a, and the sign flips so the result still reads
// from first's side.
int comparePackages(const PackageInfo& first, const PackageInfo& second) {
  const PackageInfo* a = &first;
  const PackageInfo* b = &second;
  int sign = 1;
  // Each step descends into a member, so the walk ends with the nesting.
  for (;;) {
    if (a->name == b->name) {
      if (a->version != b->version) return a->version > b->version ? sign : -sign;
      if (a->buildTime != b->buildTime) {
        return a->buildTime > b->buildTime ? sign : -sign;
      }
      return 0;
    }
    if (const PackageInfo* member = memberNamed(*a, b->name)) {
      a = member;
      continue;
    }
    if (const PackageInfo* member = memberNamed(*b, a->name)) {
      const PackageInfo* old_a = a;
      a = member;
      b = old_a;
      sign = -sign;
      continue;
    }
    return 0;
  }
}

int comparePackagesInverted(const PackageInfo& a, const PackageInfo& b) {
  return -comparePackages(a, b);
}

std::string displayText(const PackageInfo& package) {
  return package.name + "-" + formatVersion(package.version);
}

std::string displayText(const DependencyEntry& entry) {
  if (entry.minVersion == 0) return entry.name;
  return entry.name + "-" + formatVersion(entry.minVersion);
}

// Both bounds are the version, so only that exact version satisfies the link.
DependencyEntry bundleLink(const PackageInfo& package) {
  DependencyEntry link;
  link.name = package.name;
  link.minVersion = package.version;
  link.maxVersion = package.version;
  return link;
}

long findInstalledIndex(const PackageList& installed, const std::string& name) {
  for (size_t i = 0; i < installed.size(); ++i) {
    if (installed[i]->name == name) return static_cast<long>(i);
  }
  return -1;
}

Package* findInstalled(const PackageList& installed, const std::string& name) {
  long index = findInstalledIndex(installed, name);
  return index < 0 ? nullptr : installed[index].get();
}

Package* findProvider(const PackageList& installed, const std::string& name) {
  // With both bounds open, any provision of the name matches, whatever its range.
  DependencyEntry open_entry;
  open_entry.name = name;
  Package* last = nullptr;
  for (const auto& package : installed) {
    // Disabled matches are remembered but the scan goes on, so a later enabled match still wins.
    if (package->name != name && !providesFor(*package, open_entry)) continue;
    if (!package->disabled) return package.get();
    last = package.get();
  }
  return last;
}

std::vector<Package*> collectProviders(const PackageList& installed,
                                       const DependencyEntry& entry,
                                       bool includeDisabled) {
  std::vector<Package*> providers;
  for (const auto& package : installed) {
    // Placeholders never count as providers, even when disabled packages are included.
    if (isPlaceholder(*package)) continue;
    if (package->disabled && !includeDisabled) continue;
    if (satisfies(*package, entry) || providesFor(*package, entry)) {
      providers.push_back(package.get());
    }
  }
  return providers;
}

Package* findConflicting(const PackageList& installed,
                         const PackageInfo& candidate) {
  for (const auto& package : installed) {
    // Only the installed package's side of the relation is asked; the candidate's conflict list is
    // not consulted.
    if (!package->disabled && conflictsWith(*package, candidate)) {
      return package.get();
    }
  }
  return nullptr;
}
