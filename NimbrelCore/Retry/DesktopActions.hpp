#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Base/RetryError.hpp"
#include "NimbrelProtocol/Api/ChatBodies.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/PromptQuestion.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "Platform/Accessibility.hpp"

// Actions in the desktop app's window on behalf of requests from elsewhere: answering a
// permission prompt or a question, stopping a chat, starting a new chat, and renaming,
// archiving, unarchiving or deleting a chat from the sidebar. Every action holds the UI lock
// while it drives the window and blocks its caller for seconds.
namespace nimbrel::DesktopActions {

// What the actions touch, passed in so tests can script the window tree, time and the app.
struct Environment {
  std::shared_ptr<Accessibility> accessibility;
  std::function<std::optional<std::int32_t>(const Profile&, double timeout)> ensureRunning;
  std::function<bool(const std::string& sessionId, std::int32_t pid)> openSession;
  std::function<bool(const std::string& url, std::int32_t pid)> sendGetURL;
  std::function<bool()> screenLocked;
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
  // For a new chat: whether a path exists, Claude Code's folder trust, the profile's chats.
  std::function<bool(const std::string& path)> exists;
  std::function<bool(const std::string& folder)> isTrusted;
  std::function<std::vector<SessionInfo>(const Profile&)> sessions;
};

Environment systemEnvironment();

// The sentence every action gives where the window cannot be driven.
inline constexpr std::string_view unavailableMessage =
    "Typing into the Claude desktop app isn't available on this system.";
inline constexpr std::string_view untrustedMessage =
    "Claude Code doesn't trust this folder on the Mac yet.";

inline constexpr int escapeKey = 53;
inline constexpr int returnKey = 36;
inline constexpr int selectAllKey = 0;

// One titled button of a window; `y` is the top of the element on screen (0 when unreadable).
struct Button {
  AXElementRef el;
  std::string title;
  double y = 0;
};

// Prompt answers, questions and stop.
RetryResult answer(PromptDecision decision, const SessionInfo& session, const Profile& profile,
                   bool dryRun, const Environment& environment = systemEnvironment());
RetryResult answerQuestions(const std::map<std::string, std::string>& answers,
                            const std::vector<PromptQuestion>& questions,
                            const SessionInfo& session, const Profile& profile,
                            const Environment& environment = systemEnvironment());
RetryResult stop(const SessionInfo& session, const Profile& profile,
                 const Environment& environment = systemEnvironment());

// A short reason why window actions cannot run now, or nothing.
std::optional<std::string> uiBlocker(const Environment& environment = systemEnvironment());

// Opens the chat in the profile's instance, hands its window to `body` and gives the keyboard
// back to the application that had it.
using ChatBody = std::function<RetryResult(std::int32_t pid, const AXElementRef& window)>;
RetryResult withChat(const SessionInfo& session, const Profile& profile, const ChatBody& body,
                     const Environment& environment);

std::vector<Button> buttons(const AXElementRef& root);
std::optional<std::size_t> matchButton(const std::vector<Button>& buttons, PromptDecision decision);
// The option labels to press, in order; empty when the answers cannot all be picked.
std::vector<std::string> questionPicks(const std::map<std::string, std::string>& answers,
                                       const std::vector<PromptQuestion>& questions);
std::vector<std::string> texts(const AXElementRef& root);
bool isTextField(const AXElementRef& element);
// Types UTF-8 text into the process as the UI retry path types a message.
void typeText(const std::string& text, std::int32_t pid, const Environment& environment);
// Key down and key up.
void postKeyPress(Accessibility& accessibility, std::int32_t pid, int keyCode);
// Brings `previous` back to the front unless it is the instance or this program.
void giveBackFront(Accessibility& accessibility, const std::optional<RunningApp>& previous,
                   std::int32_t pid);

// New chat.
RetryResult newChat(const Profile& profile, const std::string& cwd, const std::string& prompt,
                    bool allowTrust, const Environment& environment = systemEnvironment());
std::string newChatURL(const std::string& cwd, const std::string& prompt);
std::string linkFolder(const std::string& path);
struct TrustPrompt {
  Button button;
  std::vector<std::string> texts;
};
std::optional<TrustPrompt> trustPrompt(const AXElementRef& application);
bool promptNames(const std::string& folder, const std::vector<std::string>& texts);
bool startsLike(const std::optional<std::string>& value, const std::string& prompt);

// Chat actions in the window's sidebar.
RetryResult manageInWindow(ChatAction action, const std::optional<std::string>& title,
                           const SessionInfo& session, const Profile& profile,
                           const std::function<bool()>& verify,
                           const Environment& environment = systemEnvironment());
std::vector<AXElementRef> sidebarRows(const AXElementRef& window, const std::string& title);
std::vector<std::string> ownTexts(const AXElementRef& element, int depth = 0);
bool rowMatches(const std::vector<std::string>& texts, const std::string& title);
std::vector<Button> menuItems(const AXElementRef& root);
bool menuItemMatches(const Button& item, const std::string& word);
std::vector<Button> moreButtons(const AXElementRef& element);

}  // namespace nimbrel::DesktopActions
