#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/ChatManagement/ChatEdits.hpp"
#include "NimbrelCore/Base/RetryError.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"

namespace nimbrel {

// The one entry point for a chat action asked for from the phone. A phone-started command is
// ended or removed; a terminal chat is renamed through its transcript; a desktop chat is changed
// through its open window, in its record when the window is closed, or queued until the window
// closes. Every call ends in one sentence. Keeps no state; the host passes its outside effects
// in as function values.
class ChatManager {
 public:
  using Verify = std::function<bool()>;
  using Window = std::function<RetryResult(ChatAction, const std::optional<std::string>& title,
                                           const SessionInfo&, const Profile&, const Verify&)>;

  struct Outcome {
    bool ok = false;
    std::string message;
    std::optional<ChatEdit> queued;  // the edit that now waits, when one was queued
    bool operator==(const Outcome&) const = default;
  };

  ChatManager(ChatEditStore edits, std::function<std::vector<Profile>()> profiles,
              std::function<bool(const Profile&)> isRunning,
              std::function<std::vector<std::filesystem::path>(const SessionInfo&)> transcripts,
              Window window, std::filesystem::path commandDir, std::function<Date()> now);

  Outcome perform(ChatAction action, const std::string& chatId,
                  const std::optional<SessionInfo>& chat,
                  const std::optional<std::string>& title) const;

  // A desktop chat found on disk by id, with its folder and archived flag; nothing when no
  // profile holds its record.
  std::optional<SessionInfo> archivedChat(const std::string& id) const;

 private:
  Outcome command(ChatAction action, const std::string& id) const;
  Outcome renameTerminal(const SessionInfo& chat, const std::string& title) const;
  Outcome desktop(ChatAction action, const SessionInfo& chat, const std::string& title) const;
  Outcome queue(ChatEdit edit, const std::optional<std::string>& why) const;

  ChatEditStore edits_;
  std::function<std::vector<Profile>()> profiles_;
  std::function<bool(const Profile&)> isRunning_;
  std::function<std::vector<std::filesystem::path>(const SessionInfo&)> transcripts_;
  Window window_;
  std::filesystem::path commandDir_;
  std::function<Date()> now_;
};

}  // namespace nimbrel
