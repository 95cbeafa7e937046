// The real nimbrel binary, run with a clean environment in a scratch home folder.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "CliTestSupport.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/FileLock.hpp"
#include "nimbrel/TextStyle.hpp"
#include "nimbrel/Usage.hpp"

namespace nimbrel::cli::command_line_test {
namespace {

namespace fs = std::filesystem;
using cli_test::CliHome;
using cli_test::contentOf;
using cli_test::EngineHeldElsewhere;
using cli_test::linesOf;
using cli_test::putFile;
using cli_test::RunOptions;

// Pastes its arguments into JSON unescaped, so a title may carry JSON escapes, and extra has to
// bring its own leading comma. The profile is "default" throughout.
std::string queueItem(const std::string& sessionId, const std::string& status,
                      const std::string& title, double failedAt, const std::string& extra = "") {
  return R"({"sessionId":")" + sessionId + R"(","profileId":"default","title":")" + title +
         R"(","cwd":"/tmp/p","failedAt":)" + std::to_string(failedAt) + R"(,"status":")" + status +
         R"(","attempts":0)" + extra + "}";
}

void putState(const CliHome& home, const std::vector<std::string>& items) {
  std::string text = "{\"items\":[";
  // The comma goes before each item but the first: two items a and b give {"items":[a,b]}, and an
  // empty list gives {"items":[]}.
  for (size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i];
  putFile(home.support() / "state.json", text + "]}");
}

// Every object's keys in sorted order, at every depth.
bool keysSorted(const nlohmann::ordered_json& node) {
  // Takes ordered_json because plain nlohmann::json sorts keys while parsing, which would make
  // this check pass whatever the program printed.
  if (node.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, value] : node.items()) {
      // The flag spares the first key the comparison; previous starts out empty, and an empty
      // first key would fail against it.
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (!keysSorted(value)) return false;
    }
  } else if (node.is_array()) {
    for (const auto& value : node) {
      if (!keysSorted(value)) return false;
    }
  }
  return true;
}

// Used with regex_match, so the whole string has to fit: whole seconds, a final Z, no fraction and
// no numeric offset.
const std::regex isoDate(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

TEST(CommandLine, UsageTextForHelpAndUnknownWords) {
  CliHome home;
  // The program's print adds one line feed to the text, here and in the other usage checks.
  const std::string expected = usageText(false) + "\n";
  // Command words are case-sensitive, and an operand that "watch" doesn't take counts as an
  // unknown command. These cases still exit with 0 and print to standard output.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"help"},
                                             {"-h"},
                                             {"--help"},
                                             {"Status"},
                                             {"watch", "now"},
                                             {"move", "x"},
                                             {"no-such-command", "--json"}}) {
    const auto result = home.run(arguments);
    EXPECT_EQ(result.exitCode, 0) << ::testing::PrintToString(arguments);
    EXPECT_EQ(result.out, expected) << ::testing::PrintToString(arguments);
    EXPECT_EQ(result.err, "");
  }

  // linesOf drops whatever follows the last line feed; the one added to expected keeps the final
  // usage line in the list.
  const auto lines = linesOf(expected);
  EXPECT_EQ(lines[0], "\u273b nimbrel \u2014 monitor your Claude accounts");
  EXPECT_EQ(lines[1], "");
  // Descriptions start at column 35: this command takes 25 characters and 10 spaces follow. The
  // bare "  nimbrel" takes 9, hence its 26 spaces below.
  EXPECT_EQ(lines[3], "  nimbrel status [--json]" + std::string(10, ' ') + "one-shot snapshot");
  // Looked up by prefix and not by position, so lines added above it don't disturb the check.
  const auto apns = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("  nimbrel set-apns-key");
  });
  // Has to be an ASSERT, because the next statement reads the line after the one found.
  ASSERT_NE(apns, lines.end());
  EXPECT_EQ(*(apns + 1), std::string(35, ' ') +
                             "enable iPhone push notifications (key from developer.apple.com)");
  EXPECT_EQ(lines.back(),
            std::string(35, ' ') +
                "sends it to a host app's bridge if one runs; prints nothing, always exits 0");
  // R forces every waiting chat, limited or not, and the dry runs say what they do here.
  EXPECT_EQ(lines[2], "  nimbrel" + std::string(26, ' ') +
                          "live dashboard (q quit, r refresh, R retry waiting chats now)");
  const std::string column(35, ' ');
  auto startsWith = [](const std::string& prefix) {
    return [prefix](const std::string& line) { return line.starts_with(prefix); };
  };
  const auto probe = std::find_if(lines.begin(), lines.end(), startsWith("  nimbrel probe ["));
  ASSERT_NE(probe, lines.end());
  EXPECT_EQ(*probe, "  nimbrel probe [profile]" + std::string(10, ' ') +
                        "dry-run the UI retry path: on this system it says typing into the");
  // The description continues on a line of its own, indented to the same column 35.
  EXPECT_EQ(*(probe + 1),
            column + "desktop app isn't available, and that the cli retry mode retries");
  const auto prompt =
      std::find_if(lines.begin(), lines.end(), startsWith("  nimbrel probe-prompt"));
  ASSERT_NE(prompt, lines.end());
  EXPECT_TRUE(
      prompt->ends_with("dry-run answering a prompt: on this system it finds the chat and says"));
  EXPECT_EQ(*(prompt + 1), column + "the desktop app's window can't be driven here (exit 1)");
  // These two look through the whole text, so the phrases may not turn up under another command
  // either.
  EXPECT_EQ(expected.find("opens a chat"), std::string::npos);
  EXPECT_EQ(expected.find("lists the window's buttons"), std::string::npos);

  // On a terminal the mark is clay; NO_COLOR, even empty, turns colour off.
  const auto coloured = home.run({"help"}, RunOptions{{}, 100});
  // Giving a column count makes standard output a terminal, which is the condition for the
  // coloured text.
  EXPECT_EQ(coloured.out, usageText(true) + "\n");
  const auto noColor = home.run({"help"}, RunOptions{{{"NO_COLOR", ""}}, 100});
  EXPECT_EQ(noColor.out, expected);
}

TEST(CommandLine, TheDashboardOffATerminalPointsToStatusAndTakesNoLock) {
  CliHome home;
  // No words at all and "watch" both mean the dashboard, so both must be turned away alike.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"watch"}}) {
    const auto result = home.run(arguments);
    // The sentence goes where a person still sees it when standard output is a file.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "The dashboard needs a terminal: for text that goes to a file or a pipe, run "
              "`nimbrel status` (or `nimbrel status --json`).\n");
    EXPECT_EQ(result.out, "");
    // The terminal check has to come before the engine lock is opened, or the refused run would
    // leave this file behind.
    EXPECT_FALSE(fs::exists(home.support() / "engine.lock"));
  }
}

TEST(CommandLine, StatusJsonIsSortedWithIsoDates) {
  CliHome home;
  // The first item's reset time is a large negative number of seconds, to show that a date at the
  // very start of the calendar is still written with a four-digit year.
  putState(home,
           {queueItem("local_a", "waiting", "A chat", 1'700'000'000, R"(,"resetsAt":-62135769600)"),
            queueItem("local_b", "failed", "B chat", 1'700'000'100)});
  // The second form puts a stray word before --json; the flag must be found wherever it stands.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"status", "--json"}, {"status", "x", "--json"}}) {
    const auto result = home.run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.err, "");
    // Together with the next check this asks for exactly one line feed at the end.
    ASSERT_TRUE(result.out.ends_with("}\n")) << result.out;
    EXPECT_FALSE(result.out.ends_with("\n\n"));
    // Parsed into the ordered type so that the printed key order survives for keysSorted.
    const auto snapshot = nlohmann::ordered_json::parse(result.out);
    EXPECT_TRUE(keysSorted(snapshot)) << result.out;
    EXPECT_TRUE(std::regex_match(snapshot["at"].get<std::string>(), isoDate)) << snapshot["at"];
    // An ASSERT, since the checks below index into the queue.
    ASSERT_EQ(snapshot["queue"].size(), 2u);
    EXPECT_EQ(snapshot["queue"][0]["failedAt"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(snapshot["queue"][0]["resetsAt"], "0001-01-01T00:00:00Z");
    // Printing the status doesn't make the process the retry engine's owner. The next check reads
    // the raw text, because parsing would hide both the spacing around the colon and any escaped
    // slashes.
    EXPECT_EQ(snapshot["engineOwner"], false);
    // Slashes stay as they are.
    EXPECT_NE(result.out.find("\"cwd\" : \"/tmp/p\""), std::string::npos) << result.out;
  }
}

TEST(CommandLine, StatusTextIsPlainOffATerminalAndFitsTheTerminalOnOne) {
  CliHome home;
  // The doubled backslash leaves a JSON escape in the file, so the title the program decodes holds
  // a real escape character followed by "[2J", the sequence that clears a screen.
  putState(home, {queueItem("local_a", "running", "Elsewhere \\u001b[2J chat", 1'700'000'000)});

  const auto piped = home.run({"status"});
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.err, "");
  // Covers colour codes and the title's own escape character at once: off a terminal not one may
  // remain.
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
  auto lines = linesOf(piped.out);
  // Guards the lines[2] and lines[3] checks further down.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("\u273b nimbrel "));
  EXPECT_TRUE(lines[0].ends_with(" \u00b7 retry engine: not running")) << lines[0];
  // With no terminal to measure, the header is laid out for 80 columns. visibleWidth counts
  // columns, where the string's size would count the bytes of the non-ASCII marks.
  EXPECT_EQ(A::visibleWidth(lines[0]), 80);
  {
    // The inner block lets go of the lock at its end. If the holder lived on, the acquire check
    // after it would fail for the wrong reason.
    EngineHeldElsewhere owner(home);
    const auto held = linesOf(home.run({"status"}).out);
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(held[0].ends_with(" \u00b7 retry engine: other process")) << held[0];
  }
  // Asking never took the lock.
  EXPECT_TRUE(nimbrel::FileLock::acquire(home.support() / "engine.lock", false));
  // The item belongs to "default", a profile this empty home doesn't have, so it is listed under
  // the other profiles.
  EXPECT_EQ(lines[2], "Retry queue \u00b7 other profiles");
  EXPECT_TRUE(lines[3].starts_with("  \u27f3 default          Elsewhere [2J chat")) << lines[3];
  // The rendering ends with an empty line, and the print adds its own line feed.
  EXPECT_TRUE(piped.out.ends_with("\n\n"));

  const auto terminal = home.run({"status"}, RunOptions{{}, 100});
  EXPECT_NE(terminal.out.find("\x1b[38;2;217;119;87m\u273b\x1b[0m"), std::string::npos)
      << terminal.out;
  // The harmless rest "[2J" may be shown, but the title must not be able to clear the reader's
  // screen.
  EXPECT_EQ(terminal.out.find("\x1b[2J"), std::string::npos);
  // On a terminal the header follows the real width, here 100 columns.
  EXPECT_EQ(A::visibleWidth(linesOf(terminal.out)[0]), 100);

  const auto noColor = home.run({"status"}, RunOptions{{{"NO_COLOR", ""}}, 150});
  EXPECT_EQ(noColor.out.find('\x1b'), std::string::npos);
  // The width stops growing at 110, although this terminal has 150 columns.
  EXPECT_EQ(A::visibleWidth(linesOf(noColor.out)[0]), 110);

  // Fewer than 21 columns are rendered as 80, and every line is cut to the 20 there are.
  const auto narrow = home.run({"status"}, RunOptions{{{"NO_COLOR", "1"}}, 20});
  const auto narrowLines = linesOf(narrow.out);
  ASSERT_FALSE(narrowLines.empty());
  // The 80-column header is cut to 19 columns plus the ellipsis: the mark, a space and "nimbrel"
  // take 9, the padding 10, the ellipsis 1, which makes 20.
  EXPECT_EQ(narrowLines[0], "\u273b nimbrel" + std::string(10, ' ') + "\u2026");
  for (const auto& line : narrowLines) EXPECT_LE(A::visibleWidth(line), 20) << line;
}

TEST(CommandLine, ModeKeepsTheEntryAndSetsTheMode) {
  CliHome home;
  const fs::path config = home.support() / "config.json";
  // Holds settings the mode command has no part in, so that a save which rewrote the file from the
  // mode alone would show up as a loss.
  putFile(config, R"({"pollSeconds": 20, "profiles": {"work": {"name": "Work", "hidden": true}}})");

  auto result = home.run({"mode", "work", "cli"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "work retry mode: cli\n");
  auto saved = nlohmann::json::parse(contentOf(config));
  // Compares the whole entry: name and hidden stay, and retryMode is the one key added.
  EXPECT_EQ(saved["profiles"]["work"],
            nlohmann::json({{"name", "Work"}, {"hidden", true}, {"retryMode", "cli"}}));
  EXPECT_EQ(saved["pollSeconds"], 20);

  result = home.run({"mode", "new-profile", "off"});
  EXPECT_EQ(result.out, "new-profile retry mode: off\n");
  saved = nlohmann::json::parse(contentOf(config));
  // A profile not yet in the file gets an entry with nothing but the mode; no defaults are written
  // beside it.
  EXPECT_EQ(saved["profiles"]["new-profile"], nlohmann::json({{"retryMode", "off"}}));

  // A missing config.json is created.
  fs::remove(config);
  result = home.run({"mode", "work", "ui"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(nlohmann::json::parse(contentOf(config))["profiles"]["work"],
            nlohmann::json({{"retryMode", "ui"}}));
}

TEST(CommandLine, ModeWithBadOperandsPrintsTheUsageText) {
  CliHome home;
  const std::string usage = usageText(false) + "\n";
  // Covers missing operands, a mode in the wrong case and one operand too many. As with unknown
  // commands, the answer is the usage text and exit code 0.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"mode"}, {"mode", "work"}, {"mode", "work", "UI"}, {"mode", "work", "cli", "x"}}) {
    const auto result = home.run(arguments);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, usage) << ::testing::PrintToString(arguments);
  }
  // A refused call must not leave a fresh config.json behind.
  EXPECT_FALSE(fs::exists(home.support() / "config.json"));
}

TEST(CommandLine, ModeNeverOverwritesAnUnreadableConfig) {
  CliHome home;
  const fs::path config = home.support() / "config.json";
  // Three ways to be unreadable: JSON that breaks off, a value of the wrong type, and valid JSON
  // whose top level isn't an object.
  for (const std::string content :
       {"{\"profiles\": {\"work\": {\"name\": \"W\"}}, ", R"({"pollSeconds": "often"})", "[]"}) {
    putFile(config, content);
    const auto result = home.run({"mode", "work", "cli"});
    EXPECT_EQ(result.exitCode, 1) << content;
    EXPECT_EQ(result.out,
              "config.json couldn't be read, so it wasn't overwritten. Fix or delete it, then try "
              "again.\n");
    // Byte for byte the same, so the person can still repair the file by hand.
    EXPECT_EQ(contentOf(config), content);
  }
  // A folder in its place is no file to replace either.
  fs::remove(config);
  fs::create_directory(config);
  // The exit code alone isn't enough: the next check makes sure the folder wasn't removed to make
  // room for a file.
  EXPECT_EQ(home.run({"mode", "work", "cli"}).exitCode, 1);
  EXPECT_TRUE(fs::is_directory(config));
}

TEST(CommandLine, ModeReportsAFailedSave) {
  CliHome home;
  const fs::path config = home.support() / "config.json";
  const std::string content = R"({"profiles": {"work": {"name": "Work"}}})";
  putFile(config, content);

  RunOptions options;
  // The file-size limit makes writes to files fail but leaves pipes alone, so the program can
  // still print its message and the test can read it.
  options.noFileWrites = true;
  const auto result = home.run({"mode", "work", "cli"}, options);
  EXPECT_EQ(result.exitCode, 1);
  // One line that names the file, without the sentence that reports a new mode.
  ASSERT_EQ(linesOf(result.out).size(), 1u) << result.out;
  EXPECT_EQ(result.out.find("retry mode"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("config.json"), std::string::npos) << result.out;
  // A save that fails midway must leave the old content whole, which rules out truncating the file
  // before the new text is written.
  EXPECT_EQ(contentOf(config), content);
}

TEST(CommandLine, ModeAndRetrySayWhichFileIsBusyWhenItsLockIsHeld) {
  CliHome home;
  const fs::path config = home.support() / "config.json";
  putFile(config, R"({"maxAttempts": 5})");
  // Created empty in advance, so the last check can compare its content and not just its absence.
  putFile(home.support() / "retry-request", "");
  // The locked file and the named file can differ: mode locks config.json.lock but tells the
  // person about config.json, while retry locks the request file itself.
  struct Case {
    fs::path locked;
    fs::path named;
    std::vector<std::string> arguments;
  } cases[] = {
      {home.support() / "config.json.lock", config, {"mode", "terminal", "cli"}},
      {home.support() / "retry-request", home.support() / "retry-request", {"retry"}},
  };
  for (const auto& c : cases) {
    // An flock lock belongs to this one opening of the file, so the program's own opening runs
    // into it. O_CLOEXEC keeps the descriptor from passing into the program along with the lock.
    const int fd = ::open(c.locked.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const auto result = home.run(c.arguments);
    ::close(fd);
    EXPECT_EQ(result.exitCode, 1) << c.named;
    EXPECT_NE(result.out.find(c.named.string() + " is busy"), std::string::npos) << result.out;
  }
  // A busy file ends the command before anything is written: both files still hold what the test
  // put there.
  EXPECT_EQ(contentOf(config), R"({"maxAttempts": 5})");
  EXPECT_EQ(contentOf(home.support() / "retry-request"), "");
}

TEST(CommandLine, AnUnusableSupportFolderIsSaidOnceBesideTheStatus) {
  CliHome home;
  fs::remove_all(home.support());
  // A plain file in the folder's place can't be worked around by any user. Withdrawn permissions
  // would not stop the tests when they run as root.
  putFile(home.support(), "a file where the folder belongs");

  const std::vector<std::vector<std::string>> commands = {
      {"status", "--json"}, {"status"}, {"queue"}};
  for (const auto& arguments : commands) {
    const auto result = home.run(arguments);
    EXPECT_EQ(result.exitCode, 0) << arguments[0];
    // Several parts of a command may want the folder, yet the complaint must come out as one line,
    // on standard error, with the command still succeeding.
    ASSERT_EQ(linesOf(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find(home.support().string()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing it learns now will be kept"), std::string::npos);
  }
  // The warning stays out of standard output, so a reader of the JSON can parse it from its first
  // character.
  EXPECT_EQ(home.run({"status", "--json"}).out.front(), '{');
  EXPECT_EQ(contentOf(home.support()), "a file where the folder belongs");
}

TEST(CommandLine, RetryHandsTheRequestToTheEngineOwner) {
  CliHome home;
  const fs::path requests = home.support() / "retry-request";
  // Expected once the lock is held; the run just below has no engine and gets a different
  // sentence, though its request is written all the same.
  const std::string success = "Requested. The retry engine will pick it up on its next poll.\n";

  auto result = home.run({"retry"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            "Requested. No retry engine is running to pick it up: `nimbrel watch` runs one.\n");
  // Lives to the end of the test, so the remaining runs see an engine owner.
  EngineHeldElsewhere owner(home);
  result = home.run({"retry"});
  EXPECT_EQ(result.out, success);
  // The second operand is handed on as it is; a third is ignored.
  result = home.run({"retry", "work", "other"});
  EXPECT_EQ(result.out, success);
  // Requests are appended, one line to a run: two runs without an operand gave the two stars, the
  // third gave "work", and its extra word "other" left no trace.
  EXPECT_EQ(contentOf(requests), "*\n*\nwork\n");
  EXPECT_EQ(result.err, "");

  // An id that would write request lines of its own is refused, and nothing is written.
  result = home.run({"retry", "terminal\n*\ndismiss:X"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "A profile or chat id can't hold a line break or a control character.\n");
  // Compared with the same text as before the refused call, which shows that not even a part of
  // the id was written.
  EXPECT_EQ(contentOf(requests), "*\n*\nwork\n");

  // A request that cannot be handed over is a failure, not a success.
  fs::remove(requests);
  // A folder at the request file's path makes opening it for writing fail, which stands for a
  // handover that can't happen.
  fs::create_directory(requests);
  result = home.run({"retry", "work"});
  EXPECT_EQ(result.exitCode, 1);
  ASSERT_EQ(linesOf(result.out).size(), 1u) << result.out;
  EXPECT_EQ(result.out.find("Requested"), std::string::npos);
  EXPECT_NE(result.out.find("retry-request"), std::string::npos) << result.out;
}

TEST(CommandLine, RetryItemTakesTheLatestWaitingOrFailedItem) {
  CliHome home;
  const fs::path requests = home.support() / "retry-request";
  // The order matters. local_x has a newer item that is done and must be passed over for the older
  // failed one; local_w has two waiting items, told apart by their failedAt of 400 and 500.
  putState(home, {queueItem("local_x", "failed", "Older", 100),
                  queueItem("local_x", "done", "Newer", 200),
                  queueItem("local_r", "running", "Runs", 300),
                  queueItem("local_w", "waiting", "First \\u201cwait\\u201d", 400),
                  queueItem("local_w", "waiting", "Second wait", 500)});

  auto result = home.run({"retry", "--item", "local_x"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            "Requested a retry of \u201cOlder\u201d. No retry engine is running to pick it up: "
            "`nimbrel watch` runs one.\n");
  EngineHeldElsewhere owner(home);
  // By the item id too; the last match from the end is taken.
  result = home.run({"retry", "--item", "local_w@400"});
  // rfind with position 0 tests for a prefix. The id local_w@400 joins session id and failedAt,
  // and it picks the first item where plain local_w picks the second. The quotes inside the title
  // come from its JSON escapes.
  EXPECT_EQ(result.out.rfind("Requested a retry of \u201cFirst \u201cwait\u201d\u201d.", 0), 0u)
      << result.out;
  result = home.run({"retry", "--item", "local_w"});
  EXPECT_EQ(result.out.rfind("Requested a retry of \u201cSecond wait\u201d.", 0), 0u);
  EXPECT_EQ(result.out,
            "Requested a retry of \u201cSecond wait\u201d. The retry engine will pick it up on its "
            "next poll.\n");
  // The request carries the session id even when the item id was given, so local_w@400 also ends
  // up as item:local_w. The first line dates from the run without an engine owner.
  EXPECT_EQ(contentOf(requests), "item:local_x\nitem:local_w\nitem:local_w\n");

  // The item exists but is running, and a retry accepts waiting or failed ones, so it is refused
  // as if absent.
  result = home.run({"retry", "--item", "local_r"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "No waiting or failed chat local_r in the queue (see `nimbrel queue`).\n");

  // A flag without a value and one with an empty value are treated alike, as a mistake in the call
  // and not as an id that wasn't found.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"retry", "--item"}, {"retry", "--item", ""}}) {
    result = home.run(arguments);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, usageText(false) + "\n");
  }

  fs::remove(requests);
  fs::create_directory(requests);
  result = home.run({"retry", "--item", "local_x"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out.find("Requested"), std::string::npos) << result.out;
}

TEST(CommandLine, QueueListsItemsAndStatistics) {
  CliHome home;
  // A fresh home has neither a queue file nor a log, and both commands must answer with a sentence
  // instead of an error.
  EXPECT_EQ(home.run({"queue"}).out, "Queue is empty.\n");
  EXPECT_EQ(home.run({"queue", "--stats"}).out, "No retries logged yet.\n");

  // One item for each status, plus a second waiting one. The large resetsAt lies far ahead and the
  // negative one far back, which separates "resets" from "due now".
  putState(home,
           {queueItem("local_a", "waiting", "Soon", 1'700'000'000, R"(,"resetsAt":4102444800)"),
            queueItem("local_b", "waiting", "Forced", 1'700'000'000,
                      R"(,"resetsAt":-62135769600,"note":"asked")"),
            queueItem("local_c", "running", std::string(60, 'T'), 1'700'000'000),
            queueItem("local_d", "done", "Finished", 1'700'000'000,
                      R"(,"resetsAt":-62135769600,"note":"Resumed")"),
            queueItem("local_e", "failed", "Gave up", 1'700'000'000,
                      R"(,"resetsAt":4102444800,"note":"claude CLI not found")")});
  const auto lines = linesOf(home.run({"queue"}).out);
  ASSERT_EQ(lines.size(), 5u);
  // The reset time itself isn't compared, only what stands before and after it, as its wording may
  // depend on the clock and the time zone.
  EXPECT_TRUE(lines[0].starts_with("waiting    default     Soon \u00b7 resets ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("  local_a"));
  // After the title come the reset state and then the note, each behind a dot, and the session id
  // closes the line after two spaces.
  EXPECT_EQ(lines[1], "waiting    default     Forced \u00b7 due now \u00b7 asked  local_b");
  // A title of 60 characters is cut to 50 columns: 49 letters and the ellipsis.
  EXPECT_EQ(lines[2], "running    default     " + std::string(49, 'T') + "\u2026  local_c");
  // A finished item tells no reset, however long ago or far ahead it lies.
  EXPECT_EQ(lines[3], "done       default     Finished \u00b7 Resumed  local_d");
  EXPECT_EQ(lines[4], "failed     default     Gave up \u00b7 claude CLI not found  local_e");

  std::string log;
  // Three sent and two verified give 2 of 3, or 66.7 percent, shown as 66; the latency of 45.9
  // seconds is shown as 45. Both are cut off, not rounded.
  for (const char* outcome : {"sent", "sent", "sent", "verified", "verified"}) {
    log += R"({"at":1,"sessionId":"s","profileId":"p","mode":"cli","outcome":")" +
           std::string(outcome) + R"(","latencySeconds":45.9})" + "\n";
  }
  putFile(home.support() / "retry-log.jsonl", log);
  EXPECT_EQ(home.run({"queue", "--stats"}).out,
            "CLI  sent 3 \u00b7 resumed 2 (66%) \u00b7 no reply 0 \u00b7 re-limited 0 \u00b7 send "
            "errors 0 \u00b7 avg reply 45s\n");
}

TEST(CommandLine, QueueSaysWhenItSetAnUndecodableStateAside) {
  CliHome home;
  // The JSON itself is well formed; it is the status word "paused" that can't be decoded.
  putState(home, {queueItem("local_a", "paused", "Later", 1'700'000'000)});
  // Read before the run, because the command moves the file away.
  const std::string text = readWholeFile(home.support() / "state.json").valueOr("");
  const auto lines = linesOf(home.run({"queue"}).out);
  // The notice and the queue's own line, both on standard output; the next checks index both.
  ASSERT_EQ(lines.size(), 2u);
  const std::string said = "The retry queue file couldn't be read, so it was set aside as ";
  ASSERT_TRUE(lines[0].starts_with(said + home.support().string() + "/state.json.corrupt-") &&
              lines[0].ends_with("."))
      << lines[0];
  EXPECT_EQ(lines[1], "Queue is empty.");
  // Cuts the path out of the sentence: it starts after the fixed words, and the final 1 takes off
  // the closing full stop.
  const std::string aside = lines[0].substr(said.size(), lines[0].size() - said.size() - 1);
  EXPECT_EQ(readWholeFile(aside).valueOr(""), text);
  // The file was moved, not copied, so a later run starts from an empty queue and doesn't repeat
  // the notice.
  EXPECT_FALSE(std::filesystem::exists(home.support() / "state.json"));
}

TEST(CommandLine, ProfilesListsDiscoveredProfiles) {
  CliHome home;
  auto result = home.run({"profiles"});
  EXPECT_EQ(result.exitCode, 0);
  // With no Claude folders in the home there is nothing to list, and that is neither an error nor
  // a message.
  EXPECT_EQ(result.out, "");

  // The empty sessions folder is enough for the profile to be discovered; no account or chat has
  // to exist in it.
  fs::create_directories(home.home() / ".config/Claude/claude-code-sessions");
  result = home.run({"profiles"});
  const auto lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 1u) << result.out;
  EXPECT_EQ(lines[0],
            "default        Claude                 " + (home.home() / ".config/Claude").string());
}

TEST(CommandLine, TerminalReportsEachConfigurationDirectory) {
  CliHome home;
  const fs::path claude = home.home() / ".claude";
  // Shared by the transcript's file name and the run record of this process; that link is what
  // lets the chat be shown as having its project open.
  const std::string session = "3f2c5e1a-1111-4222-8333-444455556666";
  fs::create_directories(claude / "projects/-tmp-work-project");
  fs::create_directories(claude / "sessions");
  // Stands in for a settings file kept elsewhere and linked into the configuration folder.
  fs::create_directories(home.home() / "dotfiles");
  putFile(
      claude / "projects/-tmp-work-project" / (session + ".jsonl"),
      R"({"type":"user","sessionId":")" + session +
          R"(","cwd":"/tmp/work/project","uuid":"u1","timestamp":"2025-01-01T00:00:00.000Z","message":{"role":"user","content":"Fix the \u001b[31mflaky\u0007 test"}})" +
          "\n");
  // A terminal run that is alive (this test process) and a desktop run.
  putFile(claude / "sessions" / (std::to_string(::getpid()) + ".json"),
          R"({"pid":)" + std::to_string(::getpid()) + R"(,"sessionId":")" + session +
              R"(","cwd":"/tmp/work/project"})");
  // Process 1 exists on any running system, so this record counts as a running session, and its
  // entrypoint makes it the desktop one.
  putFile(
      claude / "sessions/1.json",
      R"({"pid":1,"sessionId":"aaaaaaaa-1111-4222-8333-444455556666","cwd":"/x","entrypoint":"claude-desktop"})");
  // The hook this binary's install writes.
  putFile(home.home() / "dotfiles/settings.json",
          R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"')" +
              fs::canonical(NIMBREL_BINARY).string() +
              R"(' prompt-hook --socket '/tmp/s' --wait 14400"}]}]}})");
  // The target is relative to the link's own folder, .claude, and so leads to dotfiles beside it.
  // The hook line printed later must name both the link and the file behind it.
  fs::create_symlink("../dotfiles/settings.json", claude / "settings.json");

  const auto result = home.run({"terminal"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = linesOf(result.out);
  // Six lines describe the configuration folder and one its single chat; the checks below rely on
  // these positions.
  ASSERT_EQ(lines.size(), 7u) << result.out;
  EXPECT_EQ(lines[0], claude.string() + "  terminal \u00b7 default");
  EXPECT_EQ(lines[1],
            "CLI token    none: phone replies run with the login `claude` keeps for this dir. "
            "nimbrel set-token terminal");
  EXPECT_EQ(lines[2],
            "CLI account  not signed in  (" + (home.home() / ".claude.json").string() + ")");
  // The target is compared in canonical form, so links in the path of the scratch folder itself
  // don't upset the check.
  EXPECT_EQ(lines[3], "Prompt hook  installed  " + (claude / "settings.json").string() +
                          " \u2192 " +
                          fs::canonical(home.home() / "dotfiles/settings.json").string());
  EXPECT_EQ(lines[4], "Turn hooks   off");
  // Two records give two running sessions: process 1 is the desktop one, and this test process,
  // whose record has no entrypoint, counts as the terminal one.
  EXPECT_EQ(lines[5], "Registry     2 running sessions \u00b7 1 desktop \u00b7 1 terminal");
  // 80 columns: titles cut to 20, the text column 32 wide (this one is wider), then the state.
  EXPECT_EQ(lines[6], "  \u25b8 Fix the [31mflaky t\u2026 \u00b7 project open      " + session);

  // On a terminal 60 columns wide titles get 10 characters and the first column 12.
  const auto narrow = home.run({"terminal"}, RunOptions{{{"NO_COLOR", ""}}, 60});
  // Without its control characters the title is 22 long. At 10 columns it keeps 9 characters and
  // the ellipsis, at 20 it keeps 19, so the cut is made after the characters are removed.
  EXPECT_EQ(linesOf(narrow.out)[6], "  \u25b8 Fix the [\u2026 \u00b7 project open      " + session);
}

}  // namespace
}  // namespace nimbrel::cli::command_line_test
