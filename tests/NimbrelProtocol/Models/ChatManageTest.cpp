/*
 * Checks the actions a user can take on a chat, from the names of the actions to the edit that
 * waits to be carried out. The kind of chat decides which actions are supported, and each refused
 * action comes with a sentence that says why. A new title is cleaned before use, and an edit
 * describes what it is waiting for and passes that line on to the phone. The last tests fix the
 * JSON of edits and requests, where required fields, optional fields and unknown names are treated
 * differently.
 */
#include "NimbrelProtocol/Models/ChatManage.hpp"

#include <gtest/gtest.h>

#include <map>

#include "NimbrelProtocol/Models/MacScope.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "Platform/Unicode.hpp"
#include "RecordTestSupport.hpp"

namespace nimbrel::chat_manage_test {
namespace {

using A = ChatAction;

// With just a profile id this is a desktop or a terminal chat, depending on that id; the terminal
// and command flags stay at their defaults.
SessionInfo chat(std::string profileId, bool archived = false) {
  SessionInfo info;
  info.id = "local_1";
  info.profileId = std::move(profileId);
  info.isArchived = archived;
  return info;
}

// The flag has three values but two meanings: true is a running session, while false and no value
// both count as ended.
SessionInfo command(std::optional<bool> openInTerminal) {
  SessionInfo info = chat("terminal");
  info.isTerminal = true;
  info.isCommand = true;
  info.openInTerminal = openInTerminal;
  return info;
}

TEST(ChatAction, NamesAndRawStrings) {
  struct Row {
    ChatAction action;
    std::string_view raw, label, done;
    bool removes;
  } rows[] = {
      {A::rename, "rename", "rename", "Renamed", false},
      {A::archive, "archive", "archive", "Archived", true},
      {A::unarchive, "unarchive", "unarchive", "Unarchived", false},
      {A::delete_, "delete", "delete", "Deleted", true},
      {A::end, "end", "end session", "Ended", false},
      {A::remove, "remove", "remove", "Removed", true},
  };
  // The loop below pairs rows with allChatActions by index, so a new action must be added at the
  // same place in both. Stopping on unequal sizes keeps the index in range.
  ASSERT_EQ(std::size(rows), allChatActions.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(allChatActions[i], row.action);
    EXPECT_EQ(json::rawValue(row.action), row.raw);
    EXPECT_EQ(json::fromRaw<ChatAction>(row.raw), row.action);
    // The label is for people and the raw string for the wire. They differ for end, shown as "end
    // session", and fromRaw must refuse the label.
    EXPECT_EQ(label(row.action), row.label);
    EXPECT_EQ(done(row.action), row.done);
    // Archive, delete and remove take the chat out of the list. Ending a session doesn't, so an
    // ended one can still be removed afterwards.
    EXPECT_EQ(removesChat(row.action), row.removes);
  }
  for (std::string_view other : {"Rename", "end session", "pin", ""}) {
    EXPECT_FALSE(json::fromRaw<ChatAction>(other)) << other;
  }
}

TEST(ChatActions, SupportedAndRefusalsByKindOfChat) {
  // The profile id is wrapped with a mac here, so the check has to see through the scope to find
  // the terminal: prefix.
  const std::string scopedTerminal = MacScope::scope("terminal:work", "mac2");
  // This and the next chat each carry one sign of a terminal: here the profile id alone, against a
  // flag that says false, and there the flag alone on a desktop profile. Either one is enough.
  SessionInfo terminalFlagOff = chat("terminal");
  terminalFlagOff.isTerminal = false;
  SessionInfo flaggedTerminal = chat("default");
  flaggedTerminal.isTerminal = true;
  // The command flag decides by itself and is looked at before the terminal signs, so this chat
  // gets the command reasons with no terminal flag and a desktop profile.
  SessionInfo commandNoTerminalFlag = command(true);
  commandNoTerminalFlag.isTerminal.reset();
  commandNoTerminalFlag.profileId = "default";

  const std::string onlyEndOrRemove = "a terminal session can only be ended or removed";
  const std::string onlyTerminal = "only for terminal sessions";
  const std::string noArchive = "the claude cli has no archive";
  const std::string noDelete = "the claude cli can't delete a chat";
  // These maps hold the refused actions. One that isn't listed is expected to be supported, such
  // as end for a running command.
  const std::map<ChatAction, std::string> runningCommand = {{A::rename, onlyEndOrRemove},
                                                            {A::archive, onlyEndOrRemove},
                                                            {A::unarchive, onlyEndOrRemove},
                                                            {A::delete_, onlyEndOrRemove},
                                                            {A::remove, "end the session first"}};
  // Compared with the running command, end and remove trade places: a session has to be ended
  // before it can be removed.
  const std::map<ChatAction, std::string> endedCommand = {
      {A::rename, onlyEndOrRemove},
      {A::archive, onlyEndOrRemove},
      {A::unarchive, onlyEndOrRemove},
      {A::delete_, onlyEndOrRemove},
      {A::end, "the session has already ended"}};
  const std::map<ChatAction, std::string> terminal = {{A::archive, noArchive},
                                                      {A::unarchive, noArchive},
                                                      {A::delete_, noDelete},
                                                      {A::end, onlyTerminal},
                                                      {A::remove, onlyTerminal}};
  // Archive and unarchive exclude each other, so a desktop chat refuses exactly one of them,
  // depending on its archived flag.
  const std::map<ChatAction, std::string> desktop = {
      {A::unarchive, "not archived"}, {A::end, onlyTerminal}, {A::remove, onlyTerminal}};
  const std::map<ChatAction, std::string> archived = {
      {A::archive, "already archived"}, {A::end, onlyTerminal}, {A::remove, onlyTerminal}};

  struct Case {
    std::string name;
    SessionInfo chat;
    // Compared as a list, so the supported actions must come in the order of allChatActions.
    std::vector<ChatAction> supported;
    std::map<ChatAction, std::string> reasons;
  } cases[] = {
      {"running command", command(true), {A::end}, runningCommand},
      {"ended command", command(std::nullopt), {A::remove}, endedCommand},
      {"command with openInTerminal false", command(false), {A::remove}, endedCommand},
      {"command without isTerminal", commandNoTerminalFlag, {A::end}, runningCommand},
      {"terminal profile", chat("terminal"), {A::rename}, terminal},
      {"isTerminal false on terminal profile", terminalFlagOff, {A::rename}, terminal},
      {"isTerminal on desktop profile", flaggedTerminal, {A::rename}, terminal},
      {"scoped terminal: profile", chat(scopedTerminal), {A::rename}, terminal},
      {"terminalx is a desktop profile",
       chat("terminalx"),
       {A::rename, A::archive, A::delete_},
       desktop},
      {"Terminal is a desktop profile",
       chat("Terminal"),
       {A::rename, A::archive, A::delete_},
       desktop},
      {"desktop", chat("default"), {A::rename, A::archive, A::delete_}, desktop},
      {"archived desktop", chat("work", true), {A::rename, A::unarchive, A::delete_}, archived},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChatActions::supported(c.chat), c.supported);
    // The reasons must agree with the supported list: in each case the two together cover the six
    // actions with no overlap. For the desktop chat that is three supported and three refused.
    for (ChatAction action : allChatActions) {
      const auto found = c.reasons.find(action);
      const auto reason = ChatActions::unsupportedReason(action, c.chat);
      if (found == c.reasons.end()) {
        EXPECT_FALSE(reason) << json::rawValue(action) << ": " << reason.value_or("");
      } else {
        EXPECT_EQ(reason, found->second) << json::rawValue(action);
      }
    }
  }
}

TEST(ChatActions, CleanTitle) {
  // Three emoji held together by two zero-width joiners: five code points and 18 bytes in UTF-8,
  // but one character to the reader. A limit counted in bytes or code points would cut it apart.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character
  auto repeat = [](const std::string& unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n\r\n\t \u2028 ", std::nullopt},
      {"Plan\nRoadmap", "Plan Roadmap"},
      {"Plan\r\nRoadmap", "Plan  Roadmap"},
      {"a\u0085b\u2028c\u2029d\ve\ff\rg", "a b c d e f g"},
      {"  \n Plan   it \n ", "Plan   it"},
      {"caf\u00E9 \u2014 ok", "caf\u00E9 \u2014 ok"},
      {"bad \xFF byte", "bad \uFFFD byte"},
      {repeat("a", 250), repeat("a", 200)},
      {repeat(family, 200), repeat(family, 200)},
      {repeat(family, 201), repeat(family, 200)},
      // The cut is not trimmed again.
      {repeat("a", 199) + "  b", repeat("a", 199) + " "},
  };
  // Each line-break character becomes one space, so \r\n leaves two. Then the ends are trimmed,
  // while spaces inside stay, and a title with nothing left gives no value. An invalid byte turns
  // into U+FFFD. The cut to 200 characters comes last: 199 letters, two spaces and a letter make
  // 202, and the result keeps one space at its end.
  for (const auto& c : cases) {
    EXPECT_EQ(ChatActions::cleanTitle(c.title), c.expected) << c.title.value_or("<none>");
  }
  // The limit and the counter must agree on what a character is. Here 300 families go in and 200
  // come out, which is still 3600 bytes.
  EXPECT_EQ(unicode::characterCount(*ChatActions::cleanTitle(repeat(family, 300))),
            ChatActions::maxTitle);
}

// A pending edit with no finish time. The creation time has a fraction of a quarter second, which
// binary can hold exactly, so the encoding test can compare its digits.
ChatEdit edit(ChatAction action, std::optional<std::string> newTitle = std::nullopt,
              std::optional<std::string> note = std::nullopt) {
  return ChatEdit{"ce-1700000000-a1b2",
                  "local_1",
                  "work",
                  "Work",
                  "acct/org",
                  "Plan",
                  action,
                  newTitle,
                  Date{1700000000.25},
                  ChatEdit::Status::pending,
                  std::nullopt,
                  note};
}

// The line is made from the action's label and the profile's name, not from its id, so it says
// "Work" and "end session". A rename adds the new title in curly quotes, and without a title the
// quotes are left empty.
TEST(ChatEdit, WaitingLineAndPhoneNote) {
  struct Case {
    ChatEdit edit;
    std::string line;
  } cases[] = {
      {edit(A::rename, "Roadmap"), "rename to \u201CRoadmap\u201D waits for Work to close"},
      {edit(A::rename), "rename to \u201C\u201D waits for Work to close"},
      {edit(A::archive), "archive waits for Work to close"},
      {edit(A::unarchive), "unarchive waits for Work to close"},
      {edit(A::delete_), "delete waits for Work to close"},
      {edit(A::end), "end session waits for Work to close"},
      {edit(A::remove), "remove waits for Work to close"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.edit.waitingLine(), c.line);
    // The phone note carries the edit's id and the same line, so both places show the same words.
    // Its third part is the edit's note, empty when there is none.
    EXPECT_EQ(c.edit.phoneNote(), (ChatEditNote{"ce-1700000000-a1b2", c.line, std::nullopt}));
  }
  const auto waiting = edit(A::archive, std::nullopt, "the window is open").phoneNote();
  EXPECT_EQ(waiting.why, "the window is open");
}

TEST(ChatEdit, WireFormAndRoundTrip) {
  // Deleting fills the fields that other edits leave empty: the finish time, the backup folder and
  // the transcripts. The title and note stay empty, so newTitle and note must not appear in the
  // bytes.
  ChatEdit done = edit(A::delete_, std::nullopt, std::nullopt);
  done.status = ChatEdit::Status::done;
  done.finishedAt = Date{1700000100};
  done.backupDir = "/home/a/.local/share/nimbrel/deleted-chats/local_1";
  done.transcripts = std::vector<std::string>{"/home/a/.claude/projects/p/s.jsonl"};
  auto bytes = json::encode(done, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      *bytes,
      R"({"action":"delete","backupDir":"\/home\/a\/.local\/share\/nimbrel\/deleted-chats\/local_1",)"
      R"("createdAt":1700000000.25,"finishedAt":1700000100,"folder":"acct\/org",)"
      R"("id":"ce-1700000000-a1b2","profileId":"work","profileName":"Work",)"
      R"("sessionId":"local_1","status":"done","title":"Plan",)"
      R"("transcripts":["\/home\/a\/.claude\/projects\/p\/s.jsonl"]})");
  EXPECT_EQ(json::decode<ChatEdit>(*bytes).valueOr({}), done);

  ChatEdit rename = edit(A::rename, "Roadmap", "waiting for the window");
  // The indented style has to read back to the same edit as the compact one, since layout carries
  // no meaning.
  auto pretty = json::encode(rename, json::Style::enginePretty());
  ASSERT_TRUE(pretty);
  EXPECT_EQ(json::decode<ChatEdit>(*pretty).valueOr({}), rename);
}

TEST(ChatEdit, DecodeRules) {
  // Holds the required fields, two optional ones as null and a key the record doesn't know. Null
  // reads as no value and the unknown key is skipped.
  const std::string minimal =
      R"({"id":"ce-1-0000","sessionId":"local_1","profileId":"work","profileName":"Work",)"
      R"("folder":"a/o","title":"Plan","action":"archive","createdAt":5,"status":"pending",)"
      R"("newTitle":null,"note":null,"other":true})";
  auto decoded = json::decode<ChatEdit>(minimal);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_FALSE(decoded->newTitle || decoded->finishedAt || decoded->note || decoded->backupDir ||
               decoded->transcripts);
  // After encoding again, the nulls and the unknown key are gone and the nine required keys
  // remain.
  EXPECT_EQ(testing::keysOf(*json::encode(*decoded, json::Style::wire())),
            (std::set<std::string>{"action", "createdAt", "folder", "id", "profileId",
                                   "profileName", "sessionId", "status", "title"}));

  // The same nine keys, each first taken out and then set to null; both must fail, so a required
  // field has no default.
  for (const char* key : {"id", "sessionId", "profileId", "profileName", "folder", "title",
                          "action", "createdAt", "status"}) {
    EXPECT_FALSE(json::decode<ChatEdit>(testing::withoutKey(minimal, key))) << key;
    EXPECT_FALSE(json::decode<ChatEdit>(testing::withValue(minimal, key, "null"))) << key;
  }
  // Names are case-sensitive, so "Archive" and "Done" fail like the unknown ones. One number among
  // the transcripts spoils the whole list, and the time must be a number, not text.
  for (auto [key, value] : {std::pair{"action", R"("Archive")"},
                            {"action", R"("pin")"},
                            {"status", R"("queued")"},
                            {"status", R"("Done")"},
                            {"transcripts", R"(["a",1])"},
                            {"createdAt", R"("2024-01-01")"}}) {
    EXPECT_FALSE(json::decode<ChatEdit>(testing::withValue(minimal, key, value)))
        << key << " " << value;
  }
}

TEST(ManageChatBody, DecodeRules) {
  auto rename = json::decode<ManageChatBody>(R"({"requestId":"r1","action":"rename","title":"T"})");
  ASSERT_TRUE(rename);
  EXPECT_EQ(*rename, (ManageChatBody{"r1", A::rename, "T"}));

  // The title may be left out, and it is then left out of the encoded form as well. Decoding
  // doesn't judge whether the action needs one.
  auto archive = json::decode<ManageChatBody>(R"({"requestId":"r2","action":"archive"})");
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, (ManageChatBody{"r2", A::archive, std::nullopt}));
  EXPECT_EQ(*json::encode(*archive, json::Style::wire()),
            R"({"action":"archive","requestId":"r2"})");

  // The request id and the action are both required. In the last text the title has the wrong
  // type, which is an error and not the same as having no title.
  for (const char* text : {R"({"action":"rename","title":"T"})", R"({"requestId":"r1"})",
                           R"({"requestId":"r1","action":"pin"})",
                           R"({"requestId":"r1","action":"rename","title":5})"}) {
    EXPECT_FALSE(json::decode<ManageChatBody>(text)) << text;
  }
}

}  // namespace
}  // namespace nimbrel::chat_manage_test
