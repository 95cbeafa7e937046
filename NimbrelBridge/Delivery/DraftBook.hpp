#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "NimbrelBridge/Delivery/StoreFile.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/Drafts.hpp"

namespace nimbrel::bridge {

// One unsent draft per chat, from the phone's composer or the desktop app's message box, with
// the rules that settle which side wins. Kept in a file (drafts.json) when one is given; the
// desktop texts last seen are remembered only while the book lives.
class DraftBook {
 public:
  // Drafts dated `maxAge` seconds or more before `now` are dropped at load.
  static constexpr double maxAge = 1209600;

  DraftBook(std::optional<std::filesystem::path> file, Date now);

  std::map<std::string, ChatDraft> all() const;
  std::optional<ChatDraft> draft(const std::string& chatId) const;

  // Each returns whether the drafts changed.
  bool setPhone(const std::string& chatId, std::string_view text, Date at);
  bool observeDesktop(const std::string& chatId, std::string_view text, Date at);
  bool clear(const std::string& chatId);
  // Every chat not named counts as not yet seen on the desktop.
  void forgetDesktop(const std::set<std::string>& except);

 private:
  void save();

  mutable std::mutex lock_;
  StoreFile file_;
  std::map<std::string, ChatDraft> drafts_;
  std::map<std::string, std::string> seenDesktop_;
};

}  // namespace nimbrel::bridge
