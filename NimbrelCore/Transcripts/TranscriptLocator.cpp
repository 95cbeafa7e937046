#include "NimbrelCore/Transcripts/TranscriptLocator.hpp"

#include <set>
#include <string_view>

#include "NimbrelCore/Engine/FileStat.hpp"
#include "Platform/Joined.hpp"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTranscriptEnding = ".jsonl";
constexpr size_t kSessionFolderLength = 36;

bool isTranscriptName(std::string_view name) {
  return name.ends_with(kTranscriptEnding);
}

struct ProjectFolder {
  std::string dir;
  const std::vector<std::string>* entries;
  std::map<std::string, const std::vector<std::string>*> subagents;
};

TranscriptMap build(const std::vector<ProjectFolder>& folders) {
  // Room for every name at once: a map grown from empty would place each id again at every
  // doubling.
  std::size_t names = 0;
  for (const auto& folder : folders) names += folder.entries->size();
  TranscriptMap map;
  map.reserve(names);
  for (const auto& folder : folders) {
    for (const auto& name : *folder.entries) {
      if (isTranscriptName(name)) {
        auto& files = map[name.substr(0, name.size() - kTranscriptEnding.size())];
        files.insert(files.begin(), joined({folder.dir, "/", name}));
        continue;
      }
      auto subagents = folder.subagents.find(name);
      if (subagents == folder.subagents.end()) continue;
      for (const auto& agent : *subagents->second) {
        if (!isTranscriptName(agent)) continue;
        map[name].push_back(joined({folder.dir, "/", name, "/subagents/", agent}));
      }
    }
  }
  return map;
}

Date mainTranscriptTime(const std::string& id, const std::vector<std::string>& files) {
  const std::string mainName = "/" + id + std::string(kTranscriptEnding);
  for (const auto& file : files) {
    if (!file.ends_with(mainName)) continue;
    auto stat = FileStat::get(file);
    return stat ? stat->mtime : Date::distantPast();
  }
  return Date::distantPast();
}

void mergeInto(TranscriptMap& result, const TranscriptMap& map) {
  if (result.empty()) {
    result = map;
    return;
  }
  for (const auto& [id, files] : map) {
    auto [kept, added] = result.try_emplace(id, files);
    if (!added && mainTranscriptTime(id, files) > mainTranscriptTime(id, kept->second)) {
      kept->second = files;
    }
  }
}

}  // namespace

TranscriptMap TranscriptLocator::locate(const std::vector<fs::path>& roots) {
  return *locateShared(roots);
}

std::shared_ptr<const TranscriptMap> TranscriptLocator::locateShared(
    const std::vector<fs::path>& roots) {
  if (!listings_.seenNothing()) listings_.beginPass();
  std::vector<std::shared_ptr<const TranscriptMap>> found;
  found.reserve(roots.size());
  for (const auto& root : roots) {
    const std::string path = root.string();
    const auto before = listings_.changes();
    std::vector<ProjectFolder> folders;
    for (const auto& project : listings_.names(path)) {
      ProjectFolder folder{path + "/" + project, nullptr, {}};
      folder.entries = &listings_.names(folder.dir);
      if (folder.entries->empty()) continue;
      for (const auto& entry : *folder.entries) {
        if (entry.size() != kSessionFolderLength || isTranscriptName(entry)) continue;
        const auto& agents = listings_.names(folder.dir + "/" + entry + "/subagents");
        if (!agents.empty()) folder.subagents.emplace(entry, &agents);
      }
      folders.push_back(std::move(folder));
    }
    auto kept = perRoot_.find(path);
    if (listings_.changes() != before || kept == perRoot_.end()) {
      kept = perRoot_.insert_or_assign(path, std::make_shared<const TranscriptMap>(build(folders)))
                 .first;
    }
    found.push_back(kept->second);
  }
  listings_.endPass();

  std::set<std::string> current;
  for (const auto& root : roots) current.insert(root.string());
  std::erase_if(perRoot_, [&](const auto& entry) { return !current.count(entry.first); });
  if (found.size() == 1) return found.front();
  auto result = std::make_shared<TranscriptMap>();
  for (const auto& map : found) mergeInto(*result, *map);
  return result;
}

TranscriptMap TranscriptLocator::merge(const std::vector<TranscriptMap>& maps) {
  TranscriptMap result;
  for (const auto& map : maps) mergeInto(result, map);
  return result;
}

}  // namespace nimbrel
