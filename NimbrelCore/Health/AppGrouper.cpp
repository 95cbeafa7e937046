/*
 * Assigns every sampled process to one group by a string key, sums each group into an app entry,
 * and then selects the entries to report. The key's prefix, "claude:" or "pid:", or a bundle path
 * without one, later decides how the entry gets its name and main process. Groups hold pointers
 * into the caller's samples, which must therefore stay in place until the call returns.
 */
#include "NimbrelCore/Health/AppGrouper.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace nimbrel::AppGrouper {

namespace {

// Bounds the climb through parents, so a loop of parent pids in the sample cannot hang it.
constexpr int kClaudeWalk = 32;

struct Group {
  std::string key;
  std::vector<const ScannedProcess*> members;
};

}  // namespace

// The first ".app/" wins, so a helper in "/A/X.app/Contents/Y.app/Z" yields "/A/X.app" and is
// grouped with the app that contains it. The slash keeps a name such as "x.apple" from matching.
std::optional<std::string> bundle(std::string_view path) {
  std::size_t at = path.find(".app/");
  if (at != std::string_view::npos) return std::string(path.substr(0, at)) + ".app";
  if (path.ends_with(".app")) return std::string(path);
  return std::nullopt;
}

std::vector<AppUsage> group(const std::vector<ScannedProcess>& samples, const Lookups& lookups,
                            std::size_t limit) {
  std::unordered_map<std::int32_t, const ScannedProcess*> byPid;
  // If a pid occurs twice, lookups by pid see the first sample, though both are still grouped.
  for (const auto& s : samples) byPid.try_emplace(s.sample.pid, &s);

  // Climbs from a process through its parents to the nearest pid listed in claudeNames, the
  // process itself included. It gives up at a parent that was not sampled, or when the next parent
  // would be pid 0 or 1.
  auto claudeRoot = [&](std::int32_t pid) -> std::optional<std::int32_t> {
    for (int checked = 0; checked < kClaudeWalk; ++checked) {
      if (lookups.claudeNames.count(pid)) return pid;
      auto found = byPid.find(pid);
      if (found == byPid.end() || found->second->sample.ppid < 2) return std::nullopt;
      pid = found->second->sample.ppid;
    }
    return std::nullopt;
  };

  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& s : samples) {
    const ProcSample& sample = s.sample;
    const ProcSample* owner = &sample;
    // Only a process outside any bundle is credited to its responsible process; if that one was
    // not sampled, the process remains its own owner.
    if (!bundle(sample.path) && sample.responsible != sample.pid) {
      auto found = byPid.find(sample.responsible);
      if (found != byPid.end()) owner = &found->second->sample;
    }
    std::string key;
    // Order matters: Claude ancestry is tested before bundles, so a tool with its own bundle still
    // counts towards the instance that started it.
    if (auto root = claudeRoot(sample.pid)) {
      key = "claude:" + std::to_string(*root);
    } else if (auto ownerRoot = claudeRoot(owner->pid); ownerRoot && owner != &sample) {
      key = "claude:" + std::to_string(*ownerRoot);
    } else if (auto own = bundle(sample.path)) {
      key = *own;
    } else if (auto owners = bundle(owner->path)) {
      key = *owners;
    } else {
      key = "pid:" + std::to_string(sample.pid);
    }
    auto [at, added] = index.try_emplace(key, groups.size());
    if (added) groups.push_back({key, {}});
    groups[at->second].members.push_back(&s);
  }

  std::vector<AppUsage> apps;
  for (auto& g : groups) {
    // Largest first, so the pid list, cut at 20, keeps the heaviest members, and front() below is
    // the largest one. The sums and the process count still cover the whole group.
    std::stable_sort(g.members.begin(), g.members.end(), [](const auto* a, const auto* b) {
      return a->sample.footprint > b->sample.footprint;
    });
    AppUsage app;
    app.id = g.key;
    for (const auto* m : g.members) {
      app.rss += m->sample.footprint;
      app.cpu += m->cpu;
      if (app.pids.size() < 20) app.pids.push_back(m->sample.pid);
    }
    app.processes = static_cast<std::int64_t>(g.members.size());
    if (g.key.starts_with("claude:")) {
      // Seven characters are the length of "claude:", and what follows is the pid written above.
      app.mainPid = std::stoi(g.key.substr(7));
      auto name = lookups.claudeNames.find(app.mainPid);
      app.name =
          "Claude \u00b7 " + (name == lookups.claudeNames.end() ? std::string("?") : name->second);
      app.canQuit = true;
    } else if (g.key.starts_with("pid:")) {
      app.mainPid = g.members.front()->sample.pid;
      app.name = g.members.front()->sample.name;
    } else {
      std::optional<std::string> name = lookups.appName ? lookups.appName(g.key) : std::nullopt;
      if (!name) {
        if (g.key.find("/claude-code/") != std::string::npos) {
          name = "Claude Code";
        } else {
          // "/Applications/Foo.app" gives "Foo.app" and then "Foo".
          std::string last = g.key.substr(g.key.rfind('/') + 1);
          name = last.substr(0, last.rfind('.'));
        }
      }
      app.name = *name;
      std::optional<std::int32_t> main = lookups.appPid ? lookups.appPid(g.key) : std::nullopt;
      if (!main) {
        // Without an answer from the lookup, the lowest pid in the group stands for the app.
        main = g.members.front()->sample.pid;
        for (const auto* m : g.members) main = std::min(*main, m->sample.pid);
      }
      app.mainPid = *main;
      app.canQuit = true;
    }
    auto mainSample = byPid.find(app.mainPid);
    // The guard judges the main process's own sample, so an app whose main pid was not sampled, or
    // a caller that sets no guard, gets false.
    app.canKill =
        mainSample != byPid.end() && lookups.guardFn && lookups.guardFn(mainSample->second->sample);
    apps.push_back(std::move(app));
  }

  // Both rankings hold indexes into apps, so an app found in both can be recognised and listed
  // once. With a limit of 2, memory 900, 500, 100 and cpu 0, 3, 8, memory picks apps 0 and 1, the
  // busy ranking is 2 then 1, and only app 2 is added.
  std::vector<std::size_t> byMemory(apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) byMemory[i] = i;
  std::stable_sort(byMemory.begin(), byMemory.end(),
                   [&](std::size_t a, std::size_t b) { return apps[a].rss > apps[b].rss; });
  std::vector<std::size_t> busy;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (apps[i].cpu >= 1.0) busy.push_back(i);
  }
  std::stable_sort(busy.begin(), busy.end(),
                   [&](std::size_t a, std::size_t b) { return apps[a].cpu > apps[b].cpu; });
  if (byMemory.size() > limit) byMemory.resize(limit);
  if (busy.size() > limit) busy.resize(limit);
  std::set<std::size_t> taken(byMemory.begin(), byMemory.end());
  std::vector<AppUsage> result;
  for (std::size_t i : byMemory) result.push_back(apps[i]);
  for (std::size_t i : busy) {
    if (taken.insert(i).second) result.push_back(apps[i]);
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const AppUsage& a, const AppUsage& b) { return a.rss > b.rss; });
  return result;
}

}  // namespace nimbrel::AppGrouper
