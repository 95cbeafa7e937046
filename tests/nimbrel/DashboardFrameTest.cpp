/*
 * Checks the text dashboardFrame returns for one redraw: cursor home, an erase at the end of each
 * line, then the key line with everything below it erased. Two tests take their expected lines or
 * line counts from render at the same width, so they don't fix the rendering's own wording. The
 * fixture turns colour off before each test, which lets plain strings be compared.
 */
#include "nimbrel/DashboardFrame.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "nimbrel/Render.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli::dashboard_frame_test {
namespace {

const std::string home = "\x1b[H";
const std::string eraseLine = "\x1b[K";
const std::string eraseBelow = "\x1b[J";
const std::string keyLine = "q quit \u00b7 r refresh \u00b7 R retry waiting chats now";

class DashboardFrame : public ::testing::Test {
 protected:
  void SetUp() override { A::setColor(false); }
  // Two tests switch colour on and leave it on, so it is reset here even when an assertion ends
  // them early.
  void TearDown() override { A::setColor(false); }
};

TEST_F(DashboardFrame, SpinnerTurnsOncePerFrameUntilTheFirstSnapshot) {
  // The four marks repeat, so frames 4 and 8 show the mark of frame 0 again.
  const std::pair<std::int64_t, std::string> marks[] = {
      {0, "\u273b"}, {1, "\u273a"}, {2, "\u2739"}, {3, "\u2738"}, {4, "\u273b"}, {8, "\u273b"}};
  for (const auto& [frame, mark] : marks) {
    EXPECT_EQ(dashboardFrame({}, frame, 80, 24),
              home + mark + " Reading transcripts (the first run scans the last 7 days)\u2026" +
                  eraseLine + "\n" + keyLine + eraseBelow)
        << frame;
  }
  A::setColor(true);
  const std::string coloured = dashboardFrame({}, 0, 80, 24);
  EXPECT_NE(coloured.find(A::clay("\u273b")), std::string::npos);
  EXPECT_NE(coloured.find(A::dim(keyLine)), std::string::npos);
}

TEST_F(DashboardFrame, SnapshotIsRenderedWithEveryLineErasedAndTheNoticeAboveTheKeys) {
  Snapshot snapshot;
  const std::string rendered = render(snapshot, 60, true);
  std::string expected = home;
  // The added newline ends the rendering's last line, so that it gets its erase too and the notice
  // starts on its own line.
  for (const char c : rendered + "\n") {
    if (c == '\n') expected += eraseLine;
    expected += c;
  }
  // The notice of 70 characters is cut to 60 columns: 59 of them and the ellipsis.
  expected +=
      std::string(60, 'w').substr(0, 59) + "\u2026" + eraseLine + "\n" + keyLine + eraseBelow;

  const std::string frame = dashboardFrame({snapshot, std::string(70, 'w')}, 5, 60, 24);
  // The title line carries the clock; compare from the line after it.
  const auto afterTitle = [](const std::string& text) { return text.substr(text.find('\n')); };
  EXPECT_EQ(afterTitle(frame), afterTitle(expected));
  // Frame 5 would show the spinner's second mark; with a snapshot the title keeps the first.
  EXPECT_TRUE(frame.starts_with(home + "\u273b nimbrel"));
  EXPECT_EQ(frame.find('\x1b', home.size()), frame.find(eraseLine));
}

TEST_F(DashboardFrame, AFrameNeverHasMoreLinesThanThePane) {
  Snapshot snapshot;
  for (const std::string name : {"Work", "Home", "Side"}) {
    AccountStatus account;
    account.profile = Profile{name, name, Url::file("/x", true), std::nullopt};
    snapshot.accounts.push_back(account);
  }
  const std::string full = render(snapshot, 100, true);
  const size_t fullLines = static_cast<size_t>(std::count(full.begin(), full.end(), '\n')) + 1;
  // The cases of height 12 must have something to cut, and no subtraction below may give 0, which
  // stands for no cut.
  ASSERT_GT(fullLines, 12u);

  // A cut frame spends one row on the key line, one on the count and one on a notice, if given.
  // Height 12 thus keeps 10 rendering lines, or 9 with a notice: of 25 lines, 15 or 16 are left
  // out.
  const struct Case {
    int height;
    bool notice;
    size_t leftOut;  // 0: nothing is
  } cases[] = {
      {12, false, fullLines - 10},
      {12, true, fullLines - 9},
      {2, true, fullLines - 1},
      {1, false, fullLines - 1},
      {static_cast<int>(fullLines) + 1, false, 0},
  };
  for (const auto& c : cases) {
    const std::string frame =
        dashboardFrame({snapshot, c.notice ? std::optional<std::string>("a notice") : std::nullopt},
                       0, 100, c.height);
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
      const size_t end = frame.find('\n', start);
      lines.push_back(frame.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    SCOPED_TRACE(c.height);
    // Even a pane of one row gets two lines, the title and the key line.
    EXPECT_LE(lines.size(), static_cast<size_t>(std::max(c.height, 2)));
    EXPECT_TRUE(lines.front().starts_with(home + "\u273b nimbrel"));
    EXPECT_EQ(lines.back(), keyLine + eraseBelow);
    const auto cut = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("\u2026 ");
    });
    // At heights 1 and 2 the count line is not checked.
    if (c.leftOut == 0) {
      EXPECT_EQ(cut, lines.end());
    } else if (c.height >= 3) {
      ASSERT_NE(cut, lines.end());
      EXPECT_EQ(*cut, "\u2026 " + std::to_string(c.leftOut) + " lines left out" + eraseLine);
    }
  }
}

TEST_F(DashboardFrame, EveryLineFitsThePaneAndTheTitleSaysWhetherAnEngineRuns) {
  A::setColor(true);
  Snapshot snapshot;
  AccountStatus account;
  account.profile = Profile{"work", "A rather long account name", Url::file("/x", true), {}};
  account.memberProfileIds = {"work"};
  snapshot.accounts.push_back(account);
  for (const int columns : {10, 30, 40, 60}) {
    for (const bool running : {true, false}) {
      SCOPED_TRACE(std::to_string(columns) + (running ? " running" : " not running"));
      const std::string frame = dashboardFrame({snapshot, "a notice", running}, 0, columns, 20);
      std::string plain = frame;
      // Cursor and erase codes take up no columns, so they go before the width is measured.
      for (const auto& sequence : {home, eraseLine, eraseBelow}) {
        for (size_t at; (at = plain.find(sequence)) != std::string::npos;) {
          plain.erase(at, sequence.size());
        }
      }
      size_t start = 0;
      for (size_t end; (end = plain.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_LE(A::visibleWidth(plain.substr(start, end - start)), columns);
      }
      // The last line has no newline, so the loop above doesn't reach it.
      EXPECT_LE(A::visibleWidth(plain.substr(start)), columns);
    }
  }
  const auto title = [&](bool running) {
    const std::string frame = dashboardFrame({snapshot, std::nullopt, running}, 0, 100, 20);
    return frame.substr(0, frame.find('\n'));
  };
  EXPECT_NE(title(true).find("retry engine: other process"), std::string::npos) << title(true);
  EXPECT_NE(title(false).find("retry engine: not running"), std::string::npos) << title(false);
}

}  // namespace
}  // namespace nimbrel::cli::dashboard_frame_test
