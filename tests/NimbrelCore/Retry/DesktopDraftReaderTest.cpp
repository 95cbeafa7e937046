/*
 * Checks how an unsent draft is read from a chat's window: find the process, find the window that
 * shows the chat, then read its text box. The first tests cover window recognition and the bounds
 * of the search as plain functions. The fixture then keeps one reader across calls and passes the
 * time in as a number, so the freshness of its caches is tested without waiting. Times within a
 * test move forward, and what an earlier read has cached affects the later ones.
 */
#include "NimbrelCore/Retry/DesktopDraftReader.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "NimbrelCore/Retry/UILock.hpp"
#include "Platform/FakeAccessibility.hpp"

namespace nimbrel::desktop_draft_reader_test {
namespace {

constexpr std::int32_t claudePid = 4242;

// A URL that names the chat by either id decides at once, whatever the window's title. A URL
// naming another chat rules the window out even when the titles agree. Without such a URL the
// trimmed title decides: it has to stand apart from other letters, have at least three characters
// ("Hi" fails, "Hey" passes) and not be just "Claude".
TEST(DraftReaderShows, RecognisesTheChatsWindow) {
  const std::string id = "local_abcdef12";
  struct Case {
    std::string title;
    std::vector<std::string> urls;
    std::optional<std::string> windowTitle;
    bool expected;
  } cases[] = {
      {"Fix the build", {"https://claude.ai/code/local_abcdef12"}, "Something else", true},
      {"Fix the build", {"https://claude.ai/code/cli-session-1234567"}, "Other", true},
      {"Fix the build", {"https://claude.ai/code/local_zzzzzzzz"}, "Fix the build", false},
      {"Fix the build", {}, " Fix the build ", true},
      {"Fix the build", {"about:blank"}, "Fix the build - Claude", true},
      {"Fix the build", {}, "Claude: Fix the build", true},
      {"Fix the build", {}, "Fix the buildings", false},
      {"Fix the build", {}, "xFix the build", false},
      {"Fix the build", {}, std::nullopt, false},
      {"Fix the build", {}, "  ", false},
      {"Claude", {}, "Claude", false},
      {"Hi", {}, "Hi", false},
      {"Hey", {}, "Hey", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopDraftReader::shows(id, "cli-session-1234567", c.title, c.urls, c.windowTitle),
              c.expected)
        << c.title << " / " << c.windowTitle.value_or("(none)");
  }
  // Ids of six characters or fewer never match a URL.
  EXPECT_FALSE(DesktopDraftReader::shows("local_", "abcdef", "", {"x/local_/abcdef"}, "T"));
  // Seven characters is the shortest id that counts. The chat's title is empty, so the URL alone
  // makes this match.
  EXPECT_TRUE(DesktopDraftReader::shows("local_a", std::nullopt, "", {"x/local_a"}, "T"));
}

// Two limits on the search for web areas, one on depth and one on the number of elements, each
// tested at the last value that works and the first that doesn't.
TEST(DraftReaderShows, WebAreasStopAtTheirBounds) {
  for (int depth : {12, 13}) {
    auto root = FakeAXElement::make("AXWindow");
    auto at = root;
    for (int i = 1; i < depth; ++i) at = at->add("AXGroup");
    // At depth 12 the outer area has 12 elements above it and is found, while the inner one has 13
    // and isn't, hence a count of 1 and not 2.
    at->add("AXWebArea")->add("AXWebArea");
    EXPECT_EQ(DesktopDraftReader::webAreas(root).size(), depth == 12 ? 1u : 0u) << depth;
  }
  for (int extra : {0, 1}) {
    auto root = FakeAXElement::make("AXWindow");
    auto filler = root->add("AXGroup");
    // The root, the filler, 396 groups and the group below make 399 elements, so the web area is
    // number 400. One extra child pushes it out of reach.
    for (int i = 0; i < 396 + extra; ++i) filler->add("AXGroup");
    root->add("AXGroup")->add("AXWebArea");
    EXPECT_EQ(DesktopDraftReader::webAreas(root).size(), extra == 0 ? 1u : 0u) << extra;
  }
}

// One fake app with one window that shows the chat both by URL and by title. The reader is built
// before the constructor's body runs, which works because its functions look at the fixture's
// state when they are called.
class DraftReader : public ::testing::Test {
 protected:
  DraftReader() {
    app = ax->addApp({claudePid, "com.anthropic.claude"});
    window = FakeAXElement::make("AXWindow");
    window->set("AXTitle", std::string("Fix the build"));
    auto area = window->add("AXGroup")->add("AXWebArea");
    area->set("AXURL", std::string("https://claude.ai/code/" + session.id));
    box = window->add("AXTextArea");
    box->set("AXValue", std::string("half a thought"));
    app->set("AXWindows", std::vector<AXElementRef>{window});
    session.title = "Fix the build";
    profile.id = "work";
  }

  DesktopDraftReader::Environment environment() {
    DesktopDraftReader::Environment env;
    env.accessibility = ax;
    env.list = [this] {
      // Counted before the check for a process, so a lookup that finds nothing counts as well.
      ++lookups;
      std::vector<ClaudeProcesses::Instance> out;
      if (running) out.push_back({running, std::nullopt});
      return out;
    };
    // Changing running makes a process cached by the reader look as if it had exited.
    env.exists = [this](std::int32_t pid) { return pid == running; };
    return env;
  }
  std::optional<std::string> read(double now) { return reader.read(session, profile, now); }
  int windowReads() const {
    int reads = 0;
    // Counts writes to this attribute on the app element, which stand for requests to expose the
    // window's contents.
    for (const auto& change : app->changes()) reads += change.first == "AXManualAccessibility";
    return reads;
  }

  // Has to be declared before the reader, whose initialiser copies this pointer through
  // environment().
  std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
  std::shared_ptr<FakeAXElement> app, window, box;
  SessionInfo session = [] {
    SessionInfo s;
    s.id = "local_abcdef12";
    return s;
  }();
  Profile profile;
  std::int32_t running = claudePid;
  int lookups = 0;
  DesktopDraftReader reader{environment()};
};

TEST_F(DraftReader, ReadsTheBoxAndKeepsItsCaches) {
  profile.id = "default";
  EXPECT_EQ(read(1000), "half a thought");
  // The window leaves the list, but the reader still holds it from the scan at 1000 and goes on
  // reading its box.
  app->set("AXWindows", std::vector<AXElementRef>{});
  EXPECT_EQ(read(1014), "half a thought");  // the window scan is 15 s fresh
  EXPECT_EQ(read(1015), std::nullopt);
  app->set("AXWindows", std::vector<AXElementRef>{window});
  box->set("AXValue", std::string("more"));
  // The scan at 1015 found nothing, and that result is kept for 15 s too: at 1029 the window is
  // back but not looked for, at 1030 it is.
  EXPECT_EQ(read(1029), std::nullopt);
  EXPECT_EQ(lookups, 1);  // the process lookup is 30 s fresh
  EXPECT_EQ(read(1030), "more");
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(windowReads(), 1);  // full exposure is asked for once per process

  // Drops the caches, so the next read looks the process up again just one second after the last
  // lookup.
  reader.reset();
  EXPECT_EQ(read(1031), "more");
  EXPECT_EQ(lookups, 3);
  // Both reads happen at 1031 and give different drafts, so the text itself is read anew on each
  // call.
  box->set("AXValue", false);  // not text: an empty draft
  EXPECT_EQ(read(1031), "");
}

// When the window is found but its box can't be read, the scan is repeated after 5 s instead of
// 15, so a box that appears later is picked up sooner.
TEST_F(DraftReader, ShownWithoutReadableBoxScansAgainAfterFiveSeconds) {
  profile.id = "default";
  box->unreadable("AXValue");
  EXPECT_EQ(read(1000), std::nullopt);
  auto fresh = window->add("AXGroup")->add("AXTextArea");
  fresh->set("AXValue", std::string("typed later"));
  fresh->set("AXPosition", AXPoint{0, 900});
  EXPECT_EQ(read(1004.9), std::nullopt);
  EXPECT_EQ(read(1005), "typed later");
}

TEST_F(DraftReader, ReadsNothingWithoutProcessWindowOrLock) {
  profile.id = "default";
  running = 0;
  EXPECT_EQ(read(1000), std::nullopt);
  running = claudePid;
  EXPECT_EQ(read(1010), std::nullopt);  // none cached for 30 s
  EXPECT_EQ(read(1030), "half a thought");

  // A cached process that exits is looked up again at once.
  running = 77;
  const int before = lookups;
  EXPECT_EQ(read(1031), std::nullopt);
  EXPECT_EQ(lookups, before + 1);
  running = claudePid;

  // The other thread reports that it holds the lock before the read starts, as the read could win
  // the race otherwise. The lock is released only after the read returns, so a reader that waited
  // for it would hang here.
  std::promise<void> held, release;
  std::thread holder([&] {
    UILock::run([&] {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  EXPECT_EQ(read(1032), std::nullopt);
  release.set_value();
  holder.join();
  EXPECT_EQ(read(1033), "half a thought");

  // Far enough from the last read for both caches to be stale, so the missing window is noticed.
  window->set("AXTitle", std::string("Another chat"));
  app->set("AXWindows", std::vector<AXElementRef>{});
  EXPECT_EQ(read(1100), std::nullopt);

  ax->setTrusted(false);
  EXPECT_EQ(read(1200), std::nullopt);
  // Built without an environment, the reader uses the defaults, which give no draft on this
  // system.
  DesktopDraftReader onThisSystem;
  EXPECT_EQ(onThisSystem.read(session, profile, 1000), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::desktop_draft_reader_test
