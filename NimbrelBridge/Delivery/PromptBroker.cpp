#include "NimbrelBridge/Delivery/PromptBroker.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Unicode.hpp"
#include "Platform/Uuid.hpp"

namespace nimbrel::bridge {

namespace prompt_broker_detail {

json::Value decisionOnly(std::string_view decision) {
  json::Node node = json::Node::object();
  node["decision"] = std::string(decision);
  return json::Value(std::move(node));
}

json::Value denial(std::string_view message) {
  json::Node node = json::Node::object();
  node["decision"] = "deny";
  node["message"] = std::string(message);
  return json::Value(std::move(node));
}

constexpr std::string_view noAnswerInTime = "No answer from the phone within 10 minutes";
constexpr std::string_view brokerQuit = "Nimbrel quit";

// The last component of a folder path, as a title: none for an empty path or the root.
std::optional<std::string> lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  if (path.empty() || path == "/") return std::nullopt;
  return std::string(path);
}

std::optional<std::string> nonEmptyString(const json::Node& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  std::string text = found->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Out of descriptors or buffers for now: some come free again.
bool isTransientAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool isOwnPeer(int fd, uid_t allowed) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == allowed;
}

}  // namespace prompt_broker_detail

using namespace prompt_broker_detail;

// What a request line carries, with the defaults of missing or mistyped keys.
struct PromptBroker::Request {
  std::string sessionId;
  bool hook = false;
  std::optional<std::string> toolUseId;
  std::optional<std::string> detail;
  std::string toolName = "tool";
  std::optional<json::Value> input;
  std::optional<json::Value> suggestions;
  std::optional<std::string> folderTitle;
  std::string summary = "Run a tool";
  std::optional<std::string> agent;
  double wait = hookMaxWait;

  static std::optional<Request> parse(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    json::Node& node = *parsed;
    const auto session = node.find("sessionId");
    if (session == node.end() || !session->is_string()) return std::nullopt;
    Request request;
    request.sessionId = session->get<std::string>();
    if (const auto hook = node.find("hook"); hook != node.end() && hook->is_boolean()) {
      request.hook = hook->get<bool>();
    }
    request.toolUseId = nonEmptyString(node, "toolUseId");
    request.detail = nonEmptyString(node, "detail");
    if (const auto tool = node.find("toolName"); tool != node.end() && tool->is_string()) {
      request.toolName = tool->get<std::string>();
    }
    if (const auto input = node.find("input"); input != node.end() && input->is_object()) {
      request.input = json::Value(std::move(*input));
    }
    if (const auto found = node.find("suggestions");
        found != node.end() && found->is_array() && !found->empty()) {
      request.suggestions = json::Value(std::move(*found));
    }
    if (const auto cwd = node.find("cwd"); cwd != node.end() && cwd->is_string()) {
      request.folderTitle = lastComponent(cwd->get<std::string>());
    }
    if (const auto summary = node.find("summary"); summary != node.end() && summary->is_string()) {
      request.summary = summary->get<std::string>();
    }
    request.agent = nonEmptyString(node, "agent");
    if (const auto wait = node.find("wait"); wait != node.end() && wait->is_number()) {
      request.wait = wait->get<double>();
    }
    request.wait = request.hook ? std::clamp(request.wait, 1.0, hookMaxWait) : timeout;
    return request;
  }
};

std::shared_ptr<PromptBroker> PromptBroker::create(std::string path,
                                                   std::shared_ptr<const Clock> clock) {
  return std::shared_ptr<PromptBroker>(new PromptBroker(std::move(path), std::move(clock)));
}

PromptBroker::PromptBroker(std::string path, std::shared_ptr<const Clock> clock)
    : allowedUid(::geteuid()), path_(std::move(path)), clock_(std::move(clock)) {}

bool PromptBroker::isHook(std::string_view id) {
  return id.starts_with(hookPrefix);
}

bool PromptBroker::isQuestion(std::string_view toolName) {
  return toolName == "AskUserQuestion" || toolName == "ExitPlanMode";
}

std::error_code PromptBroker::start() {
  ::unlink(path_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::make_error_code(std::errc::io_error);
  if (path_.size() > maxPathBytes) {
    ::close(fd);
    return std::make_error_code(std::errc::filename_too_long);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return std::make_error_code(std::errc::address_in_use);
  }
  ::chmod(path_.c_str(), 0600);
  {
    std::lock_guard guard(lock_);
    listenFd_ = fd;
  }
  ++running_;
  try {
    std::thread([self = shared_from_this(), fd] {
      self->acceptLoop(fd);
      --self->running_;
    }).detach();
  } catch (const std::system_error&) {
    --running_;
    std::lock_guard guard(lock_);
    listenFd_ = -1;
    ::close(fd);
    return std::make_error_code(std::errc::io_error);
  }
  return {};
}

void PromptBroker::acceptLoop(int listenFd) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (isTransientAcceptError(errno)) {
        std::this_thread::sleep_for(acceptPause);
        continue;
      }
      break;  // the listener was shut down by stop(), or is broken
    }
    // Only the accept thread adds connections, so the bound holds without a lock.
    if (connections_.load() >= maxConnections) {
      ::close(fd);
      continue;
    }
    ++connections_;
    ++running_;
    try {
      std::thread([weak = weak_from_this(), fd] {
        if (auto self = weak.lock()) {
          self->serve(fd);
          --self->connections_;
          --self->running_;
        } else {
          ::close(fd);
        }
      }).detach();
    } catch (const std::system_error&) {
      --connections_;
      --running_;
      ::close(fd);
    }
  }
  // Closed here, under the lock, so that stop() never shuts down a number reused meanwhile.
  std::lock_guard guard(lock_);
  if (listenFd_ == listenFd) listenFd_ = -1;
  ::close(listenFd);
}

void PromptBroker::stop() {
  {
    // On Linux closing alone does not wake a thread blocked in accept; shutting it down does,
    // and the accept thread closes it on its way out.
    std::lock_guard guard(lock_);
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    listenFd_ = -1;
  }
  std::vector<std::string> ids;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, entry] : pending_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    if (isHook(id)) {
      finish(id, Finish{decisionOnly("defer"), HookOutcome::handedBack, false});
    } else {
      finish(id, Finish{denial(brokerQuit), std::nullopt, false});
    }
  }
  ::unlink(path_.c_str());
}

void PromptBroker::serve(int fd) {
  if (isOwnPeer(fd, allowedUid)) {
    if (const auto text = readLine(fd)) {
      if (const auto request = Request::parse(*text)) serveRequest(fd, *request);
    }
  }
  ::close(fd);
}

std::string PromptBroker::newId(bool hook) const {
  return std::string(hook ? hookPrefix : "p-") +
         unicode::lowercased(randomUuidOrAbort().substr(0, 8));
}

void PromptBroker::serveRequest(int fd, const Request& request) {
  HookHold hold = HookHold::hold;
  if (request.hook) {
    hold = holdHook ? holdHook(request.sessionId) : HookHold::release;
    if (hold == HookHold::release) {
      {
        std::lock_guard guard(lock_);
        log(request.sessionId, request.toolUseId, HookOutcome::noPhone, Date{clock_->now()});
      }
      if (const auto reply = line(decisionOnly("defer"))) writeLine(fd, *reply);
      return;
    }
  }
  const std::optional<ChatLabel> label = describe ? describe(request.sessionId) : std::nullopt;

  PendingPrompt prompt;
  const bool question = isQuestion(request.toolName);
  bool readable = true;
  if (request.toolName == "AskUserQuestion") {
    if (request.input) prompt.questions = PromptQuestion::parse(request.input->node());
    readable = prompt.questions.has_value();
  } else if (request.toolName == "ExitPlanMode") {
    readable = request.input.has_value();
  }
  prompt.id = newId(request.hook);
  prompt.chatId = request.sessionId;
  prompt.profileId = label ? label->profileId : std::string();
  prompt.chatTitle = label ? label->title : request.folderTitle.value_or("Chat");
  prompt.toolName = request.toolName;
  prompt.summary = request.summary;
  prompt.detail = request.detail;
  prompt.source = PendingPrompt::Source::headless;
  prompt.kind = question ? PendingPrompt::Kind::question : PendingPrompt::Kind::permission;
  prompt.at = Date{clock_->now()};
  prompt.canAllowAlways = request.hook && !question && request.suggestions.has_value();
  if (question) prompt.viewOnly = !readable;
  if (!readable) prompt.viewOnlyReason = std::string(ViewOnlyReason::unreadQuestion);
  prompt.agent = request.agent;

  const std::string id = prompt.id;
  const double started = clock_->monotonic();
  {
    std::lock_guard guard(lock_);
    pending_[id] =
        Entry{std::move(prompt), fd, request.input, request.suggestions, request.toolUseId};
    if (request.toolUseId) {
      if (heldToolUse_.size() > maxHeldToolUses) heldToolUse_.clear();
      heldToolUse_[id] = *request.toolUseId;
    }
    if (request.hook) {
      log(request.sessionId, request.toolUseId, HookOutcome::held, Date{clock_->now()});
    }
  }
  notify();
  waitForAnswer(fd, id, request, hold, started);
  deliverReply(fd, id);
}

void PromptBroker::waitForAnswer(int fd, const std::string& id, const Request& request,
                                 HookHold hold, double started) {
  const double deadline = started + request.wait;
  const double graceEnd = started + std::min(request.wait, hookGrace);
  const bool hook = isHook(id);
  const Finish released{decisionOnly("defer"), HookOutcome::noPhone, false};
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (!pending_.contains(id)) return;  // finished elsewhere, reply and all
    }
    if (hold == HookHold::grace) {
      const HookHold again = holdHook ? holdHook(request.sessionId) : HookHold::release;
      if (again == HookHold::release ||
          (again == HookHold::grace && clock_->monotonic() >= graceEnd)) {
        finish(id, released);
        return;
      }
      if (again == HookHold::hold) {
        hold = HookHold::hold;
        if (describe) {
          if (const auto label = describe(request.sessionId)) relabel(id, *label);
        }
      }
    }
    if (clock_->monotonic() >= deadline) {
      finish(id, hook ? Finish{decisionOnly("defer"), HookOutcome::timedOut, false}
                      : Finish{denial(noAnswerInTime), std::nullopt, false});
      return;
    }
    pollfd watch{fd, POLLIN, 0};
    const int interval =
        hold == HookHold::grace ? static_cast<int>(gracePoll.count()) : pollUntil(deadline);
    const int ready = ::poll(&watch, 1, interval);
    if (ready <= 0) continue;
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got == 1 || (got < 0 && (errno == EINTR || errno == EAGAIN))) continue;
    // The peer has gone: the client gave up, or Claude Code was answered in the terminal.
    bool removed = false;
    {
      std::lock_guard guard(lock_);
      const auto found = pending_.find(id);
      if (found != pending_.end()) {
        removed = true;
        if (hook) {
          const Date now{clock_->now()};
          remember(found->second, now);
          log(found->second.prompt.chatId, found->second.toolUseId, HookOutcome::answered, now);
        }
        pending_.erase(found);
      }
    }
    if (removed) notify();
  }
}

// Removing the entry decides who answers the connection; the reply itself is left for the
// connection's thread, so nothing here waits on the peer. Shutting the reading side down wakes
// that thread's poll at once; with no reply the connection goes down both ways. The thread
// closes the descriptor only after it finds the entry gone, so it is still this connection's.
bool PromptBroker::finish(const std::string& id, const Finish& how) {
  {
    std::lock_guard guard(lock_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    const Entry entry = std::move(found->second);
    pending_.erase(found);
    const Date now{clock_->now()};
    if (how.remember) remember(entry, now);
    if (how.outcome && isHook(id)) log(entry.prompt.chatId, entry.toolUseId, *how.outcome, now);
    std::optional<std::string> reply = how.reply ? line(*how.reply) : std::nullopt;
    if (reply) {
      outbox_[id] = std::move(*reply);
      ::shutdown(entry.fd, SHUT_RD);
    } else {
      ::shutdown(entry.fd, SHUT_RDWR);
    }
  }
  notify();
  return true;
}

// Called by the connection's thread once its prompt has ended.
void PromptBroker::deliverReply(int fd, const std::string& id) {
  std::optional<std::string> reply;
  {
    std::lock_guard guard(lock_);
    if (auto node = outbox_.extract(id)) reply = std::move(node.mapped());
  }
  if (reply) writeLine(fd, *reply);
  ::shutdown(fd, SHUT_RDWR);
}

// A change only marks the table changed; one thread at a time hands the current list over,
// with no lock held, so a flood of changes costs one list per call of onChange, not one per
// change, and the thread that made the change goes on at once. When no thread can be started,
// the caller hands the list over itself.
void PromptBroker::notify() {
  if (!onChange) return;
  {
    std::lock_guard guard(lock_);
    changed_ = true;
    if (handingOver_) return;
    handingOver_ = true;
  }
  ++running_;
  try {
    std::thread([self = shared_from_this()] {
      self->handOver();
      --self->running_;
    }).detach();
  } catch (const std::system_error&) {
    --running_;
    handOver();
  }
}

void PromptBroker::handOver() {
  for (;;) {
    std::vector<PendingPrompt> list;
    {
      std::lock_guard guard(lock_);
      if (!changed_) {
        handingOver_ = false;
        return;
      }
      changed_ = false;
      list = sortedPrompts();
    }
    onChange(list);
  }
}

std::vector<PendingPrompt> PromptBroker::sortedPrompts() const {
  std::vector<PendingPrompt> list;
  list.reserve(pending_.size());
  for (const auto& [id, entry] : pending_) list.push_back(entry.prompt);
  std::stable_sort(list.begin(), list.end(),
                   [](const PendingPrompt& a, const PendingPrompt& b) { return a.at < b.at; });
  return list;
}

std::vector<PendingPrompt> PromptBroker::prompts() const {
  std::lock_guard guard(lock_);
  return sortedPrompts();
}

}  // namespace nimbrel::bridge
