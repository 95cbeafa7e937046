#include "nimbrel/Render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "NimbrelCore/PlanUsage/Format.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli::render_test {
namespace {

// A fixed clock, passed to each call that needs the time, so ages and countdowns come out the same
// on every run.
const Date now{1'700'000'000};

// Text with n newlines gives n + 1 entries, so output ending in a newline yields a last empty
// string: "a\n" becomes {"a", ""}. The line counts asserted below include that entry.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

SessionStatus chat(std::string title, SessionStatus::Activity activity,
                   std::string cwd = "/home/a/project") {
  SessionStatus status;
  // The id is built before the title is moved from; swapping these lines would lose the title part
  // of the id.
  status.info.id = "local_" + title;
  status.info.profileId = "default";
  status.info.title = std::move(title);
  status.info.cwd = std::move(cwd);
  status.activity = activity;
  return status;
}

// The account has "default" as its one member profile, which decides which queue items its block
// takes in.
AccountStatus account(std::string name, AccountState state = AccountState::free) {
  AccountStatus status;
  status.profile = Profile{"default", std::move(name), Url::file("/x", true), std::nullopt};
  status.memberProfileIds = {"default"};
  status.state = state;
  return status;
}

RetryItem item(std::string title, RetryItem::Status status, std::string profileId = "default") {
  RetryItem queued;
  // As in chat(), the title has to be read here before it is moved away below.
  queued.sessionId = "local_" + title;
  queued.profileId = std::move(profileId);
  queued.title = std::move(title);
  queued.failedAt = now - 600;
  queued.status = status;
  return queued;
}

// The switch is reset both before and after a test, so a test that leaves colour on, or stops
// early at a failed ASSERT, cannot affect the next one.
class Render : public ::testing::Test {
 protected:
  void SetUp() override { A::setColor(false); }
  void TearDown() override { A::setColor(false); }
};

TEST_F(Render, NoAccountsIsTheTitleLineAndOneEmptyLine) {
  Snapshot snapshot;
  const std::string right = Fmt::time(now, now) + " \u00b7 retry engine: other process";
  const std::string left = "\u273b nimbrel";
  EXPECT_EQ(
      render(snapshot, 80, true, now),
      left + std::string(static_cast<size_t>(80 - 9 - A::visibleWidth(right)), ' ') + right + "\n");

  snapshot.engineOwner = true;
  const auto lines = split(render(snapshot, 300, false, now));
  ASSERT_EQ(lines.size(), 2u);
  // A 300-column terminal does not stretch the output past maxRenderWidth.
  EXPECT_EQ(A::visibleWidth(lines[0]), maxRenderWidth);
  EXPECT_TRUE(lines[0].ends_with(" \u00b7 retry engine: here"));
  EXPECT_EQ(lines[1], "");
}

TEST_F(Render, AccountBlockLayout) {
  AccountStatus work = account("Work");
  work.alsoOpenIn = {"p2", "p3"};
  work.fiveHour.percent = 50;
  work.fiveHour.sampleAt = now - 300;
  work.fiveHour.source = "api";
  work.tokens5h = 12'345;
  work.tokens7d = 1'500'000;
  work.tokensPerHourNow = 3'000;
  work.retryMode = RetryMode::cli;
  Snapshot snapshot;
  snapshot.accounts = {work};

  const auto lines = split(render(snapshot, 80, true, now));
  ASSERT_EQ(lines.size(), 7u);
  // The left part takes 25 columns and "free" takes 4, so 51 spaces fill the line to 80.
  EXPECT_EQ(lines[2], "\u25cf Work \u00b7 default + p2, p3" + std::string(51, ' ') + "free");
  // 50 percent of the 20 cells gives 10 filled and 10 empty. The forecast comes from the same
  // formatter that the renderer is compared against, so this checks its place in the line, not its
  // wording.
  EXPECT_EQ(lines[3], "  5h  " + std::string() +
                          "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588"
                          "\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591"
                          "  50%   " +
                          Fmt::forecast(work.fiveHour, 3000, now) + "  sampled 5m ago \u00b7 api");
  std::string dots;
  for (int i = 0; i < 20; ++i) dots += "\u00b7";
  // Without a percentage the bar is dots and the number a dash. The dash is padded so that this
  // field is 8 columns wide, like "  50%   " above, and both forecasts start in the same column.
  EXPECT_EQ(lines[4], "  7d  " + dots + "  \u2014     " + Fmt::forecast(work.weekly, 3000, now));
  EXPECT_EQ(lines[5], "  tokens 5h 12k \u00b7 7d 1.5M \u00b7 pace 3k/h \u00b7 retry cli");
  EXPECT_EQ(lines[6], "");

  // Not detailed: no sample text; no pace part without a rate.
  snapshot.accounts[0].tokensPerHourNow = 0;
  const auto brief = split(render(snapshot, 80, false, now));
  EXPECT_EQ(brief[3].find("sampled"), std::string::npos);
  EXPECT_EQ(brief[5], "  tokens 5h 12k \u00b7 7d 1.5M \u00b7 retry cli");
}

TEST_F(Render, ForecastLinesAreCutToTheWidth) {
  AccountStatus work = account("Work");
  work.fiveHour.percent = 50;
  work.fiveHour.sampleAt = now - 300;
  // At 120 characters the source alone is wider than the widest case, so the line has to be cut at
  // every width tried.
  work.fiveHour.source = std::string(120, 's');
  work.weekly.sampleAt = now - 300;
  work.weekly.source = "api";
  work.tokensPerHourNow = 3'000;
  Snapshot snapshot;
  snapshot.accounts = {work};
  // Colour adds bytes but no columns, so a cut that counted bytes would behave differently in the
  // second round.
  for (const bool colour : {false, true}) {
    A::setColor(colour);
    for (const int width : {40, 60, 110}) {
      const auto lines = split(render(snapshot, width, true, now));
      ASSERT_GT(lines.size(), 4u);
      EXPECT_LE(A::visibleWidth(lines[3]), width) << lines[3];
      EXPECT_LE(A::visibleWidth(lines[4]), width) << lines[4];
    }
  }
}

TEST_F(Render, BadgeAndSubtitle) {
  Snapshot snapshot;
  snapshot.accounts = {account("Work", AccountState::limited)};
  // A limited account with no known end shows the bare word; once limitedUntil is set, the time
  // follows it.
  EXPECT_TRUE(split(render(snapshot, 80, true, now))[2].ends_with(" limited"));

  snapshot.accounts[0].limitedUntil = now + 3600;
  const auto limited = split(render(snapshot, 80, true, now))[2];
  EXPECT_TRUE(limited.ends_with("limited until " + Fmt::time(now + 3600, now))) << limited;
  EXPECT_TRUE(limited.starts_with("\u25cf Work \u00b7 default"));

  // R = 47 - 11 - 26 - 6 < 5: no subtitle, and the name is never cut.
  const std::string name(26, 'N');
  snapshot.accounts[0] = account(name, AccountState::offline);
  EXPECT_EQ(split(render(snapshot, 47, true, now))[2],
            "\u25cb " + name + std::string(8, ' ') + "not running");
  // One column more gives R = 5: the subtitle cut to 5 characters.
  EXPECT_EQ(split(render(snapshot, 48, true, now))[2],
            "\u25cb " + name + " \u00b7 defa\u2026 not running");
  // A name wider than the whole line is still printed in full, with one space before the badge, so
  // this line runs past 80 columns.
  snapshot.accounts[0].profile.name = std::string(120, 'L');
  EXPECT_EQ(split(render(snapshot, 80, true, now))[2],
            "\u25cb " + std::string(120, 'L') + " not running");
}

// The table shows the rule: up to four busy chats appear, and idle ones only fill the block up to
// two. One busy and five idle give b0 and i0; two busy leave no room for an idle one.
TEST_F(Render, ChatsShownPerAccount) {
  using Activity = SessionStatus::Activity;
  const struct {
    int busy;
    int idle;
    std::vector<std::string> shown;
  } cases[] = {
      {1, 5, {"b0", "i0"}}, {3, 2, {"b0", "b1", "b2"}}, {6, 0, {"b0", "b1", "b2", "b3"}},
      {0, 3, {"i0", "i1"}}, {2, 3, {"b0", "b1"}},       {0, 1, {"i0"}},
  };
  for (const auto& c : cases) {
    AccountStatus work = account("Work");
    // Idle chats first in the list: busy ones still come first in the block.
    for (int i = 0; i < c.idle; ++i)
      work.sessions.push_back(chat("i" + std::to_string(i), Activity::idle));
    for (int i = 0; i < c.busy; ++i) {
      // Waiting and working chats are mixed because both count as busy.
      work.sessions.push_back(
          chat("b" + std::to_string(i), i % 2 ? Activity::waiting : Activity::working));
    }
    Snapshot snapshot;
    snapshot.accounts = {work};
    std::vector<std::string> shown;
    for (const auto& line : split(render(snapshot, 80, true, now))) {
      // The prefix is 6 bytes long, as the triangle takes 3 bytes in UTF-8, so substr(6, 2) picks
      // the two-character title such as "b0".
      if (line.starts_with("  \u25b8 ")) shown.push_back(line.substr(6, 2));
    }
    EXPECT_EQ(shown, c.shown) << c.busy << " busy, " << c.idle << " idle";
  }
}

TEST_F(Render, ChatLines) {
  AccountStatus work = account("Work");
  SessionStatus busy =
      chat("A rather long chat title that will not fit", SessionStatus::Activity::working,
           "/home/a/a-very-long-project-folder-name/");
  busy.info.isTerminal = true;
  // Two tasks are in progress, but only the first gets a line of its own, worded by its optional
  // text "Running tests" and not by "Run tests". The second shows up in the count alone.
  busy.tasks = {{"1", "Write code", std::nullopt, TaskItem::Status::completed},
                {"2", "Run tests", std::string("Running tests"), TaskItem::Status::inProgress},
                {"3", "Ship", std::nullopt, TaskItem::Status::pending},
                {"4", "Later", std::nullopt, TaskItem::Status::inProgress}};
  SessionStatus stopped = chat("Stopped", SessionStatus::Activity::failed);
  stopped.tail.lastRateLimit =
      RateLimitHit{now - 60, now + 600, LimitKind::fiveHour,
                   "Claude usage limit reached. Your limit resets at 3pm."};
  work.sessions = {busy, stopped};
  Snapshot snapshot;
  snapshot.accounts = {work};

  const auto lines = split(render(snapshot, 100, true, now));
  ASSERT_EQ(lines.size(), 11u);
  const std::string left =
      "  \u25b8 A rather long chat title that will not fit \u00b7 a-very-long-proje\u2026 \u00b7 "
      "terminal";
  const std::string right = "working  \u26111 \u25d02 \u26101";
  // The left part is 78 columns and the right part 17, which leaves 5 spaces at a width of 100.
  EXPECT_EQ(lines[6], left + std::string(5, ' ') + right);
  EXPECT_EQ(A::visibleWidth(lines[6]), 100);
  EXPECT_EQ(lines[7], "      \u25d0 Running tests");
  EXPECT_TRUE(lines[8].starts_with("  \u25b8 Stopped \u00b7 project")) << lines[8];
  EXPECT_TRUE(lines[8].ends_with("hit limit"));
  // For a chat that hit its limit, the message of the last rate limit takes the line below it.
  EXPECT_EQ(lines[9], "      Claude usage limit reached. Your limit resets at 3pm.");
  EXPECT_EQ(lines[10], "");

  // At 60 columns titles get 16 characters, and parts wider than the line follow one space on.
  const auto medium = split(render(snapshot, 60, true, now));
  // Left is now 52 columns and right 17, too much for 60, so the gap shrinks to a single space and
  // the status is kept whole.
  EXPECT_EQ(
      medium[6],
      "  \u25b8 A rather long c\u2026 \u00b7 a-very-long-proje\u2026 \u00b7 terminal " + right);
  // The message has 53 characters and is cut to 50 here, ellipsis included; at 100 columns it
  // fitted.
  EXPECT_EQ(medium[9], "      Claude usage limit reached. Your limit resets at \u2026");
  // Below 55 columns titles get 10 characters.
  const auto narrow = split(render(snapshot, 54, true, now));
  EXPECT_TRUE(narrow[6].starts_with("  \u25b8 A rather \u2026 \u00b7 ")) << narrow[6];
}

TEST_F(Render, WideTitlesAndLongNotesStayWithinTheWidth) {
  // Most of these characters take two columns each, and the joined family emoji is several code
  // points drawn as one. Bytes, code points and columns therefore all differ, and a cut based on
  // the wrong one would overrun the line.
  const std::string wide =
      "\u4fee\u6b63\u3059\u308b\U0001F680 \U0001F468\u200D\U0001F469\u200D"
      "\U0001F467 \u30c1\u30e3\u30c3\u30c8\u306e\u984c\u540d\u3092\u3068"
      "\u3066\u3082\u9577\u304f\u66f8\u304f";
  AccountStatus work = account("\u4ed5\u4e8b \U0001F680", AccountState::working);
  work.sessions = {chat(wide, SessionStatus::Activity::working,
                        "/home/a/\u9577\u3044\u30d5"
                        "\u30a9\u30eb\u30c0\u540d\u524d")};
  Snapshot snapshot;
  snapshot.accounts = {work};
  const std::string sentence(120, 'x');
  for (const auto status : {RetryItem::Status::failed, RetryItem::Status::waiting}) {
    // No account has a profile "elsewhere", so these items go to the queue of other profiles, once
    // as finished and once as pending, which are laid out differently.
    RetryItem queued = item(wide, status, "elsewhere");
    queued.note = "claude CLI not found " + sentence;
    snapshot.queue.push_back(queued);
  }
  for (const bool colour : {false, true}) {
    A::setColor(colour);
    for (const int width : {60, 80, 100}) {
      for (const auto& line : split(render(snapshot, width, true, now))) {
        EXPECT_LE(A::visibleWidth(line), width) << width << ": " << line;
      }
    }
  }
  A::setColor(false);
  const auto lines = split(render(snapshot, 80, true, now));
  // Right-aligned lines come out at the width exactly.
  EXPECT_EQ(A::visibleWidth(lines[0]), 80);
  EXPECT_EQ(A::visibleWidth(lines[2]), 80) << lines[2];
}

TEST_F(Render, OutsideTextIsMadeSafe) {
  AccountStatus work = account("Wo\x1b[2Jrk");
  // The escape and bell bytes are dropped while a newline turns into a space, so the title must
  // come out as "Title]0;owned with break" on one line.
  SessionStatus evil = chat("Title\x1b]0;owned\x07 with\nbreak", SessionStatus::Activity::waiting,
                            "/tmp/\x1b[31mred");
  evil.tasks = {{"1", "x", std::string("doing\x1b[1A it"), TaskItem::Status::inProgress}};
  work.sessions = {evil};
  Snapshot snapshot;
  snapshot.accounts = {work};
  RetryItem queued = item("queued\x1b[K", RetryItem::Status::waiting, "elsewhere\x07");
  queued.note = "note\x1b[H";
  snapshot.queue = {queued};

  // With colour off the renderer writes no escapes itself, so a single escape byte in the output
  // would have come from the outside text.
  const std::string plain = render(snapshot, 80, true, now);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\x07'), std::string::npos);
  EXPECT_NE(plain.find("Title]0;owned with break"), std::string::npos) << plain;

  A::setColor(true);
  const std::string coloured = render(snapshot, 80, true, now);
  // Coloured output has escapes of its own, so here the check looks for the particular sequences
  // planted in the name, title, folder, task, queue title and note.
  for (const std::string bad :
       {"\x1b[2J", "\x1b]0", "\x1b[31mred", "\x1b[1A", "\x1b[K", "\x1b[H"}) {
    EXPECT_EQ(coloured.find(bad), std::string::npos) << bad;
  }
}

TEST_F(Render, ColourKeepsRightAlignedLinesAtTheWidth) {
  AccountStatus work = account("Work", AccountState::working);
  work.fiveHour.percent = 95;
  work.fiveHour.hitsAt = now + 1800;
  SessionStatus busy = chat("Busy", SessionStatus::Activity::working);
  busy.tasks = {{"1", "a", std::nullopt, TaskItem::Status::pending}};
  work.sessions = {busy, chat("Idle", SessionStatus::Activity::idle)};
  Snapshot snapshot;
  snapshot.accounts = {work};

  A::setColor(true);
  const auto lines = split(render(snapshot, 90, true, now));
  EXPECT_NE(lines[0].find("\x1b["), std::string::npos);
  // These are the lines with a right-aligned part: the title, the account heading and the two
  // chats. Padding computed from the byte length would leave them short once colour is added.
  for (const size_t index : {0, 2, 6, 7}) {
    EXPECT_EQ(A::visibleWidth(lines[index]), 90) << index << ": " << lines[index];
  }
  // The pace text is clay: the cap comes within the hour.
  EXPECT_NE(lines[3].find("\x1b[38;2;217;119;87m~"), std::string::npos) << lines[3];

  A::setColor(false);
  const std::string plain = render(snapshot, 90, true, now);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

// Clay needs a cap expected in under an hour, no reset before it, and a percentage that is below
// 100 or unknown. A cap 1800 seconds away qualifies, as does one 60 seconds in the past, while
// exactly 3600 seconds stays dim.
TEST_F(Render, PaceTextIsClayOnlyWhenTheCapIsNear) {
  const struct {
    std::optional<double> percent;
    std::optional<double> hitsIn;
    bool resetsFirst;
    bool clay;
  } cases[] = {
      {50, 1800, false, true},          {50, -60, false, true},  {std::nullopt, 100, false, true},
      {50, 3600, false, false},         {50, 1800, true, false}, {100, 1800, false, false},
      {50, std::nullopt, false, false},
  };
  A::setColor(true);
  for (const auto& c : cases) {
    AccountStatus work = account("Work");
    work.fiveHour.percent = c.percent;
    if (c.hitsIn) work.fiveHour.hitsAt = now + *c.hitsIn;
    work.fiveHour.resetsFirst = c.resetsFirst;
    if (c.resetsFirst) work.fiveHour.resetsAt = now + 600;
    Snapshot snapshot;
    snapshot.accounts = {work};
    // Rendering without details leaves out the sample text, so the pace is the last thing on the
    // line and ends_with can check its colour.
    const std::string line = split(render(snapshot, 80, false, now))[3];
    const std::string pace = Fmt::forecast(work.fiveHour, 0, now);
    EXPECT_EQ(line.ends_with(A::clay(pace)), c.clay) << line;
    EXPECT_EQ(line.ends_with(A::dim(pace)), !c.clay) << line;
  }
}

TEST_F(Render, AccountAndOtherProfileQueues) {
  AccountStatus work = account("Work");
  // "Mine" belongs to p2, a member of this account, so it is listed in the account's block
  // although the account's main profile is "default".
  work.memberProfileIds = {"default", "p2"};
  Snapshot snapshot;
  snapshot.accounts = {work};
  // Names for the other queue come from this list: p9 is shown as "Ninth", while "gone" is not
  // listed and falls back to its id.
  snapshot.profiles = {Profile{"p9", "Ninth", Url::file("/p9", true), std::nullopt}};
  snapshot.queue = {item("Mine", RetryItem::Status::running, "p2"),
                    item("Theirs", RetryItem::Status::running, "p9"),
                    item("Unknown", RetryItem::Status::running, "gone")};

  const auto lines = split(render(snapshot, 80, true, now));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[6], "  retry queue");
  // A running item has no countdown, but the two spaces before that empty part are still written.
  EXPECT_EQ(lines[7], "  \u27f3 Mine  ");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "Retry queue \u00b7 other profiles");
  EXPECT_EQ(lines[10], "  \u27f3 Ninth            Theirs  ");
  EXPECT_EQ(lines[11], "  \u27f3 gone             Unknown  ");
  EXPECT_EQ(lines[12], "");
}

// Pending items come first, in list order, and all of them are shown; the limit of 2 applies to
// finished ones, of which the last two are kept. Of the six finished items here, that leaves
// Failed5 and Noted.
TEST_F(Render, QueueLines) {
  RetryItem later = item("Later", RetryItem::Status::waiting);
  // 7500 seconds is two hours and 300 seconds, shown as "2h05m".
  later.resetsAt = now + 7500;
  later.note = "attempt 2";
  RetryItem due = item("Due", RetryItem::Status::waiting);
  // A reset time equal to now already counts as due, not as a countdown of zero.
  due.resetsAt = now;
  RetryItem noReset = item("NoReset", RetryItem::Status::waiting);
  RetryItem checking = item("Checking", RetryItem::Status::verifying);
  std::vector<RetryItem> items{item("Done1", RetryItem::Status::done),
                               later,
                               due,
                               item("Failed2", RetryItem::Status::failed),
                               noReset,
                               checking,
                               item("Resolved3", RetryItem::Status::resolved),
                               item("Done4", RetryItem::Status::done),
                               item("Failed5", RetryItem::Status::failed)};
  RetryItem noted = item("Noted", RetryItem::Status::done);
  noted.note = "resumed";
  items.push_back(noted);

  const std::vector<std::string> expected{
      "  \u27f3 Later  in 2h05m \u00b7 attempt 2",
      "  \u27f3 Due  due",
      "  \u27f3 NoReset  ",
      "  \u27f3 Checking  checking reply\u2026",
      "  \u2717 Failed5",
      "  \u2713 Noted \u00b7 resumed",
  };
  EXPECT_EQ(queueLines(items, 2, 80, now), expected);

  // With names: cut to 16 characters and padded to 17 columns.
  const ProfileName name = [](const RetryItem& queued) {
    return queued.title == "Due" ? std::string("A very long profile name") : std::string("Work");
  };
  const std::vector<RetryItem> two{due, item("Gone", RetryItem::Status::resolved)};
  const std::vector<std::string> named{
      "  \u27f3 A very long pro\u2026 Due  due",
      "  \u2013 Work             Gone",
  };
  EXPECT_EQ(queueLines(two, 3, 80, now, name), named);

  // Only finished items: no pending line; none at all for an empty queue.
  EXPECT_EQ(queueLines({item("Done", RetryItem::Status::done)}, 2, 80, now),
            std::vector<std::string>{"  \u2713 Done"});
  EXPECT_TRUE(queueLines({}, 2, 80, now).empty());
}

TEST_F(Render, QueueTitlesAreCutToTheirRoom) {
  const std::string title(60, 'x');
  // The room includes the ellipsis: at 80 columns a pending title has 80 - 44 = 36, so 35
  // characters are kept, and a finished one has 50, so 49 are kept. The switch to 10 is seamless,
  // since 54 - 44 and 40 - 30 both give 10.
  const auto cut = [](size_t keep) { return std::string(keep, 'x') + "\u2026"; };
  // Pending: W - 44 from 55 columns, else 10. Finished: W - 30 from 41 columns, else 10.
  EXPECT_EQ(queueLines({item(title, RetryItem::Status::running)}, 2, 80, now)[0],
            "  \u27f3 " + cut(35) + "  ");
  EXPECT_EQ(queueLines({item(title, RetryItem::Status::running)}, 2, 54, now)[0],
            "  \u27f3 " + cut(9) + "  ");
  EXPECT_EQ(queueLines({item(title, RetryItem::Status::done)}, 2, 80, now)[0],
            "  \u2713 " + cut(49));
  EXPECT_EQ(queueLines({item(title, RetryItem::Status::done)}, 2, 35, now)[0],
            "  \u2713 " + cut(9));
}

TEST_F(Render, ColouredQueueLineWritesAnEmptyWhen) {
  A::setColor(true);
  // Even an empty time part is wrapped in the dim and reset codes, so the exact output contains a
  // pair with nothing between.
  EXPECT_EQ(queueLines({item("Run", RetryItem::Status::running)}, 2, 80, now)[0],
            "  " + A::clay("\u27f3") + " Run  \x1b[2m\x1b[0m");
}

TEST_F(Render, Bar) {
  const auto count = [](const std::string& text, const std::string& piece) {
    size_t found = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
      ++found;
    return found;
  };
  // Cells are rounded to the nearest: 2.5 percent of 20 is 0.5 and gives one cell, 2.4 percent is
  // 0.48 and gives none. Values outside 0 to 100 are clamped, infinity fills the bar and NaN
  // leaves it empty.
  const struct {
    std::optional<double> percent;
    size_t filled;
  } cases[] = {
      {50, 10},
      {2.5, 1},
      {2.4, 0},
      {150, 20},
      {-5, 0},
      {0, 0},
      {100, 20},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 20},
  };
  for (const auto& c : cases) {
    const std::string text = bar(c.percent, 20);
    EXPECT_EQ(count(text, "\u2588"), c.filled) << *c.percent;
    EXPECT_EQ(count(text, "\u2591"), 20 - c.filled) << *c.percent;
  }
  // An unknown percentage is drawn as dots, which keeps it apart from a real 0, drawn as empty
  // cells, at the same width.
  EXPECT_EQ(count(bar(std::nullopt, 20), "\u00b7"), 20u);
  EXPECT_EQ(A::visibleWidth(bar(std::nullopt, 20)), 20);

  A::setColor(true);
  // 95 percent of 2 cells is 1.9, rounded up to a full bar; the empty remainder is still passed
  // through dim. The colour follows the percentage, not the filled cells: 70 is yellow, while 69
  // is clay even though its one cell is full.
  EXPECT_EQ(bar(95, 2), A::red("\u2588\u2588") + A::dim(""));
  EXPECT_EQ(bar(70, 10),
            A::yellow("\u2588\u2588\u2588\u2588\u2588\u2588\u2588") + A::dim("\u2591\u2591\u2591"));
  EXPECT_EQ(bar(69, 1), A::clay("\u2588") + A::dim(""));
  EXPECT_EQ(bar(std::nullopt, 2), A::dim("\u00b7\u00b7"));
}

TEST_F(Render, WordsDotsAndTaskCounts) {
  EXPECT_EQ(stateBadge(AccountState::free), "free");
  EXPECT_EQ(stateBadge(AccountState::working), "working");
  EXPECT_EQ(stateBadge(AccountState::limited), "limited");
  EXPECT_EQ(stateBadge(AccountState::offline), "not running");
  // Only the shape tells an offline account from the others when colour is off.
  EXPECT_EQ(dot(AccountState::offline), "\u25cb");
  EXPECT_EQ(dot(AccountState::limited), "\u25cf");
  EXPECT_EQ(activityLabel(SessionStatus::Activity::waiting), "needs you");
  EXPECT_EQ(activityLabel(SessionStatus::Activity::failed), "hit limit");
  EXPECT_EQ(activityLabel(SessionStatus::Activity::idle), "idle");
  EXPECT_EQ(activityLabel(SessionStatus::Activity::working), "working");

  // No tasks gives an empty string, not three zero counts.
  EXPECT_EQ(taskSummary({}), "");
  std::vector<TaskItem> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.push_back({"c", "c", std::nullopt, TaskItem::Status::completed});
  tasks.push_back({"p", "p", std::nullopt, TaskItem::Status::inProgress});
  for (int i = 0; i < 2; ++i) tasks.push_back({"w", "w", std::nullopt, TaskItem::Status::pending});
  // The counts run completed, in progress, pending, whatever the order in the list.
  EXPECT_EQ(taskSummary(tasks), "\u26113 \u25d01 \u26102");

  A::setColor(true);
  EXPECT_EQ(dot(AccountState::working), A::clay("\u25cf"));
  EXPECT_EQ(stateBadge(AccountState::working), A::yellow("working"));
  EXPECT_EQ(taskSummary(tasks), A::dim("\u26113 \u25d01 \u26102"));
}

TEST_F(Render, LastPathComponent) {
  // A trailing slash is ignored, a path made only of slashes gives a single "/", and an empty path
  // stays empty, so trimming must stop before it runs off the start of the string.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/a/project", "project"},
      {"/home/a/project/", "project"},
      {"/", "/"},
      {"", ""},
      {"relative", "relative"},
      {"//", "/"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(lastPathComponent(path), expected) << path;
}

}  // namespace
}  // namespace nimbrel::cli::render_test
