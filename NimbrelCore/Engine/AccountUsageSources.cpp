/*
 * Groups profiles by account and gathers the usage readings that describe each account. samples()
 * caches a profile's history file, desktopSamples() picks one member's list from those, and its
 * result is the kind of list liveAccountUsage() takes as `desktop`. liveAccountUsage() combines
 * that with live rows and the history kept from earlier calls, and only then stores the new
 * readings. Both caches live in the object, so the same instance has to serve successive polls.
 */
#include "NimbrelCore/Engine/AccountUsageSources.hpp"

#include <algorithm>
#include <cmath>

#include "NimbrelCore/Desktop/UsageHistoryReader.hpp"
#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/PlanUsage/StatuslineCache.hpp"

namespace nimbrel {
namespace {

// Seconds: a reading nearer than this to a kept one counts as the same.
constexpr double kSameReading = 30;
// Seconds: 8 days of 86400.
constexpr double kHistoryAge = 691200;

// Needs a list sorted oldest first; an empty one counts as the distant past.
Date lastTime(const std::vector<UsageSample>& samples) {
  return samples.empty() ? Date::distantPast() : samples.back().t;
}

// Only the time is compared: with a sample kept at 100, a reading at 129 is dropped whatever its
// values, and one at 130 is added. A missing value is stored as 0.
void addToHistory(std::vector<UsageSample>& history, const UsageReading& reading,
                  const std::string& org) {
  const bool known = std::any_of(history.begin(), history.end(), [&](const UsageSample& s) {
    return std::fabs(s.t - reading.at) < kSameReading;
  });
  if (known) return;
  history.push_back(
      UsageSample{reading.at, org, reading.fiveHour.value_or(0), reading.weekly.value_or(0)});
}

}  // namespace

const Profile& AccountGroup::primary() const {
  for (const auto& member : members) {
    if (!member.isDefault() && !member.isTerminal()) return member;
  }
  for (const auto& member : members) {
    if (!member.isTerminal()) return member;
  }
  // Needs at least one member, since front() on an empty vector is undefined.
  return members.front();
}

std::vector<AccountGroup> accountGroups(const std::vector<Profile>& profiles,
                                        const std::map<std::string, std::string>& accounts) {
  std::vector<AccountGroup> groups;
  std::map<std::string, size_t> index;
  for (const auto& profile : profiles) {
    auto account = accounts.find(profile.id);
    std::string key = account != accounts.end() ? account->second : "profile:" + profile.id;
    // groups.size() is the position a new group is about to take, so it is read before the push.
    // For a known key emplace changes nothing and `found` gives the existing position.
    auto [found, added] = index.emplace(key, groups.size());
    if (added) groups.push_back(AccountGroup{std::move(key), {}});
    groups[found->second].members.push_back(profile);
  }
  return groups;
}

AccountUsageSources::AccountUsageSources(LiveUsageStore& store, LiveUsageStore::AccessOf access)
    : store_(store), access_(std::move(access)) {}

const std::vector<UsageSample>& AccountUsageSources::samples(const Profile& profile) {
  const auto file = profile.dataDir.filePath() / "plan-usage-history.json";
  const auto stat = FileStat::get(file.string());
  // A missing file gets the distant past as its time, so its result is cached too until the file
  // appears.
  const Date mtime = stat ? stat->mtime : Date::distantPast();
  auto cached = usageCache_.find(profile.id);
  if (cached != usageCache_.end() && cached->second.mtime == mtime) return cached->second.samples;
  CachedHistory& entry = usageCache_[profile.id];
  // The time was taken before the read, so a write in between shows as a newer time on the next
  // call and causes another read.
  entry = CachedHistory{mtime, UsageHistoryReader::read(profile)};
  return entry.samples;
}

std::vector<UsageSample> AccountUsageSources::desktopSamples(
    const std::vector<Profile>& desktopMembers, const std::optional<std::string>& org) {
  std::vector<UsageSample> best;
  bool chosen = false;
  for (const auto& member : desktopMembers) {
    std::vector<UsageSample> list;
    for (const auto& sample : samples(member)) {
      if (!org || sample.org == *org) list.push_back(sample);
    }
    // Strictly newer is required, so with last times 500, 500 and 700 the third list wins, and
    // with 500 and 500 the first stays.
    if (!chosen || lastTime(list) > lastTime(best)) best = std::move(list);
    chosen = true;
  }
  return best;
}

AccountUsage AccountUsageSources::liveAccountUsage(const std::vector<UsageSample>& desktop,
                                                   const std::optional<std::string>& org,
                                                   const std::vector<CLIConfigDir>& dirs,
                                                   Date now) {
  // Without directories there is nothing live to merge, and the kept history is left alone.
  if (dirs.empty()) return AccountUsage::combine(desktop, {}, org.value_or(""), {}, now);

  std::vector<AccountUsage::LiveRow> rows;
  rows.reserve(dirs.size());
  for (const auto& dir : dirs) {
    // Without an access function each directory is treated as off.
    const UsageAccess access = access_ ? access_(dir) : UsageAccess::off;
    rows.push_back(AccountUsage::LiveRow{dir, store_.status(dir, access, now),
                                         StatuslineCache::read(dir, now)});
  }

  std::string organisation;
  if (org) {
    organisation = *org;
  } else if (dirs.front().account && dirs.front().account->orgUuid) {
    organisation = *dirs.front().account->orgUuid;
  }

  // Gathered before this poll's readings are stored, so combine() gets those only through `rows`
  // and not a second time as history.
  std::vector<UsageSample> history;
  for (const auto& dir : dirs) {
    auto kept = liveHistory_.find(dir.dir.string());
    if (kept != liveHistory_.end()) {
      history.insert(history.end(), kept->second.begin(), kept->second.end());
    }
  }

  AccountUsage usage = AccountUsage::combine(desktop, history, organisation, rows, now);

  for (const auto& row : rows) {
    std::vector<UsageSample> list = liveHistory_[row.dir.dir.string()];
    // The endpoint reading goes first, so a status-line reading within 30 seconds of it is dropped
    // as known.
    if (row.api && row.api->reading) addToHistory(list, *row.api->reading, organisation);
    if (row.statusline) addToHistory(list, row.statusline.value(), organisation);
    // A status-line reading may be older than samples already kept, so appending alone would not
    // keep the order.
    std::stable_sort(list.begin(), list.end(),
                     [](const UsageSample& a, const UsageSample& b) { return a.t < b.t; });
    // A sample exactly 8 days old is removed.
    std::erase_if(list, [&](const UsageSample& s) { return !(now - s.t < kHistoryAge); });
    liveHistory_[row.dir.dir.string()] = std::move(list);
  }
  return usage;
}

}  // namespace nimbrel
