// `nimbrel status`, run as the real binary over one home folder that holds two Claude Code
// configuration directories with live and ended chats, token use, a waiting tool call, a
// usage-limit stop and a status-line usage cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>
#include <thread>

#include "CliTestSupport.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "Platform/ChildProcessSupport.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli::status_fixture_test {
namespace {

namespace fs = std::filesystem;
using cli_test::CliHome;
using cli_test::linesOf;
using cli_test::RunOptions;
using Json = nlohmann::ordered_json;

std::string iso(double seconds) {
  return formatIso8601(Date{seconds}).value_or("");
}

void putFile(const fs::path& file, const std::string& bytes,
             std::optional<double> modified = std::nullopt) {
  fs::create_directories(file.parent_path());
  cli_test::putFile(file, bytes);
  if (modified) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(*modified);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
}

Json userLine(double at, const std::string& cwd, Json content) {
  return {{"type", "user"},
          {"isSidechain", false},
          {"cwd", cwd},
          {"message", {{"role", "user"}, {"content", content}}},
          {"timestamp", iso(at)}};
}

Json assistantLine(double at, const std::string& id, double input, double output,
                   const std::string& stopReason, Json content) {
  return {{"type", "assistant"},
          {"isSidechain", false},
          {"message",
           {{"id", id},
            {"model", "claude-test"},
            {"role", "assistant"},
            {"content", content},
            {"stop_reason", stopReason},
            {"usage", {{"input_tokens", input}, {"output_tokens", output}}}}},
          {"timestamp", iso(at)}};
}

Json doneReply(double at, const std::string& id, double input, double output) {
  return assistantLine(at, id, input, output, "end_turn",
                       Json::array({{{"type", "text"}, {"text", "Done."}}}));
}

std::string transcript(const std::vector<Json>& lines) {
  std::string text;
  for (const auto& line : lines) text += line.dump() + "\n";
  return text;
}

void writeAccount(const fs::path& file, const std::string& account, const std::string& org,
                  const std::string& email) {
  putFile(file,
          Json{{"oauthAccount",
                {{"accountUuid", account}, {"organizationUuid", org}, {"emailAddress", email}}}}
              .dump());
}

// The home folder of one person who uses Claude Code with two configuration directories:
// ~/.claude (the default, account A) and ~/.claude-work (account B).
struct StatusFixture {
  static constexpr const char* accountA = "11111111-1111-4111-8111-111111111111";
  static constexpr const char* orgA = "22222222-2222-4222-8222-222222222222";
  static constexpr const char* accountB = "33333333-3333-4333-8333-333333333333";
  static constexpr const char* orgB = "44444444-4444-4444-8444-444444444444";
  // Account A: a live chat waiting on a tool call, a chat that ended two hours ago and an idle
  // chat of two days ago.
  static constexpr const char* waitingChat = "aaaaaaaa-0001-4aaa-8aaa-aaaaaaaaaaaa";
  static constexpr const char* endedChat = "aaaaaaaa-0002-4aaa-8aaa-aaaaaaaaaaaa";
  static constexpr const char* oldChat = "aaaaaaaa-0003-4aaa-8aaa-aaaaaaaaaaaa";
  // Account B: a chat stopped by the five-hour limit.
  static constexpr const char* limitedChat = "bbbbbbbb-0001-4bbb-8bbb-bbbbbbbbbbbb";

  CliHome home;
  const double now = std::floor(static_cast<double>(::time(nullptr)));
  const double limitResets = now + 5400;
  const double cacheAt = now - 120;
  const double fiveHourResets = now + 7200;
  const double weeklyResets = now + 3 * 86400;
  std::unique_ptr<process_test::ShellChild> claude;
  bool ready = false;  // the stand-in has registered itself

  fs::path defaultDir() const { return home.home() / ".claude"; }
  fs::path workDir() const { return home.home() / ".claude-work"; }

  StatusFixture() {
    writeAccount(home.home() / ".claude.json", accountA, orgA, "a@example.com");
    writeAccount(workDir() / ".claude.json", accountB, orgB, "b@example.com");

    // Weighted tokens: input + 5 × output. 2,500 a few minutes ago.
    const fs::path app = defaultDir() / "projects/-work-app";
    putFile(app / (std::string(waitingChat) + ".jsonl"),
            transcript({userLine(now - 300, "/work/app", "Clean the build folder"),
                        assistantLine(now - 290, "msg-a1", 2000, 100, "tool_use",
                                      Json::array({{{"type", "tool_use"},
                                                    {"id", "toolu_01"},
                                                    {"name", "Bash"},
                                                    {"input",
                                                     {{"command", "rm -rf build"},
                                                      {"description", "Remove the build"}}}}}))}),
            now - 290);
    // 2,000 two hours ago.
    putFile(app / (std::string(endedChat) + ".jsonl"),
            transcript({userLine(now - 7200, "/work/app", "Write the release notes"),
                        doneReply(now - 7190, "msg-a2", 1000, 200)}),
            now - 7190);
    // 4,000 two days ago: in the week's totals, but the chat is too old to be shown.
    putFile(app / (std::string(oldChat) + ".jsonl"),
            transcript({userLine(now - 172800, "/work/app", "Old question"),
                        doneReply(now - 172790, "msg-a3", 4000, 0)}),
            now - 172790);

    // 5,000 twenty minutes ago, then a five-hour usage-limit stop that resets in 90 minutes.
    Json stop = assistantLine(
        now - 990, "err", 0, 0, "stop_sequence",
        Json::array({{{"type", "text"}, {"text", "5-hour limit reached \u2219 resets 3pm"}}}));
    stop["message"]["model"] = "<synthetic>";
    stop["isApiErrorMessage"] = true;
    stop["error"] = "rate_limit";
    stop["quotaLimits"] = {{"resetsAt", limitResets}, {"rateLimitType", "five_hour"}};
    putFile(workDir() / "projects/-work-parser" / (std::string(limitedChat) + ".jsonl"),
            transcript({userLine(now - 1200, "/work/parser", "Refactor the parser"),
                        doneReply(now - 1190, "msg-b1", 3000, 400),
                        userLine(now - 1000, "/work/parser", "Continue"), stop}),
            now - 990);

    // Claude Code's status line last saw account A's usage two minutes ago.
    putFile(defaultDir() / ".usage-cache.json",
            Json{{"ts", cacheAt},
                 {"rate_limits",
                  {{"five_hour", {{"used_percentage", 42}, {"resets_at", fiveHourResets}}},
                   {"seven_day", {{"used_percentage", 17}, {"resets_at", weeklyResets}}}}}}
                .dump());

    // A running `claude` stand-in for the waiting chat: it registers itself, with its own pid
    // and start time, in the registry of the default directory.
    fs::create_directories(defaultDir() / "sessions");
    claude = std::make_unique<process_test::ShellChild>(
        R"sh(f="$1/$$.json"; printf '{"pid":%d,"sessionId":"%s","cwd":"/work/app",)sh"
        R"sh("kind":"interactive","startedAt":%s}' $$ "$2" "$(date +%s%3N)" > "$f.tmp" )sh"
        R"sh(&& mv "$f.tmp" "$f" && exec sleep 120)sh",
        std::vector<std::string>{(defaultDir() / "sessions").string(), waitingChat});
    const fs::path entry = defaultDir() / "sessions" / (std::to_string(claude->pid()) + ".json");
    for (int i = 0; i < 500 && !fs::exists(entry); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An ended run: its process is gone, so the chat counts as ended.
    putFile(defaultDir() / "sessions/999999999.json",
            R"({"pid":999999999,"sessionId":")" + std::string(endedChat) +
                R"(","cwd":"/work/app","kind":"interactive"})");
    ready = claude->pid() > 0 && fs::exists(entry);
  }
};

// Every object's keys in sorted order, at every depth.
bool keysSorted(const Json& node) {
  if (node.is_object()) {
    const std::string* previous = nullptr;
    for (const auto& [key, value] : node.items()) {
      if (previous && !(*previous < key)) return false;
      previous = &key;
      if (!keysSorted(value)) return false;
    }
  } else if (node.is_array()) {
    for (const auto& value : node) {
      if (!keysSorted(value)) return false;
    }
  }
  return true;
}

// The paths of date fields ("at", "…At", "limitedUntil") whose value is not a UTC date text of
// whole seconds.
void badDates(const Json& node, const std::string& path, std::vector<std::string>& found) {
  static const std::regex isoDate(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      const bool dateKey =
          key == "at" || key == "limitedUntil" || (key.size() > 2 && key.ends_with("At"));
      if (dateKey && !(value.is_string() && std::regex_match(value.get<std::string>(), isoDate))) {
        found.push_back(path + "." + key + " = " + value.dump());
      }
      badDates(value, path + "." + key, found);
    }
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) {
      badDates(node[i], path + "[" + std::to_string(i) + "]", found);
    }
  }
}

const Json* accountOf(const Json& snapshot, const std::string& profileId) {
  for (const auto& account : snapshot["accounts"]) {
    if (account["profile"]["id"] == profileId) return &account;
  }
  return nullptr;
}

const Json* chatOf(const Json& account, const std::string& id) {
  for (const auto& chat : account["sessions"]) {
    if (chat["info"]["id"] == id) return &chat;
  }
  return nullptr;
}

TEST(StatusFixture, JsonGivesAccountsChatsTokensPromptsAndForecasts) {
  StatusFixture fixture;
  ASSERT_TRUE(fixture.ready);
  const auto result = fixture.home.run({"status", "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(result.out.ends_with("}\n"));
  const Json snapshot = Json::parse(result.out);
  EXPECT_TRUE(keysSorted(snapshot)) << result.out;
  std::vector<std::string> wrongDates;
  badDates(snapshot, "", wrongDates);
  EXPECT_TRUE(wrongDates.empty()) << ::testing::PrintToString(wrongDates);
  EXPECT_EQ(snapshot["engineOwner"], false);
  EXPECT_TRUE(snapshot["profiles"].empty()) << "terminal profiles are only accounts' profiles";

  ASSERT_EQ(snapshot["accounts"].size(), 2u) << result.out;
  const Json* a = accountOf(snapshot, "terminal");
  const Json* b = accountOf(snapshot, "terminal:claude-work");
  ASSERT_TRUE(a && b) << result.out;
  const double now = fixture.now;

  // Account A: its live chat waits on the person, so it runs (without a desktop pid) and is
  // free; the chat of two days ago is idle for more than a day and not shown.
  EXPECT_EQ((*a)["accountUuid"], std::string(StatusFixture::accountA) + "/" + StatusFixture::orgA);
  EXPECT_EQ((*a)["profile"]["name"], "Terminal");
  EXPECT_EQ((*a)["memberProfileIds"], Json::array({"terminal"}));
  EXPECT_TRUE((*a)["alsoOpenIn"].empty());
  EXPECT_EQ((*a)["state"], "free");
  EXPECT_EQ((*a)["running"], true);
  EXPECT_FALSE(a->contains("pid"));
  EXPECT_FALSE(a->contains("limitKind"));
  EXPECT_FALSE(a->contains("limitedUntil"));
  EXPECT_EQ((*a)["tokens5h"], 4500);
  EXPECT_EQ((*a)["tokens7d"], 8500);
  EXPECT_EQ((*a)["tokensPerHourNow"], 5000);
  EXPECT_EQ((*a)["retryMode"], "cli");
  EXPECT_EQ((*a)["lastActiveAt"], iso(now - 290));
  ASSERT_EQ((*a)["sessions"].size(), 2u);
  const Json& waiting = (*a)["sessions"][0];
  EXPECT_EQ(waiting["info"]["id"], StatusFixture::waitingChat);
  EXPECT_EQ(waiting["info"]["title"], "Clean the build folder");
  EXPECT_EQ(waiting["info"]["cwd"], "/work/app");
  EXPECT_EQ(waiting["info"]["openInTerminal"], true);
  EXPECT_EQ(waiting["info"]["lastActivityAt"], iso(now - 290));
  EXPECT_EQ(waiting["activity"], "waiting");
  EXPECT_EQ(waiting["tail"]["last"], "assistantTool");
  EXPECT_EQ(waiting["tokens5h"], 2500);
  EXPECT_EQ(waiting["tokens7d"], 2500);
  const Json& ended = (*a)["sessions"][1];
  EXPECT_EQ(ended["info"]["id"], StatusFixture::endedChat);
  EXPECT_EQ(ended["activity"], "idle");
  EXPECT_FALSE(ended["info"].contains("openInTerminal")) << "its run has ended";
  EXPECT_EQ(ended["tail"]["lastSuccessAt"], iso(now - 7190));
  EXPECT_EQ(ended["tokens5h"], 2000);
  EXPECT_EQ(chatOf(*a, StatusFixture::oldChat), nullptr);

  // A's forecasts come from the status-line cache.
  const Json& fiveHour = (*a)["fiveHour"];
  EXPECT_EQ(fiveHour["percent"], 42);
  EXPECT_EQ(fiveHour["samplePercent"], 42);
  EXPECT_EQ(fiveHour["sampleAt"], iso(fixture.cacheAt));
  EXPECT_EQ(fiveHour["resetsAt"], iso(fixture.fiveHourResets));
  EXPECT_TRUE(fiveHour["source"].get<std::string>().starts_with("statusline cache"))
      << fiveHour["source"];
  EXPECT_FALSE(fiveHour.contains("error"));
  const Json& weekly = (*a)["weekly"];
  EXPECT_EQ(weekly["percent"], 17);
  EXPECT_EQ(weekly["sampleAt"], iso(fixture.cacheAt));
  EXPECT_EQ(weekly["resetsAt"], iso(fixture.weeklyResets));

  // Account B: its only chat ended in a five-hour usage-limit stop with no later success, so
  // the account is limited until that reset, although it has no usage figures at all.
  EXPECT_EQ((*b)["accountUuid"], std::string(StatusFixture::accountB) + "/" + StatusFixture::orgB);
  EXPECT_EQ((*b)["profile"]["name"], "Terminal (claude-work)");
  EXPECT_EQ((*b)["state"], "limited");
  EXPECT_EQ((*b)["limitKind"], "five_hour");
  EXPECT_EQ((*b)["limitedUntil"], iso(fixture.limitResets));
  EXPECT_EQ((*b)["running"], false);
  EXPECT_EQ((*b)["tokens5h"], 5000);
  EXPECT_EQ((*b)["tokens7d"], 5000);
  EXPECT_EQ((*b)["tokensPerHourNow"], 10000);
  ASSERT_EQ((*b)["sessions"].size(), 1u);
  const Json& limited = (*b)["sessions"][0];
  EXPECT_EQ(limited["info"]["id"], StatusFixture::limitedChat);
  EXPECT_EQ(limited["activity"], "failed");
  EXPECT_EQ(limited["tail"]["last"], "rateLimited");
  EXPECT_EQ(limited["tail"]["lastRateLimit"]["at"], iso(now - 990));
  EXPECT_EQ(limited["tail"]["lastRateLimit"]["resetsAt"], iso(fixture.limitResets));
  EXPECT_EQ(limited["tail"]["lastRateLimit"]["kind"], "five_hour");
  EXPECT_EQ(limited["tail"]["lastRateLimit"]["text"], "5-hour limit reached \u2219 resets 3pm");
  EXPECT_EQ(limited["tokens5h"], 5000);
  // No usage figures: no percentage, the reasons instead, and the stop's reset as the reset.
  EXPECT_FALSE((*b)["fiveHour"].contains("percent"));
  EXPECT_FALSE((*b)["fiveHour"]["error"].get<std::string>().empty());
  EXPECT_EQ((*b)["fiveHour"]["resetsAt"], iso(fixture.limitResets));
  EXPECT_FALSE((*b)["weekly"].contains("percent"));

  // The waiting tool call is the one prompt.
  ASSERT_EQ(snapshot["prompts"].size(), 1u) << result.out;
  const Json& prompt = snapshot["prompts"][0];
  EXPECT_EQ(prompt["id"], std::string(StatusFixture::waitingChat) + "/toolu_01");
  EXPECT_EQ(prompt["chatId"], StatusFixture::waitingChat);
  EXPECT_EQ(prompt["profileId"], "terminal");
  EXPECT_EQ(prompt["chatTitle"], "Clean the build folder");
  EXPECT_EQ(prompt["toolName"], "Bash");
  EXPECT_EQ(prompt["kind"], "permission");
  EXPECT_EQ(prompt["at"], iso(now - 290));
  EXPECT_EQ(prompt["canAllowAlways"], false);
  EXPECT_EQ(prompt["viewOnly"], false);
}

TEST(StatusFixture, TextShowsEachAccountsBlockPlainOffATerminalAndAtItsWidth) {
  StatusFixture fixture;
  ASSERT_TRUE(fixture.ready);

  struct Case {
    const char* name;
    RunOptions options;
    int width;
    bool colour;
  };
  const Case cases[] = {
      {"piped", {}, 80, false},
      {"terminal, NO_COLOR empty", {{{"NO_COLOR", ""}}, 72}, 72, false},
      {"terminal, NO_COLOR set", {{{"NO_COLOR", "1"}}, 100}, 100, false},
      {"terminal in colour", {{}, 90}, 90, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = fixture.home.run({"status"}, c.options);
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.find('\x1b') != std::string::npos, c.colour) << result.out;
    const auto lines = linesOf(result.out);
    ASSERT_GE(lines.size(), 12u) << result.out;

    // Strip the colour to read the words.
    std::vector<std::string> plain;
    for (const auto& line : lines) {
      plain.push_back(std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), ""));
    }

    // Lines made of a left and a right part end exactly at the width. Every other line fits
    // too; off a terminal the forecast lines carry the usage sources and reasons uncut, on one
    // they are cut to it like every line.
    EXPECT_TRUE(lines[0].ends_with(c.colour ? "retry engine: not running\x1b[0m"
                                            : "retry engine: not running"));
    EXPECT_EQ(A::visibleWidth(lines[0]), c.width);
    for (size_t i = 0; i < lines.size(); ++i) {
      const bool forecast = plain[i].starts_with("  5h  ") || plain[i].starts_with("  7d  ");
      if (forecast && !c.options.terminalColumns) continue;
      EXPECT_LE(A::visibleWidth(lines[i]), c.width) << lines[i];
    }

    auto lineWith = [&](const std::string& text) -> const std::string* {
      for (const auto& line : plain) {
        if (line.find(text) != std::string::npos) return &line;
      }
      return nullptr;
    };
    const std::string* accountA = lineWith("\u25cf Terminal \u00b7 terminal");
    ASSERT_TRUE(accountA) << result.out;
    EXPECT_TRUE(accountA->ends_with(" free"));
    EXPECT_EQ(A::visibleWidth(*accountA), c.width);
    // After 10:30pm the reset falls on the next day and reads with its day name, which cuts
    // the end of the profile id at the narrowest width.
    const std::string* accountB = lineWith("\u25cf Terminal (claude-work) \u00b7 terminal:claude");
    ASSERT_TRUE(accountB) << result.out;
    EXPECT_NE(accountB->find(" limited until "), std::string::npos) << *accountB;
    EXPECT_EQ(A::visibleWidth(*accountB), c.width);

    const std::string* waiting =
        lineWith("\u25b8 Clean the build folder \u00b7 app \u00b7 terminal");
    ASSERT_TRUE(waiting) << result.out;
    EXPECT_TRUE(waiting->ends_with(" needs you"));
    EXPECT_EQ(A::visibleWidth(*waiting), c.width);
    const std::string* ended = lineWith("\u25b8 Write the release notes \u00b7 app");
    ASSERT_TRUE(ended) << result.out;
    EXPECT_TRUE(ended->ends_with(" idle"));
    EXPECT_EQ(lineWith("Old question"), nullptr);
    const std::string* limited = lineWith("\u25b8 Refactor the parser \u00b7 parser");
    ASSERT_TRUE(limited) << result.out;
    EXPECT_TRUE(limited->ends_with(" hit limit"));
    EXPECT_EQ(A::visibleWidth(*limited), c.width);
    EXPECT_EQ(*(limited + 1), "      5-hour limit reached \u2219 resets 3pm");

    // Forecast and token lines: A's from the status-line cache, B's with no figures.
    const std::string* fiveHourA = accountA + 1;
    EXPECT_TRUE(fiveHourA->starts_with("  5h  ")) << *fiveHourA;
    EXPECT_NE(fiveHourA->find("42%"), std::string::npos) << *fiveHourA;
    EXPECT_NE(fiveHourA->find("sampled 2m ago"), std::string::npos) << *fiveHourA;
    EXPECT_TRUE((accountA + 2)->starts_with("  7d  ")) << *(accountA + 2);
    EXPECT_NE((accountA + 2)->find("17%"), std::string::npos) << *(accountA + 2);
    EXPECT_TRUE((accountA + 3)->starts_with("  tokens 5h 4k \u00b7 7d 8k \u00b7 pace 5k/h"))
        << *(accountA + 3);
    // Chats of configuration directories alone are never continued: no retry mode to tell.
    EXPECT_EQ((accountA + 3)->find("retry"), std::string::npos) << *(accountA + 3);
    EXPECT_EQ((accountB + 3)->find("retry"), std::string::npos) << *(accountB + 3);
    EXPECT_TRUE((accountB + 3)->starts_with("  tokens 5h ")) << *(accountB + 3);
    std::string dots;
    for (int i = 0; i < 20; ++i) dots += "\u00b7";
    EXPECT_TRUE((accountB + 1)->starts_with("  5h  " + dots + "  ")) << *(accountB + 1);
  }
}

// The desktop app signed in as account A recorded a usage sample after the status line's: the
// figure shown is the app's, and so is the label beside it.
TEST(StatusFixture, AFigureIsLabelledByTheSourceItCameFrom) {
  StatusFixture fixture;
  ASSERT_TRUE(fixture.ready);
  const fs::path app = fixture.home.home() / ".config/Claude";
  const std::string chat = "local_cccccccc-0001-4ccc-8ccc-cccccccccccc";
  putFile(app / "claude-code-sessions" / StatusFixture::accountA / StatusFixture::orgA /
              (chat + ".json"),
          Json{{"sessionId", chat},
               {"cwd", "/work/app"},
               {"title", "Desktop chat"},
               {"lastActivityAt", (fixture.now - 600) * 1000}}
              .dump());
  const auto putSample = [&](double at) {
    putFile(app / "plan-usage-history.json",
            Json{{"samples", Json::array({{{"t", at * 1000},
                                           {"org", StatusFixture::orgA},
                                           {"u", {{"fh", 64}, {"sd", 20}}}}})}}
                .dump());
  };

  // Account A's five-hour forecast: its figure and the label of where it came from.
  const auto fiveHour = [&] {
    const auto result = fixture.home.run({"status", "--json"});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    const Json snapshot = Json::parse(result.out, nullptr, false);
    for (const auto& account : snapshot["accounts"]) {
      if (account["fiveHour"].contains("sampleAt")) {
        return std::pair{account["fiveHour"]["percent"].get<double>(),
                         account["fiveHour"]["source"].get<std::string>()};
      }
    }
    ADD_FAILURE() << result.out;
    return std::pair{0.0, std::string()};
  };
  putSample(fixture.now - 60);
  const auto newer = fiveHour();
  EXPECT_EQ(newer.first, 64);
  EXPECT_TRUE(std::regex_match(newer.second, std::regex("desktop app, (6\\ds|1m) ago")))
      << newer.second;
  // A sample older than the status line's leaves both the figure and the label to the cache.
  putSample(fixture.now - 600);
  const auto older = fiveHour();
  EXPECT_EQ(older.first, 42);
  EXPECT_TRUE(older.second.starts_with("statusline cache")) << older.second;
}

TEST(StatusFixture, AHomeWithoutAccountsGivesTheTitleAndOneEmptyLine) {
  CliHome home;
  const auto text = home.run({"status"});
  EXPECT_EQ(text.exitCode, 0);
  const auto lines = linesOf(text.out);
  ASSERT_EQ(lines.size(), 2u) << text.out;
  EXPECT_TRUE(lines[0].starts_with("\u273b nimbrel "));
  EXPECT_EQ(lines[1], "");
  // The rendering's last line feed, then the one the print adds.
  EXPECT_EQ(text.out, lines[0] + "\n\n");

  const auto json = home.run({"status", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  const Json snapshot = Json::parse(json.out);
  EXPECT_TRUE(snapshot["accounts"].empty());
  EXPECT_TRUE(snapshot["prompts"].empty());
}

// Every run of ten or more digits in the text.
std::vector<std::string> longNumbers(const std::string& text) {
  static const std::regex digits(R"(\d{10,})");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), digits);
       it != std::sregex_iterator(); ++it) {
    found.push_back(it->str());
  }
  return found;
}

TEST(StatusFixture, DatesPastTheDistantFutureReadAsAbsent) {
  StatusFixture fixture;
  ASSERT_TRUE(fixture.ready);
  const std::string year10000 = "253402300800";
  // The live chat's registry entry, a desktop chat record and a queued retry.
  const fs::path entry =
      fixture.defaultDir() / "sessions" / (std::to_string(fixture.claude->pid()) + ".json");
  Json registered = Json::parse(cli_test::contentOf(entry));
  registered["startedAt"] = 1e300;
  registered["updatedAt"] = std::stod(year10000 + "000");
  putFile(entry, registered.dump());
  putFile(fixture.home.home() / ".config/Claude/claude-code-sessions/acct/org/local_far.json",
          R"({"sessionId":"local_far","cwd":"/work/far","title":"Far","lastActivityAt":1e300,)"
          R"("error":"stopped","errorAt":)" +
              year10000 + "000}");
  putFile(fixture.home.support() / "state.json",
          R"({"items":[{"sessionId":"local_a","profileId":"default","title":"a","cwd":"/w",)"
          R"("failedAt":)" +
              year10000 +
              R"(,"status":"waiting","attempts":0},)"
              R"({"sessionId":"local_b","profileId":"default","title":"b","cwd":"/w",)"
              R"("failedAt":)" +
              std::to_string(fixture.now - 60) +
              R"(,"resetsAt":1e300,)"
              R"("status":"waiting","attempts":0}]})");

  const auto json = fixture.home.run({"status", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json snapshot = Json::parse(json.out);
  std::vector<std::string> wrongDates;
  badDates(snapshot, "", wrongDates);
  EXPECT_TRUE(wrongDates.empty()) << ::testing::PrintToString(wrongDates);
  for (const auto& item : snapshot["queue"]) {
    EXPECT_NE(item.value("sessionId", ""), "local_a");  // its failure time was out of range
    EXPECT_FALSE(item.contains("resetsAt")) << item.dump();
  }

  const auto text = fixture.home.run({"status"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(longNumbers(text.out).empty()) << text.out;
}

// A transcript without a single line feed is as large as it may be: the scan drops its bytes as
// they come (the line cap is 64 MiB), so memory stays far below the file's size and every other
// chat counts as before. The file is sparse: it costs no disk, only the time to read its zeros.
TEST(StatusFixture, ATranscriptWithoutLineFeedsCostsACappedBufferNotItsSize) {
  StatusFixture fixture;
  ASSERT_TRUE(fixture.ready);
  constexpr std::uintmax_t size = std::uintmax_t{1} << 30;
  const fs::path huge =
      fixture.defaultDir() / "projects/-work-app" / "aaaaaaaa-0009-4aaa-8aaa-aaaaaaaaaaaa.jsonl";
  putFile(huge, "");
  fs::resize_file(huge, size);

  const auto result = fixture.home.run({"status", "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Json snapshot = Json::parse(result.out);
  const Json* a = accountOf(snapshot, "terminal");
  ASSERT_TRUE(a) << result.out;
  EXPECT_EQ((*a)["tokens5h"], 4500);
  EXPECT_EQ((*a)["tokens7d"], 8500);
  EXPECT_LT(result.peakKilobytes, static_cast<long>(size / 1024 / 2));
}

// Each place the engine reads a file, as a path below the home folder.
std::vector<std::string> placesTheEngineReads() {
  const std::string chat = StatusFixture::waitingChat;
  return {
      ".config/Claude/claude-code-sessions/acct/org/local_odd.json",  // a desktop chat record
      ".config/Claude/plan-usage-history.json",
      ".claude/.usage-cache.json",  // the status line's usage cache
      ".claude/.credentials.json",  // read with usage access on
      ".claude/tasks/" + chat + "/1.json",
      ".claude/projects/-work-app/" + chat + "/subagents/agent-a1.jsonl",
      ".claude.json",
      ".local/share/nimbrel/config.json",
      ".local/share/nimbrel/scan-cache.json",
      ".local/share/nimbrel/state.json",
      ".local/share/nimbrel/attribution.json",
      ".local/share/nimbrel/retry-log.jsonl",
  };
}

TEST(StatusFixture, AFifoOrALinkToAnEndlessDeviceAnywhereTheEngineReadsNeverStallsStatus) {
  for (const std::string& place : placesTheEngineReads()) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(place + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
      StatusFixture fixture;
      ASSERT_TRUE(fixture.ready);
      putFile(fixture.home.support() / "config.json",
              R"({"usageAccess": {"terminal": "onRequest"}})");
      fs::create_directories(fixture.home.home() / ".config/Claude/claude-code-sessions");
      const fs::path odd = fixture.home.home() / place;
      fs::create_directories(odd.parent_path());
      fs::remove(odd);
      ASSERT_EQ(fifo ? ::mkfifo(odd.c_str(), 0600) : ::symlink("/dev/zero", odd.c_str()), 0);

      for (const bool json : {false, true}) {
        const auto started = std::chrono::steady_clock::now();
        const auto result =
            json ? fixture.home.run({"status", "--json"}) : fixture.home.run({"status"});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_LT(seconds, 30);
        if (json) {
          EXPECT_TRUE(Json::accept(result.out)) << result.out;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel::cli::status_fixture_test
