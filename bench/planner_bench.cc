// Planning the scheduled actions of a large installed set: dependencies on
// packages and on provided features, conflicts, disabled packages, and
// cascades that restart the walk after every change.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "frontend/installer.h"
#include "model/package.h"
#include "model/planner.h"
#include "platform/platform.h"
#include "store/layout.h"

namespace {

constexpr int kPackages = 1000;
const Version kVersion = makeVersion(1, 0, 'f', 0);

DependencyEntry entry(const std::string& name, Version min = 0,
                      int32_t precedence = 0) {
  DependencyEntry e;
  e.name = name;
  e.minVersion = min;
  e.precedence = precedence;
  return e;
}

std::string nameOf(int i) { return "p" + std::to_string(i); }

// An Installer with a fixed installed set and the schedule every iteration
// starts from.
class PlanningWorld {
 public:
  PlanningWorld() : installer_(out_, platform_, layout_) {
    installer_.quiet = true;
  }

  Package& add(const std::string& name) {
    auto p = std::make_unique<Package>();
    p->name = name;
    p->version = kVersion;
    p->buildTime = 1000;
    installer_.installed.push_back(std::move(p));
    return *installer_.installed.back();
  }

  void keepSchedule() {
    schedule_.clear();
    for (const auto& p : installer_.installed) {
      schedule_.push_back(p->pendingAction);
    }
  }

  // Restores the schedule, plans, and returns the number of actions.
  size_t plan() {
    for (size_t i = 0; i < schedule_.size(); ++i) {
      installer_.installed[i]->pendingAction = schedule_[i];
    }
    std::vector<Package*> removals;
    std::vector<Package*> enables;
    planActions(installer_, installer_.installed, &removals, &enables,
                Verbosity::Normal);
    return removals.size() + enables.size();
  }

 private:
  std::ostringstream out_;
  bench::NoDevices platform_;
  Layout layout_;
  Installer installer_;
  std::vector<PendingAction> schedule_;
};

// A router-like mix: each package needs its parent in a tree and, every
// third one, a feature offered by three providers; some packages are
// disabled, every 25th conflicts with its neighbour (whose subtree the
// cascade then disables), and every fiftieth package has an uninstall, a
// disable and an enable scheduled around it.
void buildMixed(PlanningWorld* world) {
  for (int i = 0; i < kPackages; ++i) {
    Package& p = world->add(nameOf(i));
    if (i > 0) p.depends.push_back(entry(nameOf(i / 2)));
    if (i % 3 == 0 && i >= 30) {
      p.depends.push_back(entry("feature" + std::to_string(i % 10)));
    }
    // Three providers for each of ten features.
    if (i < 30) p.provides.push_back(entry("feature" + std::to_string(i % 10)));
    if (i % 25 == 24) p.conflicts.push_back(entry(nameOf(i - 1)));
    if (i % 7 == 3 && i > 100) p.disabled = true;
    switch (i % 50) {
      case 45: p.pendingAction = PendingAction::Uninstall; break;
      case 46: p.pendingAction = PendingAction::Disable; break;
      case 10: p.pendingAction = PendingAction::Enable; break;
      default: break;
    }
  }
  world->keepSchedule();
}

// The longest cascade: a chain of enabled packages, each needing the one
// before it, whose first link an enable at the end of the list disables by
// conflict. Each link loses its provider only once the link before it is
// disabled: 999 steps one after the other, each of which a cascade that
// rescanned the list from its start would pay for with a whole scan.
void buildCascade(PlanningWorld* world) {
  Package& base = world->add("base");
  base.provides.push_back(entry("feature"));
  for (int i = 0; i < kPackages - 2; ++i) {
    Package& p = world->add(nameOf(i));
    if (i > 0) p.depends.push_back(entry(nameOf(i - 1)));
    p.depends.push_back(entry("feature"));
  }
  Package& rival = world->add("rival");
  rival.disabled = true;
  rival.pendingAction = PendingAction::Enable;
  rival.conflicts.push_back(entry(nameOf(0)));
  world->keepSchedule();
}

// Plans the world that build makes, over and over from the same schedule.
void planRepeatedly(benchmark::State& state, void (*build)(PlanningWorld*)) {
  PlanningWorld world;
  build(&world);
  size_t actions = 0;
  for (auto _ : state) {
    actions = world.plan();
    benchmark::DoNotOptimize(actions);
  }
  state.counters["actions"] = static_cast<double>(actions);
}

void BM_PlanMixed(benchmark::State& state) {
  planRepeatedly(state, buildMixed);
}
BENCHMARK(BM_PlanMixed)->Unit(benchmark::kMillisecond);

void BM_PlanCascade(benchmark::State& state) {
  planRepeatedly(state, buildCascade);
}
BENCHMARK(BM_PlanCascade)->Unit(benchmark::kMillisecond);

}  // namespace
