#include "NimbrelBridge/Delivery/PromptBroker.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "NimbrelBridge/Delivery/PromptBrokerLoop.hpp"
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
  {
    // A second start while one serves would take its socket file away.
    std::lock_guard guard(lock_);
    if (loop_) return std::make_error_code(std::errc::address_in_use);
  }
  ::unlink(path_.c_str());
  auto loop = std::make_shared<Loop>();
  if (!loop->poll.valid()) return std::make_error_code(std::errc::io_error);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
  loop->listenFd = fd;
  {
    std::lock_guard guard(lock_);
    loop_ = loop;
  }
  ++running_;
  try {
    std::thread([self = shared_from_this(), loop] {
      self->serve(loop);
      --self->running_;
    }).detach();
  } catch (const std::system_error&) {
    --running_;
    {
      std::lock_guard guard(lock_);
      loop_.reset();
    }
    ::close(fd);
    ::unlink(path_.c_str());
    return std::make_error_code(std::errc::io_error);
  }
  return {};
}

// The serving thread closes the listening socket and ends once the replies given here are
// written (or their readers' time is up).
void PromptBroker::stop() {
  std::shared_ptr<Loop> loop;
  std::vector<std::string> ids;
  {
    std::lock_guard guard(lock_);
    loop = std::move(loop_);
    if (loop) loop->stopping = true;
    for (const auto& [id, entry] : pending_) ids.push_back(id);
  }
  if (loop) loop->poll.wake();
  for (const auto& id : ids) {
    if (isHook(id)) {
      finish(id, Finish{decisionOnly("defer"), HookOutcome::handedBack, false});
    } else {
      finish(id, Finish{denial(brokerQuit), std::nullopt, false});
    }
  }
  ::unlink(path_.c_str());
}

std::string PromptBroker::newId(bool hook) const {
  return std::string(hook ? hookPrefix : "p-") +
         unicode::lowercased(randomUuidOrAbort().substr(0, 8));
}

// Called on the serving thread with a connection's request line. The host's hold rule and
// label are asked with no lock held.
PromptBroker::Admission PromptBroker::admit(std::string_view text,
                                            const std::shared_ptr<Loop>& loop) {
  Admission admission;
  const auto parsed = Request::parse(text);
  if (!parsed) return admission;
  const Request& request = *parsed;
  HookHold hold = HookHold::hold;
  if (request.hook) {
    hold = holdHook ? holdHook(request.sessionId) : HookHold::release;
    if (hold == HookHold::release) {
      {
        std::lock_guard guard(lock_);
        log(request.sessionId, request.toolUseId, HookOutcome::noPhone, Date{clock_->now()});
      }
      admission.reply = line(decisionOnly("defer"));
      return admission;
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
  bool handOff = false;
  {
    std::lock_guard guard(lock_);
    if (loop->stopping) {
      // Too late to wait: answered as stop() answers the prompts it finds.
      if (request.hook) {
        log(request.sessionId, request.toolUseId, HookOutcome::handedBack, Date{clock_->now()});
      }
      admission.reply = line(request.hook ? decisionOnly("defer") : denial(brokerQuit));
      return admission;
    }
    pending_[id] =
        Entry{std::move(prompt), loop, request.input, request.suggestions, request.toolUseId};
    if (request.toolUseId) {
      if (heldToolUse_.size() > maxHeldToolUses) heldToolUse_.clear();
      heldToolUse_[id] = *request.toolUseId;
    }
    if (request.hook) {
      log(request.sessionId, request.toolUseId, HookOutcome::held, Date{clock_->now()});
    }
    handOff = markChanged();
  }
  if (handOff) startHandOver();
  admission.id = id;
  admission.chatId = request.sessionId;
  admission.hold = hold;
  admission.deadline = started + request.wait;
  admission.graceEnd = started + std::min(request.wait, hookGrace);
  return admission;
}

// The peer of a waiting prompt has gone: the client gave up, or Claude Code was answered in the
// terminal. A reply left for it meanwhile is dropped with the connection.
void PromptBroker::peerGone(const std::string& id, Loop& loop) {
  bool handOff = false;
  {
    std::lock_guard guard(lock_);
    loop.outbox.erase(id);
    const auto found = pending_.find(id);
    if (found != pending_.end()) {
      if (isHook(id)) {
        const Date now{clock_->now()};
        remember(found->second, now);
        log(found->second.prompt.chatId, found->second.toolUseId, HookOutcome::answered, now);
      }
      pending_.erase(found);
      handOff = markChanged();
    }
  }
  if (handOff) startHandOver();
}

void PromptBroker::endGrace(const std::string& id) {
  finish(id, Finish{decisionOnly("defer"), HookOutcome::noPhone, false});
}

void PromptBroker::timeOut(const std::string& id) {
  finish(id, isHook(id) ? Finish{decisionOnly("defer"), HookOutcome::timedOut, false}
                        : Finish{denial(noAnswerInTime), std::nullopt, false});
}

// Removing the entry decides who answers the connection; the reply itself is left for the
// serving thread, so nothing here waits on the peer.
bool PromptBroker::finish(const std::string& id, const Finish& how) {
  std::shared_ptr<Loop> loop;
  bool handOff = false;
  {
    std::lock_guard guard(lock_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    const Entry entry = std::move(found->second);
    pending_.erase(found);
    const Date now{clock_->now()};
    if (how.remember) remember(entry, now);
    if (how.outcome && isHook(id)) log(entry.prompt.chatId, entry.toolUseId, *how.outcome, now);
    loop = entry.loop;
    loop->outbox[id] = how.reply ? line(*how.reply) : std::nullopt;
    handOff = markChanged();
  }
  loop->poll.wake();
  if (handOff) startHandOver();
  return true;
}

// A change only marks the table changed, under the lock that made it, so a list taken after it
// holds it; one thread at a time hands the current list over, with no lock held, so a flood of
// changes costs one list per call of onChange, not one per change, and the thread that made the
// change goes on at once. True when no thread is handing over: the caller starts one once it
// has released the lock.
bool PromptBroker::markChanged() {
  if (!onChange) return false;
  changed_ = true;
  if (handingOver_) return false;
  handingOver_ = true;
  return true;
}

// When no thread can be started, the caller hands the list over itself.
void PromptBroker::startHandOver() {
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
