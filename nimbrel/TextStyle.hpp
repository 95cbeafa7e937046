#pragma once

#include <string>
#include <string_view>

// The command-line tool's colours and text measures. Styled text is the style's start
// sequence, the text and the reset sequence; with colour off it is the text alone.
namespace nimbrel::cli::A {

// On only when standard output is a terminal and NO_COLOR is not set at all. Decided on first
// use and kept for the life of the process.
bool color();
// Fixes the flag instead (tests render both ways in one process).
void setColor(bool on);

std::string green(std::string_view text);
std::string clay(std::string_view text);
std::string yellow(std::string_view text);
std::string red(std::string_view text);
std::string dim(std::string_view text);
std::string bold(std::string_view text);

// The terminal columns the text takes (wide characters and emoji 2, combining marks and
// joiners 0), not counting escape sequences (ESC up to and including the next "m").
long visibleWidth(std::string_view text);
// Wider than `limit` columns: as many whole characters as fit in max(1, limit - 1) columns,
// and "…".
std::string trunc(std::string_view text, long limit);
// A line of styled text cut to at most `columns` terminal columns: when it is wider, as many
// whole characters as fit in `columns` - 1 and "…", every style sequence before the cut kept
// and, when there was one, the reset sequence after the "…" so that no style runs on.
std::string fit(std::string_view line, long columns);
// A column: the text followed by spaces up to `columns` visible columns, and by at least one
// space when the text fills the column or is wider, so the next column never touches it.
std::string padded(std::string_view text, long columns);

// Text that came from outside (titles, folders, notes), fit for one line of a terminal:
// invalid UTF-8 replaced, control characters removed, line breaks and tabs made spaces.
std::string safe(std::string_view text);

}  // namespace nimbrel::cli::A
