#include "nimbrel/DashboardFrame.hpp"

#include <gtest/gtest.h>

#include "nimbrel/Render.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli::dashboard_frame_test {
namespace {

const std::string home = "\x1b[H";
const std::string eraseLine = "\x1b[K";
const std::string eraseBelow = "\x1b[J";
const std::string keyLine = "q quit \u00b7 r refresh \u00b7 R retry due chats now";

class DashboardFrame : public ::testing::Test {
 protected:
  void SetUp() override { A::setColor(false); }
  void TearDown() override { A::setColor(false); }
};

TEST_F(DashboardFrame, SpinnerTurnsOncePerFrameUntilTheFirstSnapshot) {
  const std::pair<std::int64_t, std::string> marks[] = {
      {0, "\u273b"}, {1, "\u273a"}, {2, "\u2739"}, {3, "\u2738"}, {4, "\u273b"}, {8, "\u273b"}};
  for (const auto& [frame, mark] : marks) {
    EXPECT_EQ(dashboardFrame(std::nullopt, std::nullopt, frame, 80),
              home + mark + " Reading transcripts (the first run scans the last 7 days)\u2026" +
                  eraseLine + "\n" + keyLine + eraseBelow)
        << frame;
  }
  A::setColor(true);
  const std::string coloured = dashboardFrame(std::nullopt, std::nullopt, 0, 80);
  EXPECT_NE(coloured.find(A::clay("\u273b")), std::string::npos);
  EXPECT_NE(coloured.find(A::dim(keyLine)), std::string::npos);
}

TEST_F(DashboardFrame, SnapshotIsRenderedWithEveryLineErasedAndTheNoticeAboveTheKeys) {
  Snapshot snapshot;
  const std::string rendered = render(snapshot, 60, true);
  std::string expected = home;
  for (const char c : rendered + "\n") {
    if (c == '\n') expected += eraseLine;
    expected += c;
  }
  expected +=
      std::string(60, 'w').substr(0, 59) + "\u2026" + eraseLine + "\n" + keyLine + eraseBelow;

  const std::string frame = dashboardFrame(snapshot, std::string(70, 'w'), 5, 60);
  // The title line carries the clock; compare from the line after it.
  const auto afterTitle = [](const std::string& text) { return text.substr(text.find('\n')); };
  EXPECT_EQ(afterTitle(frame), afterTitle(expected));
  EXPECT_TRUE(frame.starts_with(home + "\u273b nimbrel"));
  EXPECT_EQ(frame.find('\x1b', home.size()), frame.find(eraseLine));
}

}  // namespace
}  // namespace nimbrel::cli::dashboard_frame_test
