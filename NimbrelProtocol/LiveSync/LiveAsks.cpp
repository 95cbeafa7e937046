// Asks built from waiting prompts, and the one-line clip of their texts.
#include <algorithm>

#include "NimbrelProtocol/LiveSync/LiveAsk.hpp"
#include "NimbrelProtocol/LiveSync/LiveLimits.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace live_asks_detail {

// The line breaks that split a text into pieces: LF, VT, FF, CR, NEL, LS and PS.
size_t lineBreakLength(std::string_view text, size_t at) {
  // Gives the byte length of the break starting at `at`, or 0. The unsigned cast matters where
  // char is signed: a byte such as 0xC2 would compare as negative.
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x0A && c <= 0x0D) return 1;
  if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
    return 2;
  }
  if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (third == 0xA8 || third == 0xA9) return 3;
  }
  return 0;
}

// Empty pieces add nothing, so a run of breaks becomes one space: "a\r\n\nb" gives "a b", and
// leading breaks leave no space.
std::string oneLine(std::string_view text) {
  std::string joined;
  size_t pieceStart = 0;
  auto addPiece = [&](size_t end) {
    if (end > pieceStart) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(pieceStart, end - pieceStart));
    }
  };
  for (size_t i = 0; i < text.size();) {
    if (const size_t length = lineBreakLength(text, i)) {
      addPiece(i);
      i += length;
      pieceStart = i;
    } else {
      // Stepping by single bytes is enough, since in valid UTF-8 no continuation byte equals a
      // byte that starts a break.
      ++i;
    }
  }
  addPiece(text.size());
  return joined;
}

}  // namespace live_asks_detail

std::string LiveAsk::clip(std::string_view text, size_t n) {
  // Sanitizing comes first so that the later steps see valid UTF-8, and trimming last so that
  // spaces left around the breaks at either end go too.
  const std::string line = unicode::trimmed(live_asks_detail::oneLine(unicode::sanitizeUtf8(text)));
  if (n == 0) n = 1;
  if (unicode::characterCount(line) <= n) return line;
  // The ellipsis counts towards n: "abcdefg" with n = 5 gives "abcd…". Raising n to 1 above keeps
  // n - 1 from wrapping around.
  return unicode::prefixCharacters(line, n - 1) + "\u2026";
}

LiveAsk LiveAsk::from(const PendingPrompt& prompt, std::string_view account) {
  const bool isPermission = prompt.kind == PendingPrompt::Kind::permission;
  const auto choice = prompt.singleChoice();
  Kind kind = Kind::open;
  // A prompt that cannot be answered stays open whatever its type, though its summary below still
  // follows the type.
  if (prompt.isAnswerable()) {
    if (isPermission) {
      kind = Kind::permission;
    } else if (prompt.isPlan()) {
      kind = Kind::plan;
    } else if (choice) {
      kind = Kind::choice;
    }
  }
  std::string summary = isPermission      ? prompt.toolName + ": " + prompt.summary
                        : prompt.isPlan() ? std::string("Plan ready")
                                          : prompt.summary;
  LiveAsk ask{prompt.id,         prompt.chatId,     clip(prompt.chatTitle, 40),
              clip(account, 24), clip(summary, 80), kind,
              std::nullopt,      std::nullopt};
  if (kind == Kind::choice) {
    std::vector<std::string> labels;
    // `choice` holds a value here, because the kind becomes choice only when it does.
    for (const auto& option : choice->options) labels.push_back(clip(option, 24));
    ask.options = std::move(labels);
    ask.question = choice->question;
  }
  return ask;
}

std::vector<LiveAsk> LiveAsk::list(const Snapshot& snapshot, size_t max) {
  std::vector<const PendingPrompt*> order;
  for (const auto& prompt : snapshot.prompts) order.push_back(&prompt);
  // Being answerable outranks age, and the stable sort keeps the snapshot's order for prompts of
  // equal rank and time.
  std::stable_sort(order.begin(), order.end(), [](const PendingPrompt* a, const PendingPrompt* b) {
    const bool answerableA = a->isAnswerable();
    const bool answerableB = b->isAnswerable();
    if (answerableA != answerableB) return answerableA;
    return a->at < b->at;
  });
  std::vector<LiveAsk> asks;
  std::vector<std::string_view> chats;
  for (const PendingPrompt* prompt : order) {
    if (asks.size() >= max) break;
    // The first prompt met for a chat is its best one: with an unanswerable prompt at 10 and an
    // answerable one at 20, the one at 20 stays.
    if (std::find(chats.begin(), chats.end(), prompt->chatId) != chats.end()) continue;
    chats.push_back(prompt->chatId);
    const auto account = snapshot.account(prompt->profileId);
    asks.push_back(from(*prompt, account ? LiveLimits::split(account->profile.name).title : ""));
  }
  return asks;
}

}  // namespace nimbrel
