#include "NimbrelBridge/Delivery/PushNote.hpp"

#include "NimbrelProtocol/Api/Notify.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::bridge {
namespace push_note_detail {

std::string firstCharacters(std::string_view text, size_t n) {
  return unicode::prefixCharacters(unicode::sanitizeUtf8(text), n);
}

std::string bodyOf(const PendingPrompt& p) {
  std::string body;
  if (p.kind == PendingPrompt::Kind::permission) {
    body = p.toolName + ": " + p.summary;
    if (p.viewOnly.value_or(false)) body += " \u00b7 answer in the terminal";
  } else if (p.isPlan()) {
    body = p.isAnswerable() ? "Plan ready. Approve it or keep planning."
                            : "Plan ready. Review it on the Mac.";
  } else {
    body = p.summary;
  }
  if (p.agent) body = *p.agent + " asks \u00b7 " + body;
  return body;
}

// The payload's size with this prompt text as "livePrompt"; the text when it is within the
// limit.
std::optional<std::string> fits(const PushNote& note, const PendingPrompt& prompt) {
  auto text = json::encode(prompt, json::Style::wire());
  if (!text) return std::nullopt;
  PushNote copy = note;
  copy.userInfo[PushLiveKey::prompt] = *text;
  if (copy.payload().size() > PushNote::maxPromptPayloadBytes) return std::nullopt;
  return std::move(text).value();
}

}  // namespace push_note_detail

using namespace push_note_detail;

PushNote PushNote::make(std::string category, std::string_view title, std::string_view body,
                        std::optional<std::string> threadId, std::optional<std::string> collapseId,
                        std::map<std::string, std::string> userInfo, bool mutableContent) {
  PushNote note;
  note.category = std::move(category);
  note.title = firstCharacters(title, maxTitle);
  note.body = firstCharacters(body, maxBody);
  note.threadId = std::move(threadId);
  if (collapseId) note.collapseId = firstCharacters(*collapseId, maxCollapseId);
  note.userInfo = std::move(userInfo);
  note.mutableContent = mutableContent;
  return note;
}

std::string PushNote::promptCollapseId(std::string_view chat) {
  return "prompt-" + std::string(chat);
}

PushNote PushNote::prompt(const PendingPrompt& p, std::string_view account,
                          const std::optional<Live>& live) {
  const std::string category(PushCategory::of(p));
  const bool choice = category == PushCategory::choice;
  std::map<std::string, std::string> userInfo{
      {"chatId", p.chatId}, {"promptId", p.id}, {"profileId", p.profileId}};
  if (choice) {
    if (auto single = p.singleChoice()) {
      userInfo["question"] = single->question;
      for (size_t i = 0; i < single->options.size(); ++i) {
        userInfo["option" + std::to_string(i)] = single->options[i];
      }
    }
  }
  PushNote note = make(category, std::string(account) + " \u00b7 " + p.chatTitle, bodyOf(p),
                       p.chatId, promptCollapseId(p.chatId), std::move(userInfo), choice);
  if (live) {
    note.userInfo[PushLiveKey::epoch] = live->epoch;
    note.userInfo[PushLiveKey::seq] = std::to_string(live->seq);
    if (auto text = note.fittingPromptJSON(p)) note.userInfo[PushLiveKey::prompt] = *text;
  }
  return note;
}

std::string PushNote::payload(const std::map<std::string, std::string>& extra) const {
  json::Node aps = {
      {"alert", {{"title", title}, {"body", body}}}, {"sound", "default"}, {"category", category}};
  if (threadId) aps["thread-id"] = *threadId;
  if (mutableContent) aps["mutable-content"] = 1;
  json::Node root = json::Node::object();
  root["aps"] = std::move(aps);
  for (const auto& [key, value] : extra) root[key] = value;
  for (const auto& [key, value] : userInfo) root[key] = value;
  auto bytes = json::write(root, json::Style::wire());
  return bytes ? std::move(bytes).value() : std::string();
}

std::optional<std::string> PushNote::fittingPromptJSON(const PendingPrompt& p) const {
  // The payload holds the prompt's detail at least once, and a character at least one byte of
  // it, so a detail (or a cut) longer than the limit can never fit and is not encoded.
  const std::string& raw = p.detail ? *p.detail : std::string();
  std::string cleaned;
  if (!unicode::isValidUtf8(raw)) cleaned = unicode::sanitizeUtf8(raw);
  const std::string_view detail = cleaned.empty() ? std::string_view(raw) : cleaned;
  if (detail.size() <= maxPromptPayloadBytes) {
    if (auto text = fits(*this, p)) return text;
  }
  const unicode::CharacterEnds characters = unicode::characterEnds(detail, maxPromptPayloadBytes);
  size_t n = characters.count;
  if (n == 0) return std::nullopt;
  std::optional<PendingPrompt> copy;
  while (true) {
    const size_t k = 2 * n / 3;
    if (k <= characters.ends.size()) {
      const size_t keptBytes = k == 0 ? 0 : characters.ends[k - 1];
      if (keptBytes <= maxPromptPayloadBytes) {
        if (!copy) copy = p;
        if (n >= 2) {
          copy->detail = std::string(detail.substr(0, keptBytes)) + "\u2026";
        } else {
          copy->detail.reset();
        }
        if (auto text = fits(*this, *copy)) return text;
      }
    }
    if (n < 2) return std::nullopt;
    n = k;
  }
}

}  // namespace nimbrel::bridge
