/*
 * Pins the wording and wire form of delivery issues, and of the fallbacks offered for them,
 * against tables of literals. The first table drives one loop that takes an issue through its raw
 * string, reason, advice and fallbacks, then turns the reason text back into the issue. Since
 * issueFromReason has only the sentence to go on, the wording is part of the contract, and a
 * changed sentence must be changed here too. Smaller tests cover unrecognised text, chats outside
 * a terminal and the fallback labels. Holder carries both enums through JSON to show that an
 * unknown string fails the whole decode.
 */
#include "NimbrelProtocol/Models/DeliveryIssue.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::delivery_issue_test {
namespace {

using F = DeliveryFallback;
using I = DeliveryIssue;

// Puts the enums inside an object, one under a required key and one under an optional key, so they
// are decoded the way a message field would be.
struct Holder {
  DeliveryIssue issue = DeliveryIssue::macLocked;
  std::optional<DeliveryFallback> fallback;
  // One list of keys serves both directions: the tests decode and encode Holder with no other
  // mapping. A key renamed here changes the JSON literals the last test expects.
  template <class V>
  void fields(V& v) {
    v("issue", issue);
    v("fallback", fallback);
  }
  // EXPECT_EQ on whole Holders needs this; it compares both members, so an absent fallback differs
  // from a present one.
  bool operator==(const Holder&) const = default;
};
NIMBREL_JSON(Holder)
NIMBREL_JSON_DEFINE(Holder)

TEST(DeliveryIssue, TableOfSentencesAndFallbacks) {
  // One issue with the texts expected for it. The terminal list holds the fallbacks for a chat in
  // a terminal, in the order they are offered.
  struct Row {
    I issue;
    std::string_view raw, reason, advice;
    std::vector<F> terminal;
  };
  // Rows must stand in the order of allDeliveryIssues, because the loop below pairs the two by
  // index.
  const Row rows[] = {
      {I::macLocked,
       "macLocked",
       "The Mac's screen is locked or asleep, so Nimbrel couldn't press the key in Terminal. "
       "Nothing was typed.",
       "Continue in background to carry on from here now. Next time: keep the prompt hook on "
       "(\"answerTerminalPrompts\": true in Nimbrel's config.json) so answers skip the "
       "keyboard, or run claude in tmux, which takes keys while the Mac is locked.",
       {F::takeOver, F::retry}},
      {I::terminalNotFront,
       "terminalNotFront",
       "Terminal didn't come to the front with this chat's tab, so no key was pressed (nothing "
       "was typed anywhere else).",
       "Try again. If it keeps happening (another full-screen app or Space in the way), "
       "continue in background.",
       {F::retry, F::takeOver}},
      {I::noAccessibility,
       "noAccessibility",
       "Nimbrel has no Accessibility permission on the Mac, so it can't press keys in Terminal.",
       "Keys go only into tmux on this system: run claude in tmux for chats you answer from "
       "the phone. Until then, continue in background.",
       {F::takeOver, F::retry}},
      {I::keyIgnored,
       "keyIgnored",
       "The key was pressed in the terminal, but the prompt is still on its screen.",
       "The Mac may have been asleep or busy. Try again, or continue in background.",
       {F::retry, F::takeOver}},
      {I::promptNotOnScreen,
       "promptNotOnScreen",
       "The prompt isn't showing in the terminal any more.",
       "It was likely answered already, or another prompt is in front of it. Check the chat; if "
       "it still waits, continue in background.",
       {F::takeOver}},
      {I::terminalClosed,
       "terminalClosed",
       "This chat's claude isn't running in a terminal any more.",
       "Continue in background to pick the chat up from here.",
       {F::takeOver, F::retry}},
      {I::desktopStillOpen,
       "desktopStillOpen",
       "The button was pressed in the Claude window, but the prompt is still showing on the Mac.",
       "It may still close: watch the chat. If not, try again; a locked or sleeping Mac can't be "
       "clicked, so open it on the Mac when you can.",
       {F::retry, F::openOnMac}},
      {I::desktopUnreachable,
       "desktopUnreachable",
       "Nimbrel couldn't reach the prompt in the Claude window.",
       "A locked or sleeping Mac can't be clicked. Try again in a moment, or open the chat on "
       "the Mac when you can.",
       {F::retry, F::openOnMac}},
      {I::newChatNoMessageBox,
       "newChatNoMessageBox",
       "Opened a new chat but couldn't find its message box",
       "The Claude window may be locked or still loading. Start it in background instead: no "
       "window needed.",
       {F::startInBackground, F::retry}},
      {I::alreadyAnswered,
       "alreadyAnswered",
       "Already answered: on the Mac, in the terminal or by an earlier tap.",
       "Nothing to do.",
       {}},
      {I::notConfirmed,
       "notConfirmed",
       "The Mac took the answer but hasn't confirmed the question closed.",
       "It may still go through: watch the chat. If the question stays, try again or continue "
       "in background.",
       {F::retry, F::takeOver}},
      {I::stopFailed,
       "stopFailed",
       "Couldn't press Esc in this chat's terminal.",
       "Try again, or end claude in the terminal (a hard stop; the chat stays and can be "
       "continued).",
       {F::retry, F::endInTerminal}},
      {I::promptChanged,
       "promptChanged",
       "That prompt is gone, and the chat is waiting on a different one now. This answer wasn't "
       "used.",
       "Answer the prompt that is showing now.",
       {}},
      {I::alwaysNeedsHook,
       "alwaysNeedsHook",
       "\u201CAlways\u201D can't be given to this terminal prompt: the prompt hook isn't holding "
       "it.",
       "Allow once instead. For \u201Calways\u201D from the phone, keep the prompt hook on "
       "(\"answerTerminalPrompts\": true in Nimbrel's config.json on the Mac).",
       {F::takeOver}},
  };
  // Fatal on purpose: the loop indexes allDeliveryIssues by row number, so a shorter list would be
  // read past its end. An issue added to that list without a row here also stops at this point.
  ASSERT_EQ(std::size(rows), allDeliveryIssues.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    // Names the row in any failure below, since the checks themselves don't say which issue they
    // were on.
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(allDeliveryIssues[i], row.issue);
    EXPECT_EQ(json::rawValue(row.issue), row.raw);
    EXPECT_EQ(json::fromRaw<I>(row.raw), row.issue);
    EXPECT_EQ(reason(row.issue), row.reason);
    EXPECT_EQ(advice(row.issue), row.advice);
    // No advice sends the person to a settings pane or a terminal app this system lacks.
    for (const std::string_view absent : {"System Settings", "Nimbrel \u2192", "iTerm2"}) {
      // Searching fullText covers the reason as well as whatever advice is joined to it.
      EXPECT_EQ(fullText(row.issue).find(absent), std::string::npos) << absent;
    }
    // Vector equality makes the order count: macLocked must offer takeOver before retry, while
    // keyIgnored must offer them the other way round.
    EXPECT_EQ(fallbacks(row.issue, true), row.terminal);
    // An empty fallback list doesn't make an issue benign: promptChanged has none either, yet
    // isBenign must be false for it.
    EXPECT_EQ(isBenign(row.issue), row.issue == I::alreadyAnswered);
    // An empty or absent detail must give the bare sentence, with no separator left hanging at its
    // end.
    EXPECT_EQ(reason(row.issue, std::string()), row.reason);
    EXPECT_EQ(reason(row.issue, std::nullopt), row.reason);
    // The single space shows that detail is neither trimmed nor taken for empty: it is still
    // appended after the separator.
    for (const std::string detail : {"x", "tmux said no", " "}) {
      const std::string text = reason(row.issue, detail);
      EXPECT_EQ(text, std::string(row.reason) + " \u00B7 " + detail);
      EXPECT_EQ(issueFromReason(text), row.issue);
    }
    EXPECT_EQ(issueFromReason(std::string(row.reason)), row.issue);
    EXPECT_EQ(issueFromReason(fullText(row.issue)), row.issue);
  }
}

// Shows how fullText joins its parts and where recognition stops.
TEST(DeliveryIssue, FullTextAndRecognition) {
  // The advice for this issue, "Nothing to do.", is left out of the full text, so only the reason
  // remains. It is the exception to the joining checked next.
  EXPECT_EQ(fullText(I::alreadyAnswered), reason(I::alreadyAnswered));
  EXPECT_EQ(fullText(I::macLocked),
            std::string(reason(I::macLocked)) + " " + std::string(advice(I::macLocked)));
  EXPECT_EQ(issueFromReason(std::nullopt), std::nullopt);
  EXPECT_EQ(issueFromReason(std::string()), std::nullopt);
  EXPECT_EQ(issueFromReason(std::string("Something else went wrong.")), std::nullopt);
  // These words begin the promptNotOnScreen reason but break off before "in the terminal any
  // more." A partial sentence must not be recognised.
  EXPECT_EQ(issueFromReason(std::string("The prompt isn't showing")), std::nullopt);
}

// With false as second argument, the choices that act on a terminal drop out: macLocked goes from
// takeOver and retry to retry alone, and stopFailed loses endInTerminal. Starting in background
// doesn't depend on a terminal, so newChatNoMessageBox keeps its list.
TEST(DeliveryIssue, FallbacksOutsideATerminal) {
  EXPECT_EQ(fallbacks(I::macLocked, false), std::vector<F>{F::retry});
  EXPECT_EQ(fallbacks(I::stopFailed, false), std::vector<F>{F::retry});
  EXPECT_EQ(fallbacks(I::newChatNoMessageBox, false),
            (std::vector<F>{F::startInBackground, F::retry}));
  // The first two offer only takeOver in a terminal, so nothing is left without one; the other two
  // have no fallbacks in either case.
  for (I issue : {I::promptNotOnScreen, I::alwaysNeedsHook, I::alreadyAnswered, I::promptChanged}) {
    EXPECT_TRUE(fallbacks(issue, false).empty()) << json::rawValue(issue);
  }
  EXPECT_TRUE(fallbacks(I::promptChanged, true).empty());
}

TEST(DeliveryFallback, LabelsExplanationsAndWireStrings) {
  struct Row {
    F fallback;
    std::string_view raw, label;
    // Compared in full with explanation(), not just as a beginning, so the whole text has to be
    // here.
    std::string_view explanationStart;
  };
  const Row rows[] = {
      {F::retry, "retry", "try again",
       "Sends the same answer again. The Mac does it at most once."},
      {F::takeOver, "takeOver", "continue in background",
       "Ends the claude running in the Mac's terminal (the window stays open, at its shell) and "
       "continues this chat as a background run you drive from the phone. Its next prompts come "
       "here and need no keys or windows, also with the Mac locked. Resume it in a terminal "
       "later with claude --resume."},
      {F::startInBackground, "startInBackground", "start in background",
       "Starts the chat as a background run on the Mac. No Claude window is needed."},
      {F::openOnMac, "openOnMac", "open on mac",
       "Opens the chat on the Mac's screen, for when someone is at the Mac."},
      {F::endInTerminal, "endInTerminal", "end claude in the terminal",
       "Ends the claude running in the Mac's terminal: whatever it was doing stops. Nothing is "
       "lost; continue the chat later from the phone (it runs in the background) or with claude "
       "--resume."},
  };
  // Guards the indexing below, and catches a fallback added to the list without a row.
  ASSERT_EQ(std::size(rows), allDeliveryFallbacks.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(allDeliveryFallbacks[i], rows[i].fallback);
    EXPECT_EQ(json::rawValue(rows[i].fallback), rows[i].raw);
    EXPECT_EQ(label(rows[i].fallback), rows[i].label);
    EXPECT_EQ(explanation(rows[i].fallback), rows[i].explanationStart);
  }
}

TEST(DeliveryIssue, UnknownWireStringsFailToDecode) {
  // If decoding failed, valueOr would supply a default Holder with macLocked and no fallback. That
  // differs from the expected value, so the failure would still show.
  EXPECT_EQ(json::decode<Holder>(R"({"issue":"keyIgnored","fallback":"openOnMac"})").valueOr({}),
            (Holder{I::keyIgnored, F::openOnMac}));
  // Keys come out in alphabetical order, fallback before issue, although fields lists issue first.
  EXPECT_EQ(*json::encode(Holder{I::stopFailed, F::endInTerminal}, json::Style::wire()),
            R"({"fallback":"endInTerminal","issue":"stopFailed"})");
  EXPECT_FALSE(json::decode<Holder>(R"({"issue":"somethingNew"})"));
  // Being optional lets the key be absent, but a value that is present must be known: "later"
  // fails the decode instead of turning into no fallback. The next case differs from a valid one
  // only in its capital letter.
  EXPECT_FALSE(json::decode<Holder>(R"({"issue":"keyIgnored","fallback":"later"})"));
  EXPECT_FALSE(json::decode<Holder>(R"({"issue":"keyIgnored","fallback":"Retry"})"));
}

}  // namespace
}  // namespace nimbrel::delivery_issue_test
