#include "model/planner.h"

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/conflict_index.h"
#include "model/console.h"
#include "model/install_check.h"

namespace {

// A package that will be active after this run: enabled and left alone, or
// disabled and about to be enabled.
bool willBeActive(const Package& package) {
  return package.disabled ? package.pendingAction == PendingAction::Enable
                          : package.pendingAction == PendingAction::None;
}

// Wider than willBeActive: an enabled package scheduled for Enable is
// selected, though as a provider it does not count as active.
bool isSelected(const Package& package) {
  return package.pendingAction == PendingAction::Enable ||
         (package.pendingAction == PendingAction::None && !package.disabled);
}

bool isRemoval(PendingAction action) {
  return action == PendingAction::Uninstall ||
         action == PendingAction::Disable;
}

// Orders packages the way candidates are ordered. The records come from the
// installed list, so they are Packages.
std::vector<Package*> orderLikeCandidates(Console& console,
                                          const std::vector<Package*>& list) {
  std::vector<PackageInfo*> infos(list.begin(), list.end());
  selectCandidates(console, &infos, false, false);
  std::vector<Package*> ordered;
  ordered.reserve(infos.size());
  for (PackageInfo* info : infos) {
    ordered.push_back(static_cast<Package*>(info));
  }
  return ordered;
}

// The installed packages that could serve an entry of a given name: those
// of that name and those with a provision of that name, in list order,
// placeholders left out. Planning asks for providers thousands of times
// over a list that does not change meanwhile (the cascade restarts after
// every change), so a scan of the whole list each time would make planning
// a large set take seconds. Filtering the short list gives exactly what
// collectProviders gives with disabled packages included.
class ProviderIndex {
 public:
  explicit ProviderIndex(const PackageList& installed) {
    for (const auto& package : installed) {
      if (isPlaceholder(*package)) continue;
      add(package->name, package.get());
      for (const DependencyEntry& provision : package->provides) {
        add(provision.name, package.get());
      }
    }
  }

  std::vector<Package*> collect(const DependencyEntry& entry) const {
    std::vector<Package*> providers;
    auto found = byName_.find(entry.name);
    if (found == byName_.end()) return providers;
    for (Package* package : found->second) {
      if (satisfies(*package, entry) || providesFor(*package, entry)) {
        providers.push_back(package);
      }
    }
    return providers;
  }

 private:
  void add(const std::string& name, Package* package) {
    std::vector<Package*>& packages = byName_[name];
    // A package comes once per name even when it offers that name twice.
    if (packages.empty() || packages.back() != package) {
      packages.push_back(package);
    }
  }

  std::unordered_map<std::string, std::vector<Package*>> byName_;
};

// One planning run over the installed records. They must not gain or lose
// records while the planner lives.
class Planner {
 public:
  Planner(Console& console, PackageList& installed, Verbosity verbosity)
      : console_(console),
        installed_(installed),
        verbose_(verbosity != Verbosity::Silent),
        providers_(installed),
        conflicts_(installed) {}

  bool plan(std::vector<Package*>* removals, std::vector<Package*>* enables);

 private:
  PackageList& installed() { return installed_; }

  void followBundle();
  void keepDependencies(Package& package);
  void keepProvider(Package& provider, const Package& dependent);
  void resolveConflicts(size_t position);
  void cascadeUnsatisfied();
  bool cascadeStep(Package& package);
  void settleBundles();

  Console& console_;
  PackageList& installed_;
  const bool verbose_;
  const ProviderIndex providers_;
  // Looking at only the packages that share a name with P gives the same
  // decisions as the whole list: conflictsWith is false for all the others.
  const ConflictIndex conflicts_;
};

void Planner::followBundle() {
  for (const auto& member : installed()) {
    if (member->bundle.name.empty()) continue;
    const Package* bundle = findInstalled(installed(), member->bundle.name);
    if (bundle == nullptr) continue;
    switch (bundle->pendingAction) {
      case PendingAction::Uninstall:
        member->pendingAction = PendingAction::Uninstall;
        break;
      case PendingAction::Disable:
        if (member->pendingAction != PendingAction::Uninstall) {
          member->pendingAction = PendingAction::Disable;
        }
        break;
      case PendingAction::Enable:
        if (member->disabled) member->pendingAction = PendingAction::Enable;
        break;
      case PendingAction::None:
        break;
    }
  }
}

void Planner::keepDependencies(Package& package) {
  if (!package.bundle.name.empty()) {
    if (Package* bundle = findInstalled(installed(), package.bundle.name)) {
      keepProvider(*bundle, package);
    }
  }
  for (const DependencyEntry& dependency : package.depends) {
    std::vector<Package*> providers = providers_.collect(dependency);
    if (providerFate(providers) == ProviderFate::Stays) continue;
    // Nothing can serve this dependency; the cascade removes the package,
    // so its other dependencies need not be kept either.
    if (providers.empty()) return;
    providers = orderLikeCandidates(console_, providers);
    keepProvider(*providers.back(), package);
  }
}

void Planner::keepProvider(Package& provider, const Package& dependent) {
  if (isRemoval(provider.pendingAction)) {
    if (verbose_) {
      console_.warning("can not %s %s: %s depends on it",
                         pendingActionWord(provider.pendingAction),
                         displayText(provider).c_str(), dependent.name.c_str());
    }
    // A disabled provider whose removal is cancelled stays disabled.
    provider.pendingAction = PendingAction::None;
  } else if (!provider.disabled) {
    return;
  } else {
    provider.pendingAction = PendingAction::Enable;
  }
  keepDependencies(provider);
}

void Planner::resolveConflicts(size_t position) {
  Package& package = *installed()[position];
  for (size_t index : conflicts_.mayConflict(position)) {
    Package& other = *installed()[index];
    if (&other == &package || !willBeActive(other)) continue;
    if (conflictsWith(package, other)) {
      // A package being enabled is left alone here; its own pass decides.
      if (other.pendingAction == PendingAction::None) {
        other.pendingAction = PendingAction::Disable;
      }
    } else if (package.pendingAction == PendingAction::Enable &&
               conflictsWith(other, package)) {
      if (other.pendingAction == PendingAction::None) {
        other.pendingAction = PendingAction::Disable;
      } else if (other.pendingAction == PendingAction::Enable) {
        if (verbose_) {
          console_.warning("can not enable %s: %s conflicts with it",
                             package.name.c_str(),
                             displayText(other).c_str());
        }
        package.pendingAction = PendingAction::None;
        return;
      }
    }
  }
}

// Moves the package towards Uninstall or Disable by one step when one of
// its dependencies has lost its active providers; false when nothing had to
// change. What it decides rests only on the package's own state and that
// of the providers of its dependencies.
bool Planner::cascadeStep(Package& package) {
  for (const DependencyEntry& dependency : package.depends) {
    ProviderFate fate = providerFate(providers_.collect(dependency));
    if (fate == ProviderFate::Gone) {
      if (package.pendingAction != PendingAction::Uninstall) {
        package.pendingAction = PendingAction::Uninstall;
        return true;
      }
    } else if (fate == ProviderFate::Disabled) {
      bool staysDisabled = package.disabled &&
                           package.pendingAction == PendingAction::None;
      if (!isRemoval(package.pendingAction) && !staysDisabled) {
        package.pendingAction = PendingAction::Disable;
        return true;
      }
    }
  }
  return false;
}

// Makes one step at a time, always at the first package in list order that
// has one to make, until none has: the order decides some outcomes (a
// package may see a provider gone before it sees it disabled), so it is
// kept. Rescanning the list from its start after every step would cost a
// long chain of dependents quadratic time; instead the packages before the
// scan position that may have a step to make are tracked: the one that just
// changed and those that depend on it. Every other package before the scan
// position was looked at since the last change of anything its step rests
// on, and would still find nothing.
void Planner::cascadeUnsatisfied() {
  const size_t count = installed().size();
  std::unordered_map<const Package*, size_t> positions;
  for (size_t i = 0; i < count; ++i) positions[installed()[i].get()] = i;
  // For each package, the packages that have it among the providers of a
  // dependency. Which packages provide for an entry does not change while
  // planning; only their actions do.
  std::vector<std::vector<size_t>> dependents(count);
  for (size_t i = 0; i < count; ++i) {
    for (const DependencyEntry& dependency : installed()[i]->depends) {
      for (Package* provider : providers_.collect(dependency)) {
        dependents[positions[provider]].push_back(i);
      }
    }
  }
  std::set<size_t> unsettled;
  size_t next = 0;
  // Every step moves an action towards Uninstall or Disable, so this ends.
  for (;;) {
    size_t position;
    if (!unsettled.empty()) {
      position = *unsettled.begin();
      unsettled.erase(unsettled.begin());
    } else if (next < count) {
      position = next++;
    } else {
      break;
    }
    if (!cascadeStep(*installed()[position])) continue;
    unsettled.insert(position);
    for (size_t dependent : dependents[position]) {
      if (dependent < next) unsettled.insert(dependent);
    }
  }
}

void Planner::settleBundles() {
  for (const auto& entry : installed()) {
    Package& bundle = *entry;
    if (!bundle.isBundle || bundle.pendingAction == PendingAction::Uninstall) {
      continue;
    }
    bool anyActive = false;
    bool allLeaving = true;
    for (const auto& candidate : installed()) {
      const Package& member = *candidate;
      if (isPlaceholder(member) || member.bundle.name != bundle.name) continue;
      if (willBeActive(member)) anyActive = true;
      bool leaving = member.pendingAction == PendingAction::Uninstall ||
                     (!member.disabled &&
                      member.pendingAction == PendingAction::Enable);
      if (!leaving) allLeaving = false;
    }
    if (anyActive) continue;
    if (allLeaving || !bundle.disabled) {
      bundle.pendingAction = PendingAction::Uninstall;
    } else if (bundle.pendingAction == PendingAction::Enable) {
      bundle.pendingAction = PendingAction::None;
    }
  }
}

bool Planner::plan(std::vector<Package*>* removals,
                   std::vector<Package*>* enables) {
  followBundle();
  // Indexed walks: records are never added or removed while planning, and
  // a package selected by an earlier step is tested when the walk reaches it.
  for (size_t i = 0; i < installed().size(); ++i) {
    Package& package = *installed()[i];
    if (isSelected(package)) keepDependencies(package);
  }
  for (size_t i = 0; i < installed().size(); ++i) {
    Package& package = *installed()[i];
    if (isSelected(package)) resolveConflicts(i);
  }
  cascadeUnsatisfied();
  settleBundles();

  bool anySelected = false;
  for (const auto& package : installed()) {
    if (isSelected(*package)) anySelected = true;
  }
  if (!installed().empty() && !anySelected) {
    for (const auto& package : installed()) {
      package->pendingAction = PendingAction::None;
    }
    if (verbose_) {
      console_.error("can not uninstall or disable all packages");
    }
    return false;
  }

  std::vector<Package*> toEnable;
  for (const auto& package : installed()) {
    if (isRemoval(package->pendingAction)) {
      removals->push_back(package.get());
    } else if (package->pendingAction == PendingAction::Enable) {
      toEnable.push_back(package.get());
    }
  }
  toEnable = orderLikeCandidates(console_, toEnable);
  enables->insert(enables->end(), toEnable.begin(), toEnable.end());
  return true;
}

}  // namespace

ProviderFate providerFate(const std::vector<Package*>& providers) {
  ProviderFate fate = ProviderFate::Gone;
  for (const Package* provider : providers) {
    if (willBeActive(*provider)) return ProviderFate::Stays;
    if (provider->disabled ||
        provider->pendingAction == PendingAction::Disable) {
      fate = ProviderFate::Disabled;
    }
  }
  return fate;
}

bool planActions(Console& console, PackageList& installed,
                 std::vector<Package*>* removals,
                 std::vector<Package*>* enables, Verbosity verbosity) {
  return Planner(console, installed, verbosity).plan(removals, enables);
}

bool applyPendingActions(Console& console, PackageList& installed,
                         PackageActions& actions, Verbosity verbosity) {
  std::vector<Package*> removals;
  std::vector<Package*> enables;
  if (!planActions(console, installed, &removals, &enables, verbosity)) {
    return false;
  }
  executeUninstallsAndDisables(console, installed, actions, removals,
                               verbosity);
  executeEnables(console, actions, enables, verbosity);
  return !removals.empty() || !enables.empty();
}

void executeUninstallsAndDisables(Console& console, PackageList& installed,
                                  PackageActions& actions,
                                  const std::vector<Package*>& list,
                                  Verbosity verbosity) {
  const bool announce = verbosity != Verbosity::Silent;
  const bool detailed = verbosity == Verbosity::Detailed;
  for (Package* package : list) {
    std::string text = displayText(*package);
    if (package->pendingAction == PendingAction::Disable) {
      if (announce) console.status("disabling " + text + "...");
      actions.disablePackage(*package);
      if (announce) console.info("disabled %s", text.c_str());
    } else if (package->pendingAction == PendingAction::Uninstall) {
      if (detailed) console.status("uninstalling " + text + "...");
      actions.uninstallPackage(*package);
      const std::string name = package->name;
      const bool bundle = package->isBundle;
      for (auto it = installed.begin(); it != installed.end(); ++it) {
        if (it->get() != package) continue;
        // The record stays alive until the message is out.
        std::unique_ptr<Package> owned = std::move(*it);
        installed.erase(it);
        if (detailed) console.info("uninstalled %s", text.c_str());
        break;
      }
      // Members that stay (the user only disabled them, say) are not
      // taken with their bundle: they go on as packages of their own.
      // Members to be uninstalled come before their bundle in the list
      // and are gone by now.
      if (bundle) {
        for (const auto& member : installed) {
          if (member->bundle.name == name && !isPlaceholder(*member)) {
            actions.leaveBundle(*member);
          }
        }
      }
    }
  }
}

void executeEnables(Console& console, PackageActions& actions,
                    const std::vector<Package*>& list, Verbosity verbosity) {
  const bool announce = verbosity != Verbosity::Silent;
  for (Package* package : list) {
    std::string text = displayText(*package);
    if (announce) console.status("enabling " + text + "...");
    actions.enablePackage(*package);
    if (announce) console.info("enabled %s", text.c_str());
  }
}

bool removeInstalled(PackageList& installed, PackageActions& actions,
                     const std::string& name) {
  long index = findInstalledIndex(installed, name);
  if (index < 0) return false;
  actions.uninstallPackage(*installed[index]);
  installed.erase(installed.begin() + index);
  return true;
}
