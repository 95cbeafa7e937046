#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"
#include "NimbrelProtocol/Models/RetryItem.hpp"
#include "NimbrelProtocol/Models/SessionStatus.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

// The snapshot as coloured text: one block per account with usage bars, forecasts, chats and
// the retry queue. Pure functions of their arguments, the time and the colour flag.
namespace nimbrel::cli {

// The widest a rendering gets, whatever the terminal.
constexpr int maxRenderWidth = 110;

// The whole text, lines joined by line feeds (it ends with one). `detailed` adds the sample
// age and source to the forecast lines. `engineRunning` says whether any process owns the retry
// engine; the title line tells which.
std::string render(const Snapshot& snapshot, int width, bool detailed, bool engineRunning = true);
std::string render(const Snapshot& snapshot, int width, bool detailed, Date now,
                   bool engineRunning = true);

// Gives the profile name shown in front of a queued chat.
using ProfileName = std::function<std::string(const RetryItem&)>;
// Pending items, then the last `recentCount` finished ones; without `name` no name column.
std::vector<std::string> queueLines(const std::vector<RetryItem>& items, size_t recentCount,
                                    int width, Date now, const ProfileName& name = nullptr);

// Columns of the terminal on standard output; 80 when unknown or below 21.
int termWidth();
// The width a rendering for a pane of `columns` takes: 80 below 21 columns.
int renderWidth(int columns);
// Columns of the terminal on standard output as the terminal has them; 80 when unknown.
int paneColumns();
// The text with each of its lines cut to `columns` (A::fit).
std::string fittedLines(std::string_view text, int columns);
// Rows of the terminal on standard output; 24 when unknown.
int termHeight();

std::string bar(std::optional<double> percent, int width);
std::string stateBadge(AccountState state);
std::string dot(AccountState state);
std::string activityLabel(SessionStatus::Activity activity);
// "☑3 ◐1 ☐2", dim; empty for no tasks.
std::string taskSummary(const std::vector<TaskItem>& tasks);

// The left part, the spaces that put the right part's end at `width`, the right part.
std::string rightAligned(const std::string& left, const std::string& right, int width);
// The last component of a folder path, as a person names the folder.
std::string lastPathComponent(const std::string& path);

}  // namespace nimbrel::cli
