/*
 * Turns a snapshot into the text of the dashboard and holds the small layout helpers that other
 * commands use as well. render() builds a list of lines: a header, a block for each account, and
 * then the queue items that belong to no shown account; it joins them at the end. Widths are
 * counted in visible columns, so styling does not shift the layout, and most text is cut to the
 * room left over. The terminal size functions fall back to fixed values when the size is unknown.
 */
#include "nimbrel/Render.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "NimbrelCore/PlanUsage/Format.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Unicode.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli {
namespace {

constexpr std::string_view separator = " \u00b7 ";

// A count of zero or less gives an empty string, which bar() relies on when its width is negative.
std::string repeated(std::string_view piece, long count) {
  std::string result;
  for (long i = 0; i < count; ++i) result += piece;
  return result;
}

// The room for a chat's or a queued chat's title.
long titleRoom(int width) {
  // At 55 columns the title gets 11, and at 54 or fewer it gets 10, so a narrow pane never brings
  // the room to zero or below.
  return width >= 55 ? width - 44 : 10;
}

bool isPending(RetryItem::Status status) {
  return status == RetryItem::Status::waiting || status == RetryItem::Status::running ||
         status == RetryItem::Status::verifying;
}

// Cut to `width` like every other line: the pace first, then the sample's age and source.
std::string forecastLine(std::string_view label, const LimitForecast& forecast,
                         double tokensPerHour, bool detailed, int width, Date now) {
  std::string line = "  " + A::dim(label) + "  " + bar(forecast.percent, 20) + "  " +
                     A::padded(Fmt::percent(forecast.percent), 6);
  // Signed on purpose: on a narrow pane the label and bar alone can exceed the width and leave a
  // negative room. The pace is then still cut to one column instead of being given a negative
  // limit.
  long room = width - A::visibleWidth(line);
  const std::string pace =
      A::trunc(A::safe(Fmt::forecast(forecast, tokensPerHour, now)), std::max(room, 1L));
  room -= A::visibleWidth(pace);
  // The pace stands out only when the limit is expected within an hour, no reset comes before it,
  // and the limit is not already reached. A hit 40 minutes away at 85 percent qualifies; the same
  // at 100 percent does not.
  const bool capSoon = forecast.hitsAt && !forecast.resetsFirst && *forecast.hitsAt - now < 3600 &&
                       (!forecast.percent || *forecast.percent < 100);
  line += capSoon ? A::clay(pace) : A::dim(pace);
  // Room now holds what the pace left over. The sample text opens with two spaces, so with two
  // columns or fewer none of its words would show.
  if (detailed && forecast.sampleAt && room > 2) {
    std::string sample = "  sampled " + Fmt::duration(now - *forecast.sampleAt) + " ago";
    if (forecast.source) sample += std::string(separator) + A::safe(*forecast.source);
    line += A::dim(A::trunc(sample, room));
  }
  return line;
}

std::string tokenLine(const AccountStatus& account) {
  std::string text =
      "tokens 5h " + Fmt::tokens(account.tokens5h) + " \u00b7 7d " + Fmt::tokens(account.tokens7d);
  if (account.tokensPerHourNow > 0) {
    text += " \u00b7 pace " + Fmt::tokens(account.tokensPerHourNow) + "/h";
  }
  // The retry engine continues desktop chats only: an account of Claude Code configuration
  // directories alone has no retry mode that does anything.
  const bool continued =
      std::any_of(account.memberProfileIds.begin(), account.memberProfileIds.end(),
                  [](const std::string& id) { return !Profile::isTerminalId(id); });
  if (continued) text += " \u00b7 retry " + std::string(json::rawValue(account.retryMode));
  return "  " + A::dim(text);
}

// Up to 4 chats that are not idle, topped up with idle ones to 2 lines when there are fewer
// than 3 busy chats.
std::vector<const SessionStatus*> chatsShown(const std::vector<SessionStatus>& sessions) {
  // These point into the caller's sessions, which must outlive the result. The count goes on past
  // the four chats kept, because the choice of idle ones depends on how many are busy.
  std::vector<const SessionStatus*> busy;
  std::vector<const SessionStatus*> idle;
  size_t busyCount = 0;
  for (const auto& chat : sessions) {
    if (chat.activity == SessionStatus::Activity::idle) {
      idle.push_back(&chat);
    } else {
      ++busyCount;
      if (busy.size() < 4) busy.push_back(&chat);
    }
  }
  if (busyCount < 3) {
    // The test above keeps 2 - busyCount from wrapping around, as both are unsigned. One busy and
    // three idle chats give one of each; two busy chats add no idle one.
    const size_t extra = std::min(idle.size(), 2 - busyCount);
    busy.insert(busy.end(), idle.begin(), idle.begin() + static_cast<long>(extra));
  }
  return busy;
}

// Adds one line for the chat, then one for its first task in progress, and one for the limit
// message when the chat has failed and such a message is known.
void addChatLines(std::vector<std::string>& lines, const SessionStatus& chat, int width) {
  std::string left =
      "  " + A::clay("\u25b8") + " " + A::trunc(A::safe(chat.info.title), titleRoom(width)) +
      A::dim(std::string(separator) + A::trunc(A::safe(lastPathComponent(chat.info.cwd)), 18));
  if (chat.info.isTerminalChat()) left += A::dim(" \u00b7 terminal");
  std::string right = activityLabel(chat.activity);
  if (!chat.tasks.empty()) right += "  " + taskSummary(chat.tasks);
  lines.push_back(rightAligned(left, right, width));

  const auto inProgress = std::find_if(
      chat.tasks.begin(), chat.tasks.end(),
      [](const TaskItem& task) { return task.status == TaskItem::Status::inProgress; });
  if (inProgress != chat.tasks.end()) {
    // The active form is preferred, with the subject in its place when there is none. Indent, mark
    // and space take 8 columns, so the cut at width - 10 leaves two free.
    const std::string& text =
        inProgress->activeForm ? *inProgress->activeForm : inProgress->subject;
    lines.push_back("      " + A::dim("\u25d0 " + A::trunc(A::safe(text), width - 10)));
  }
  if (chat.activity == SessionStatus::Activity::failed && chat.tail.lastRateLimit) {
    lines.push_back("      " +
                    A::dim(A::trunc(A::safe(chat.tail.lastRateLimit->text), width - 10)));
  }
}

void addAccountLines(std::vector<std::string>& lines, const AccountStatus& account,
                     const std::vector<RetryItem>& queue, int width, bool detailed, Date now) {
  std::string badge = stateBadge(account.state);
  if (account.state == AccountState::limited && account.limitedUntil) {
    badge += A::dim(" until " + Fmt::time(*account.limitedUntil, now));
  }
  std::string subtitle = A::safe(account.profile.id);
  if (!account.alsoOpenIn.empty()) {
    subtitle += " + ";
    for (size_t i = 0; i < account.alsoOpenIn.size(); ++i) {
      if (i > 0) subtitle += ", ";
      subtitle += A::safe(account.alsoOpenIn[i]);
    }
  }
  const std::string name = A::safe(account.profile.name);
  // The 6 columns are the dot and its space, the three of the separator, and the one space that
  // rightAligned() keeps before the badge. With a width of 80, the badge "working" and a name of 4
  // columns, the subtitle gets 63.
  const long room = width - A::visibleWidth(badge) - A::visibleWidth(name) - 6;
  std::string left = dot(account.state) + " " + A::bold(name);
  if (room >= 5) left += A::dim(std::string(separator) + A::trunc(subtitle, room));
  lines.push_back(rightAligned(left, badge, width));

  lines.push_back(
      forecastLine("5h", account.fiveHour, account.tokensPerHourNow, detailed, width, now));
  lines.push_back(
      forecastLine("7d", account.weekly, account.tokensPerHourNow, detailed, width, now));
  lines.push_back(tokenLine(account));

  for (const SessionStatus* chat : chatsShown(account.sessions)) addChatLines(lines, *chat, width);

  std::vector<RetryItem> own;
  for (const auto& item : queue) {
    // Matched against all member profiles of the account, not just the one in its heading, so an
    // item queued under another member appears here too.
    if (std::find(account.memberProfileIds.begin(), account.memberProfileIds.end(),
                  item.profileId) != account.memberProfileIds.end()) {
      own.push_back(item);
    }
  }
  const auto queued = queueLines(own, 2, width, now);
  if (!queued.empty()) {
    lines.push_back("  " + A::dim("retry queue"));
    lines.insert(lines.end(), queued.begin(), queued.end());
  }
  // The empty line separates this block from whatever comes next.
  lines.emplace_back();
}

// A waiting item whose reset is now or past reads "due". One without a reset time, and one that is
// running, get no text, though both still count as pending.
std::string whenText(const RetryItem& item, Date now) {
  switch (item.status) {
    case RetryItem::Status::waiting:
      if (!item.resetsAt) return "";
      if (*item.resetsAt > now) return "in " + Fmt::duration(*item.resetsAt - now);
      return "due";
    case RetryItem::Status::verifying:
      return "checking reply\u2026";
    default:
      return "";
  }
}

}  // namespace

std::string render(const Snapshot& snapshot, int width, bool detailed, bool engineRunning) {
  return render(snapshot, width, detailed, Date{systemClock()->now()}, engineRunning);
}

std::string render(const Snapshot& snapshot, int width, bool detailed, Date now,
                   bool engineRunning) {
  // Every line below is laid out for this capped width, so a very wide terminal does not pull the
  // two sides of a line far apart.
  const int w = std::min(width, maxRenderWidth);
  std::vector<std::string> lines;

  const std::string title = A::clay("\u273b") + " " + A::bold("nimbrel");
  // Owning the engine is tested first, so "here" wins whatever engineRunning says.
  const std::string owner = snapshot.engineOwner ? "retry engine: here"
                            : engineRunning      ? "retry engine: other process"
                                                 : "retry engine: not running";
  lines.push_back(
      rightAligned(title, A::dim(Fmt::time(now, now) + std::string(separator) + owner), w));
  lines.emplace_back();

  // Collects the profiles whose items the account blocks have already shown, so that the list
  // below does not repeat them.
  std::set<std::string> memberIds;
  for (const auto& account : snapshot.accounts) {
    addAccountLines(lines, account, snapshot.queue, w, detailed, now);
    memberIds.insert(account.memberProfileIds.begin(), account.memberProfileIds.end());
  }

  std::vector<RetryItem> others;
  for (const auto& item : snapshot.queue) {
    if (!memberIds.contains(item.profileId)) others.push_back(item);
  }
  const ProfileName profileName = [&snapshot](const RetryItem& item) {
    for (const auto& profile : snapshot.profiles) {
      if (profile.id == item.profileId) return profile.name;
    }
    // An item whose profile is not in the snapshot is shown under its id. The function refers to
    // the snapshot and is used only within this call.
    return item.profileId;
  };
  const auto queued = queueLines(others, 3, w, now, profileName);
  if (!queued.empty()) {
    lines.push_back(A::bold("Retry queue") + A::dim(" \u00b7 other profiles"));
    lines.insert(lines.end(), queued.begin(), queued.end());
    lines.emplace_back();
  }

  // Line breaks go between lines only. The last line is an empty one, so the text still ends with
  // a line break.
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Pending items come first, all of them and in the order given. Below them come the last
// recentCount finished ones, also in their given order.
std::vector<std::string> queueLines(const std::vector<RetryItem>& items, size_t recentCount,
                                    int width, Date now, const ProfileName& name) {
  auto nameColumn = [&](const RetryItem& item) -> std::string {
    if (!name) return "";
    // Cut to 16 columns but padded to 17, so a long name still has a space after it. Without a
    // name function there is no column at all.
    return A::padded(A::trunc(A::safe(name(item)), 16), 17);
  };
  auto note = [](const RetryItem& item) -> std::string {
    return item.note ? std::string(separator) + A::safe(*item.note) : "";
  };

  std::vector<std::string> lines;
  std::vector<const RetryItem*> finished;
  for (const auto& item : items) {
    if (!isPending(item.status)) {
      finished.push_back(&item);
      continue;
    }
    std::string line = "  " + A::clay("\u27f3") + " " + nameColumn(item) +
                       A::trunc(A::safe(item.title), titleRoom(width)) + "  " +
                       A::dim(whenText(item, now));
    // The note takes what is left of the line, cut like the forecast lines.
    const long room = width - A::visibleWidth(line);
    // Below two columns the note is dropped, as the separator in front of it would already use up
    // the room.
    if (item.note && room >= 2) line += A::dim(A::trunc(note(item), room));
    lines.push_back(std::move(line));
  }

  // With five finished items and a recentCount of 2, three are skipped and the last two are shown.
  // The comparison comes first because the unsigned difference would otherwise wrap around.
  const size_t skipped = finished.size() > recentCount ? finished.size() - recentCount : 0;
  const long finishedRoom = std::max(10, width - 30);
  for (size_t i = skipped; i < finished.size(); ++i) {
    const RetryItem& item = *finished[i];
    std::string mark;
    if (item.status == RetryItem::Status::done) {
      mark = A::green("\u2713");
    } else if (item.status == RetryItem::Status::failed) {
      mark = A::red("\u2717");
    } else {
      mark = A::dim("\u2013");
    }
    const std::string text =
        nameColumn(item) + A::trunc(A::safe(item.title), finishedRoom) + note(item);
    // The title was already cut by itself; this second cut covers name, title and note together.
    // The four columns taken off are the indent, the mark and the space after it.
    lines.push_back("  " + mark + " " + A::dim(A::trunc(text, std::max(width - 4, 2))));
  }
  return lines;
}

int termWidth() {
  return renderWidth(paneColumns());
}

int renderWidth(int columns) {
  // A reported width of 20 or less is not used for layout and counts as 80, while 21 is taken as
  // it is.
  return columns < 21 ? 80 : columns;
}

int paneColumns() {
  winsize size{};
  // The call fails when standard output is no terminal, as in a pipe, and a terminal may report
  // zero columns; both count as 80. Unlike termWidth(), this passes on a very small real width.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

std::string fittedLines(std::string_view text, int columns) {
  std::string fitted;
  fitted.reserve(text.size());
  // Each line is fitted by itself and its line break is kept. Text that ends in a line break has
  // an empty last piece, which is fitted as well before the loop ends.
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    fitted +=
        A::fit(text.substr(start, end == std::string_view::npos ? end : end - start), columns);
    if (end == std::string_view::npos) break;
    fitted += '\n';
    start = end + 1;
  }
  return fitted;
}

int termHeight() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return 24;
  return size.ws_row;
}

std::string bar(std::optional<double> percent, int width) {
  // An unknown value is drawn as dots, so that it can't be mistaken for a bar at zero percent.
  if (!percent) return A::dim(repeated("\u00b7", width));
  const double value = *percent;
  // A negative value and a NaN both fail the comparison and fill nothing, and anything above 100
  // fills the whole bar.
  const double fraction = value >= 0 ? std::min(value, 100.0) / 100 : 0;
  const long filled =
      std::clamp(std::lround(width * fraction), 0L, static_cast<long>(std::max(width, 0)));
  const std::string full = repeated("\u2588", filled);
  const std::string empty = repeated("\u2591", width - filled);
  std::string filledRun;
  // The colour follows the exact value, not the rounded cells: at a width of 20, both 89.9 and 90
  // fill 18 cells, but the first is yellow and the second red.
  if (value >= 90) {
    filledRun = A::red(full);
  } else if (value >= 70) {
    filledRun = A::yellow(full);
  } else {
    filledRun = A::clay(full);
  }
  return filledRun + A::dim(empty);
}

std::string stateBadge(AccountState state) {
  switch (state) {
    case AccountState::free:
      return A::green("free");
    case AccountState::working:
      return A::yellow("working");
    case AccountState::limited:
      return A::red("limited");
    case AccountState::offline:
      return A::dim("not running");
  }
  // Reached only by a value outside the listed states. The switch has no default, so compilers can
  // warn when a new state is not handled.
  return A::dim("not running");
}

std::string dot(AccountState state) {
  switch (state) {
    case AccountState::free:
      return A::green("\u25cf");
    case AccountState::working:
      return A::clay("\u25cf");
    case AccountState::limited:
      return A::red("\u25cf");
    case AccountState::offline:
      // The offline state has a hollow circle, so it can be told from the others without colour.
      return A::dim("\u25cb");
  }
  return A::dim("\u25cb");
}

std::string activityLabel(SessionStatus::Activity activity) {
  switch (activity) {
    case SessionStatus::Activity::working:
      return A::yellow("working");
    case SessionStatus::Activity::waiting:
      return A::clay("needs you");
    case SessionStatus::Activity::idle:
      return A::dim("idle");
    case SessionStatus::Activity::failed:
      return A::red("hit limit");
  }
  return A::dim("idle");
}

std::string taskSummary(const std::vector<TaskItem>& tasks) {
  if (tasks.empty()) return "";
  size_t completed = 0;
  size_t inProgress = 0;
  for (const auto& task : tasks) {
    if (task.status == TaskItem::Status::completed) ++completed;
    if (task.status == TaskItem::Status::inProgress) ++inProgress;
  }
  // Whatever is neither completed nor in progress counts as pending: five tasks with two completed
  // and one in progress leave two.
  const size_t pending = tasks.size() - completed - inProgress;
  return A::dim("\u2611" + std::to_string(completed) + " \u25d0" + std::to_string(inProgress) +
                " \u2610" + std::to_string(pending));
}

// At a width of 20, sides of 10 and 5 columns get 5 spaces between them. Sides of 18 and 5 get one
// space and make a line of 24, so callers must cut the left side when the width has to hold.
std::string rightAligned(const std::string& left, const std::string& right, int width) {
  // At least one space, so that a left side too wide for the line never runs into the right.
  const long gap = std::max(1L, width - A::visibleWidth(right) - A::visibleWidth(left));
  return left + std::string(static_cast<size_t>(gap), ' ') + right;
}

std::string lastPathComponent(const std::string& path) {
  // Trailing slashes don't count: "/home/u/app/" gives "app". One character is always kept, so
  // "//" gives "/", and an empty path comes back empty.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed == "/") return trimmed;
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace nimbrel::cli
