/*
 * Walks the project folders of each root through cached listings and turns the names found there
 * into one map from session id to transcript paths. A root is first described by ProjectFolder
 * values that point into the listings; build visits them twice, once to count and once to add. The
 * finished map is kept per root in perRoot_ and used again while the listings report no change
 * during that root's walk. A single root's kept map is handed out as it is, while several are
 * joined by mergeAll in priority order.
 */
#include "NimbrelCore/Transcripts/TranscriptLocator.hpp"

#include <initializer_list>
#include <set>
#include <string_view>
#include <unordered_map>

#include "NimbrelCore/Base/FileStat.hpp"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTranscriptEnding = ".jsonl";
constexpr size_t kSessionFolderLength = 36;

bool isTranscriptName(std::string_view name) {
  return name.ends_with(kTranscriptEnding);
}

// Borrows its listings: `entries` and the values of `subagents` point to lists owned by the
// locator's DirectoryListings, so a value must not be kept beyond the pass that filled it.
struct ProjectFolder {
  std::string dir;
  const std::vector<std::string>* entries;
  std::map<std::string, const std::vector<std::string>*> subagents;
};

// Calls `visit(id, pieces of the path, leading)` for each transcript in `folders`: a main
// transcript leads its id's files.
template <class Visit>
void visitTranscripts(const std::vector<ProjectFolder>& folders, Visit visit) {
  for (const auto& folder : folders) {
    for (const auto& name : *folder.entries) {
      if (isTranscriptName(name)) {
        // "ab.jsonl" gives the id "ab", a view into the listing's own string.
        const std::string_view id(name.data(), name.size() - kTranscriptEnding.size());
        visit(id, {folder.dir, "/", name}, true);
        continue;
      }
      auto subagents = folder.subagents.find(name);
      // Names that are neither a transcript nor a session folder with subagents end here.
      if (subagents == folder.subagents.end()) continue;
      for (const auto& agent : *subagents->second) {
        if (!isTranscriptName(agent)) continue;
        visit(name, {folder.dir, "/", name, "/subagents/", agent}, false);
      }
    }
  }
}

TranscriptMap build(const std::vector<ProjectFolder>& folders) {
  // Room for every file and all of their paths at once: grown step by step, the paths would be
  // copied at every doubling.
  std::size_t files = 0;
  std::size_t bytes = 0;
  visitTranscripts(folders,
                   [&](std::string_view, std::initializer_list<std::string_view> pieces, bool) {
                     ++files;
                     for (const std::string_view piece : pieces) bytes += piece.size();
                   });
  TranscriptMap::Builder builder;
  builder.reserve(files, bytes);
  // An id here is a piece of its own path, so adding appends no text beyond the bytes counted
  // above.
  visitTranscripts(folders, [&](std::string_view id, std::initializer_list<std::string_view> pieces,
                                bool leading) { builder.add(id, pieces, leading); });
  return builder.finish();
}

// Only the first file named after the id is asked for its time. For "ab", "/p/ab.jsonl" matches
// and "/p/xab.jsonl" does not, as no slash stands before the id.
Date mainTranscriptTime(std::string_view id, const TranscriptMap::Files& files) {
  for (const std::string_view file : files) {
    if (!file.ends_with(kTranscriptEnding)) continue;
    const std::string_view name = file.substr(0, file.size() - kTranscriptEnding.size());
    // The size test must come before the index below, which would wrap around for a name no longer
    // than the id.
    if (!name.ends_with(id) || name.size() == id.size() ||
        name[name.size() - id.size() - 1] != '/') {
      continue;
    }
    auto stat = FileStat::get(file);
    return stat ? stat->mtime : Date::distantPast();
  }
  return Date::distantPast();
}

// One map from several in priority order (see TranscriptLocator::merge).
TranscriptMap mergeAll(const std::vector<const TranscriptMap*>& maps) {
  struct Chosen {
    const TranscriptMap* map;
    std::size_t index;
  };
  std::vector<Chosen> chosen;
  // The keys view the text of the given maps, which must stay in place until the result is built.
  std::unordered_map<std::string_view, std::size_t> placeOf;
  for (const TranscriptMap* map : maps) {
    for (std::size_t index = 0; index < map->size(); ++index) {
      const auto entry = map->entry(index);
      // The place offered is the one the push_back below fills; for an id already present nothing
      // is inserted and `place` leads to the kept entry.
      auto [place, added] = placeOf.try_emplace(entry.id, chosen.size());
      if (added) {
        chosen.push_back(Chosen{map, index});
        continue;
      }
      Chosen& kept = chosen[place->second];
      // Equal times keep the map of higher priority. Files are asked for their time only when an
      // id is in more than one map.
      if (mainTranscriptTime(entry.id, entry.files) >
          mainTranscriptTime(entry.id, kept.map->entry(kept.index).files)) {
        kept = Chosen{map, index};
      }
    }
  }
  TranscriptMap::Builder builder;
  for (const Chosen& one : chosen) {
    const auto entry = one.map->entry(one.index);
    builder.add(entry.id, entry.files);
  }
  return builder.finish();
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
    // Read before the root's first listing, so that a change in any folder of this root is noticed
    // below.
    const auto before = listings_.changes();
    // The projects are read from the last to the first, and kept in their order: the terminal
    // index reads the same folders from the first, so that side by side each of the two reads
    // about half of them and takes the rest from the other.
    const auto& projects = listings_.names(path);
    std::vector<ProjectFolder> folders(projects.size());
    for (std::size_t at = projects.size(); at-- > 0;) {
      ProjectFolder& folder = folders[at];
      folder.dir = path + "/" + projects[at];
      folder.entries = &listings_.names(folder.dir);
      for (const auto& entry : *folder.entries) {
        if (entry.size() != kSessionFolderLength || isTranscriptName(entry)) continue;
        const auto& agents = listings_.names(folder.dir + "/" + entry + "/subagents");
        if (!agents.empty()) folder.subagents.emplace(entry, &agents);
      }
    }
    std::erase_if(folders, [](const ProjectFolder& folder) { return folder.entries->empty(); });
    auto kept = perRoot_.find(path);
    // Assigning a new pointer leaves a map handed out earlier intact for those who still hold it.
    if (listings_.changes() != before || kept == perRoot_.end()) {
      kept = perRoot_.insert_or_assign(path, std::make_shared<const TranscriptMap>(build(folders)))
                 .first;
    }
    found.push_back(kept->second);
  }
  listings_.endPass();

  std::set<std::string> current;
  for (const auto& root : roots) current.insert(root.string());
  // Only roots of this call stay kept; `found` still holds the maps needed below.
  std::erase_if(perRoot_, [&](const auto& entry) { return !current.count(entry.first); });
  if (found.size() == 1) return found.front();
  std::vector<const TranscriptMap*> maps;
  for (const auto& map : found) maps.push_back(map.get());
  return std::make_shared<const TranscriptMap>(mergeAll(maps));
}

TranscriptMap TranscriptLocator::merge(const std::vector<TranscriptMap>& maps) {
  std::vector<const TranscriptMap*> all;
  for (const auto& map : maps) all.push_back(&map);
  return mergeAll(all);
}

}  // namespace nimbrel
