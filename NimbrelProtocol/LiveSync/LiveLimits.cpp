#include "NimbrelProtocol/LiveSync/LiveLimits.hpp"

#include <algorithm>
#include <cmath>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/ProfileOrder.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(LiveLimits::Account)
NIMBREL_JSON_DEFINE(LiveLimits)

namespace live_limits_detail {

// Rounded half away from zero; nothing for a value that is not finite or beyond 64 bits.
std::optional<std::int64_t> roundedPercent(const std::optional<double>& percent) {
  if (!percent) return std::nullopt;
  return toInt64(std::round(*percent));
}

std::optional<double> roundedTime(const std::optional<Date>& date) {
  if (!date || !std::isfinite(date->seconds)) return std::nullopt;
  return std::round(date->seconds);
}

std::optional<Date> dateOf(const std::optional<double>& seconds) {
  if (!seconds) return std::nullopt;
  return Date{*seconds};
}

std::int64_t workingChats(const std::vector<SessionStatus>& sessions) {
  return static_cast<std::int64_t>(
      std::count_if(sessions.begin(), sessions.end(), [](const SessionStatus& session) {
        return !session.info.isArchived && session.activity == SessionStatus::Activity::working;
      }));
}

LiveLimits::Account rowFor(const AccountStatus& account) {
  LiveLimits::Account row;
  row.id = account.profile.id;
  auto split = LiveLimits::split(account.profile.name);
  row.name = std::move(split.title);
  row.org = std::move(split.org);
  row.state = account.running ? account.state : AccountState::offline;
  row.five = roundedPercent(account.fiveHour.percent);
  row.week = roundedPercent(account.weekly.percent);
  row.fiveResets = roundedTime(account.fiveHour.resetsAt);
  row.weekResets = roundedTime(account.weekly.resetsAt);
  if (account.state == AccountState::limited) row.limitedUntil = roundedTime(account.limitedUntil);
  row.working = workingChats(account.sessions);
  return row;
}

std::int64_t stateWeight(AccountState state) {
  switch (state) {
    case AccountState::limited:
      return 1000;
    case AccountState::working:
      return 500;
    case AccountState::free:
      return 0;
    case AccountState::offline:
      return -500;
  }
  return 0;
}

// Spaces, tabs and the other space separators; line breaks stay.
bool isSpaceSeparator(char32_t c) {
  return c == '\t' || (unicode::isWhitespace(c) && c != '\n' && c != '\v' && c != '\f' &&
                       c != '\r' && c != 0x85 && c != 0x2028 && c != 0x2029);
}

// The code point that starts at `at` in valid UTF-8, and its length.
std::pair<char32_t, size_t> codePointAt(std::string_view s, size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return {b, 1};
  const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x7F >> length);
  for (size_t i = 1; i < length && at + i < s.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  }
  return {c, length};
}

std::string trimSpaces(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const auto [c, length] = codePointAt(s, start);
    if (!isSpaceSeparator(c)) break;
    start += length;
  }
  size_t end = s.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    if (!isSpaceSeparator(codePointAt(s, begin).first)) break;
    end = begin;
  }
  return std::string(s.substr(start, end - start));
}

}  // namespace live_limits_detail

using namespace live_limits_detail;

std::int64_t LiveLimits::Account::pressure() const {
  return std::max(five.value_or(0), week.value_or(0));
}
std::optional<Date> LiveLimits::Account::fiveResetsDate() const {
  return dateOf(fiveResets);
}
std::optional<Date> LiveLimits::Account::weekResetsDate() const {
  return dateOf(weekResets);
}
std::optional<Date> LiveLimits::Account::limitedUntilDate() const {
  return dateOf(limitedUntil);
}

LiveLimits LiveLimits::from(const Snapshot& snapshot) {
  LiveLimits content;
  std::vector<Account> rows;
  for (const auto& account : ProfileOrder::sorted(snapshot.accounts, snapshot.at)) {
    rows.push_back(rowFor(account));
  }
  const auto made = static_cast<std::int64_t>(rows.size());
  content.accounts = rows.size() <= maxAccounts ? std::move(rows) : keeping(maxAccounts, rows);
  content.hidden = made - static_cast<std::int64_t>(content.accounts.size());
  if (auto asks = LiveAsk::list(snapshot, LiveAsk::maxCount); !asks.empty()) {
    content.asks = std::move(asks);
  }
  content.prompts = static_cast<std::int64_t>(snapshot.prompts.size());
  content.working = workingChats(snapshot.sessions());
  content.updated = std::isfinite(snapshot.at.seconds) ? std::round(snapshot.at.seconds) : 0;
  return content.fitted(maxStateBytes);
}

std::int64_t LiveLimits::encodedSize() const {
  const auto bytes = json::encode(*this, json::Style::wire());
  if (!bytes) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(bytes->size());
}

LiveLimits LiveLimits::fitted(std::int64_t maxBytes) const {
  LiveLimits copy = *this;
  auto tooBig = [&] { return copy.encodedSize() > maxBytes; };
  if (copy.asks) {
    for (size_t i = copy.asks->size(); i-- > 0;) {
      if ((*copy.asks)[i].question && tooBig()) (*copy.asks)[i].question.reset();
    }
  }
  if (tooBig() && copy.accounts.size() > fitAccounts) {
    const auto before = copy.accounts.size();
    copy.accounts = keeping(fitAccounts, copy.accounts);
    copy.hidden += static_cast<std::int64_t>(before - copy.accounts.size());
  }
  while (tooBig() && copy.asks && !copy.asks->empty()) {
    copy.asks->pop_back();
    if (copy.asks->empty()) copy.asks.reset();
  }
  return copy;
}

LiveLimits LiveLimits::goingOffline(std::string_view reason) const {
  LiveLimits copy = *this;
  copy.connected = false;
  copy.offline = std::string(reason);
  return copy;
}

LiveLimits LiveLimits::answered(std::string_view promptId) const {
  if (!asks) return *this;
  auto isAnswered = [&](const LiveAsk& ask) { return ask.id == promptId; };
  if (std::none_of(asks->begin(), asks->end(), isAnswered)) return *this;
  LiveLimits copy = *this;
  std::erase_if(*copy.asks, isAnswered);
  if (copy.asks->empty()) copy.asks.reset();
  copy.prompts = std::max<std::int64_t>(copy.prompts - 1, 0);
  return copy;
}

LiveLimits::Split LiveLimits::split(std::string_view name) {
  Split result{std::string(name), std::nullopt};
  if (name.ends_with(')')) {
    if (const size_t open = name.rfind('('); open != std::string_view::npos) {
      result.org = std::string(name.substr(open + 1, name.size() - open - 2));
      result.title = trimSpaces(name.substr(0, open));
    }
  }
  if (const size_t at = result.title.find('@'); at != std::string::npos) {
    result.title = result.title.substr(at + 1);
  }
  if (result.title.empty()) result.title = std::string(name);
  return result;
}

std::vector<LiveLimits::Account> LiveLimits::keeping(size_t n, const std::vector<Account>& rows) {
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto score = [&](size_t i) { return stateWeight(rows[i].state) + rows[i].pressure(); };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return score(a) > score(b); });
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < std::min(n, order.size()); ++i) kept.push_back(rows[order[i]].id);
  std::vector<Account> result;
  for (const auto& row : rows) {
    if (std::find(kept.begin(), kept.end(), row.id) != kept.end()) result.push_back(row);
  }
  return result;
}

std::optional<LiveLimits::Account> LiveLimits::headline() const {
  const Account* best = nullptr;
  for (const auto& row : accounts) {
    if (row.state != AccountState::limited) continue;
    if (!best ||
        (row.limitedUntil && (!best->limitedUntil || *row.limitedUntil < *best->limitedUntil))) {
      best = &row;
    }
  }
  if (best) return *best;
  for (const auto& row : accounts) {
    if (!best || row.pressure() > best->pressure()) best = &row;
  }
  if (!best) return std::nullopt;
  return *best;
}

bool LiveLimits::anyLimited() const {
  return std::any_of(accounts.begin(), accounts.end(),
                     [](const Account& row) { return row.state == AccountState::limited; });
}

bool LiveLimits::disconnected() const {
  return (connected && !*connected) || offline.has_value();
}

LiveLimits LiveLimits::comparable() const {
  LiveLimits copy = *this;
  copy.updated = 0;
  return copy;
}

}  // namespace nimbrel
