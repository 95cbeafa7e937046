/*
 * Settles one draft per chat between what the phone sends and what is seen in the desktop's
 * message box. Both sides cut the text, compare it with the stored draft and save only on a
 * change. The last seen desktop text is kept apart from the drafts, so that a real edit can be
 * told from old text seen again.
 */
#include "NimbrelBridge/Delivery/DraftBook.hpp"

#include "NimbrelBridge/Delivery/StoreCoding.hpp"
#include "NimbrelProtocol/Api/Drafts.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::bridge {

namespace draft_book_detail {

std::string cutDraftText(std::string_view text) {
  return unicode::prefixCharacters(text, DraftMerge::maxLength);
}

}  // namespace draft_book_detail

using namespace draft_book_detail;

DraftBook::DraftBook(std::optional<std::filesystem::path> file, Date now) : file_(std::move(file)) {
  const auto text = file_.load();
  if (!text) return;
  auto drafts = store_coding::decodeWire<std::map<std::string, ChatDraft>>(*text);
  if (!drafts) {
    file_.markUnreadable();
    return;
  }
  // 1209600 seconds are 14 days. A draft exactly that old is dropped too, and the file keeps it
  // until the next save.
  std::erase_if(*drafts, [&](const auto& item) { return now - item.second.at >= maxAge; });
  drafts_ = std::move(*drafts);
}

std::map<std::string, ChatDraft> DraftBook::all() const {
  std::lock_guard guard(lock_);
  return drafts_;
}

std::optional<ChatDraft> DraftBook::draft(const std::string& chatId) const {
  std::lock_guard guard(lock_);
  const auto found = drafts_.find(chatId);
  if (found == drafts_.end()) return std::nullopt;
  return found->second;
}

bool DraftBook::setPhone(const std::string& chatId, std::string_view text, Date at) {
  std::lock_guard guard(lock_);
  // Cutting comes before comparing, so texts that differ only beyond the maximum length count as
  // equal.
  std::string t = cutDraftText(text);
  const auto found = drafts_.find(chatId);
  if (!DraftMerge::isBlank(t)) {
    if (found != drafts_.end() && found->second.text == t) return false;
    drafts_[chatId] = ChatDraft{std::move(t), ChatDraft::Source::phone, at};
  } else {
    // A blank text from the phone removes only a draft that came from the phone; one from the
    // desktop stays.
    if (found == drafts_.end() || found->second.source != ChatDraft::Source::phone) return false;
    drafts_.erase(found);
  }
  save();
  return true;
}

bool DraftBook::observeDesktop(const std::string& chatId, std::string_view text, Date at) {
  std::lock_guard guard(lock_);
  std::string t = cutDraftText(text);
  std::optional<std::string> previous;
  if (const auto seen = seenDesktop_.find(chatId); seen != seenDesktop_.end()) {
    previous = seen->second;
  }
  // Recorded before the early returns, so that a text which loses to a phone draft still counts as
  // seen and only a later edit can replace that draft.
  seenDesktop_[chatId] = t;
  if (previous == t) return false;
  const auto found = drafts_.find(chatId);
  if (!DraftMerge::isBlank(t)) {
    const bool phoneDraft =
        found != drafts_.end() && found->second.source == ChatDraft::Source::phone;
    // On first sight the desktop text may be older than the phone's draft, so the phone keeps its
    // place. If the box then goes from "a" to "ab", the desktop wins.
    if (!previous && phoneDraft) return false;
    if (found != drafts_.end() && found->second.text == t) return false;
    drafts_[chatId] = ChatDraft{std::move(t), ChatDraft::Source::desktop, at};
  } else {
    if (found == drafts_.end() || found->second.source != ChatDraft::Source::desktop) return false;
    drafts_.erase(found);
  }
  save();
  return true;
}

bool DraftBook::clear(const std::string& chatId) {
  std::lock_guard guard(lock_);
  if (drafts_.erase(chatId) == 0) return false;
  save();
  return true;
}

void DraftBook::forgetDesktop(const std::set<std::string>& except) {
  std::lock_guard guard(lock_);
  // A forgotten chat is at first sight again, where a phone draft wins over the desktop text.
  std::erase_if(seenDesktop_, [&](const auto& item) { return !except.contains(item.first); });
}

void DraftBook::save() {
  if (!file_.file()) return;
  if (const auto bytes = store_coding::encodeWire(drafts_)) file_.save(*bytes);
}

}  // namespace nimbrel::bridge
