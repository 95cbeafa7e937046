/*
 * Joins an engine, a prompt broker and a phone bridge into one running host. Engine snapshots and
 * broker prompts arrive on different threads, are stored under mutex_, and meet in publishMerged,
 * which keeps the merged snapshot and passes it to the server. RoadHandler answers the bridge's
 * reads from that stored state, while commands are posted to commands_, where perform turns them
 * into broker or engine calls. The constructor sets the callbacks before it starts the parts that
 * use them, and the destructor stops the parts in an order that lets running work still reach what
 * it needs.
 */
#include "RoadHost.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/ChatManagement/ChatManager.hpp"
#include "NimbrelCore/Transcripts/ChatFeed.hpp"
#include "NimbrelProtocol/Api/Notify.hpp"

namespace nimbrel::road_host {

namespace {

Date now() {
  return Date{systemClock()->now()};
}

// One open chat followed through its transcript.
class FeedSource final : public bridge::MessageSource {
 public:
  explicit FeedSource(std::filesystem::path transcript) : feed_(std::move(transcript)) {}
  std::vector<ChatMessage> newMessages() override { return feed_.poll(); }
  std::optional<LiveWork> liveWork() const override { return feed_.work(); }

 private:
  ChatFeed feed_;
};

}  // namespace

// The host's answers to the bridge, on the bridge's queue: reads come from what the host holds,
// commands go to the host's own queue.
class RoadHandler final : public bridge::BridgeHandler {
 public:
  explicit RoadHandler(RoadHost& host) : host_(host) {}

  // Empty until the engine has delivered its first snapshot, because publishMerged stores nothing
  // before that.
  std::optional<Snapshot> snapshot() override { return host_.published(); }

  BridgeStatus status(const bridge::Device& device) override {
    BridgeStatus status;
    status.macName = "Test Mac";
    status.deviceId = device.id;
    status.notify = device.notify;
    // Without push options there is no pusher_, and the phone is told that push isn't configured.
    status.pushConfigured = host_.pusher_ && host_.pusher_->isConfigured();
    if (host_.relay_) status.relay = host_.relay_->info();
    return status;
  }

  std::optional<MessagesPage> messages(const std::string& chatId,
                                       std::optional<std::int64_t> before,
                                       std::int64_t limit) override {
    // Comes back empty both for an unknown chat and for a known one whose transcript the engine
    // couldn't locate.
    const auto transcript = host_.transcript(chatId);
    if (!transcript) return std::nullopt;
    return ChatFeed::page(*transcript, before, limit);
  }

  std::optional<bridge::Subscription> subscribe(const std::string& chatId) override {
    const auto transcript = host_.transcript(chatId);
    if (!transcript) return std::nullopt;
    auto source = std::make_shared<FeedSource>(*transcript);
    // The first poll of a new feed supplies the subscription's opening messages. The same source
    // goes along with them, so later polls carry on with this feed instead of a second one.
    auto all = source->newMessages();
    return bridge::Subscription{std::move(source), std::move(all)};
  }

  std::vector<FolderSuggestion> folders(const std::string&) override { return {}; }
  std::vector<UsageSample> usage(const std::string&) override { return {}; }
  std::optional<SystemHealth> system() override { return std::nullopt; }

  // A prompt answer passes unchecked here, since perform reports the broker's own error for it. A
  // rename needs a chat in the engine's latest snapshot, otherwise 404; other command names get
  // 501.
  std::optional<bridge::HostRefusal> refusal(const BridgeCommand& command) override {
    if (command.command == "prompt") return std::nullopt;
    if (command.command == "chat-rename") {
      if (!command.pathId || !host_.chat(*command.pathId)) {
        return bridge::HostRefusal{404, "No such chat"};
      }
      return std::nullopt;
    }
    return bridge::HostRefusal{501, "This Mac doesn't run that command"};
  }

  void run(const BridgeCommand& command, const bridge::Device&, bridge::JobDone done) override {
    host_.runCommand(command, std::move(done));
  }

 private:
  // Not owned: the host has to outlive the use the server makes of this handler, which is why its
  // destructor stops the server before the members go.
  RoadHost& host_;
};

// Each early return leaves started_ false but still completes construction, so the destructor also
// runs over a host whose later parts were not started.
RoadHost::RoadHost(Options options)
    : bridge_({"127.0.0.1"}, 0, {}, bridge_test::BridgeTestHost::Timers::realTime) {
  handler_ = std::make_shared<RoadHandler>(*this);
  bridge_.server->setHandler(handler_);

  Monitor::Options engine;
  engine.ownEngine = true;
  monitor_ = Monitor::create(std::move(engine));
  monitor_->onSnapshot = [this](const Snapshot& snapshot) { engineSnapshot(snapshot); };

  broker_ = bridge::PromptBroker::create(Paths::bridgeSocket());
  broker_->describe = [this](const std::string& chatId) -> std::optional<bridge::ChatLabel> {
    const auto found = chat(chatId);
    if (!found) return std::nullopt;
    return bridge::ChatLabel{found->info.title, found->info.profileId};
  };
  broker_->holdHook = [this](const std::string& chatId) {
    const auto found = chat(chatId);
    // An unknown chat is passed as nullopt and not as false, so the decision can tell "not a
    // terminal chat" from "no such chat in the engine's picture".
    return bridge::decideHookHold(
        !bridge_.devices->all().empty(), true,
        found ? std::optional<bool>(found->info.isTerminalChat()) : std::nullopt);
  };
  broker_->onChange = [this](const std::vector<PendingPrompt>& prompts) {
    promptsChanged(prompts);
  };

  if (options.push) {
    // The posting function captures the queue's shared pointer and not the host, so the queue
    // stays alive for as long as the pusher may post to it.
    pusher_ = std::make_unique<bridge::Pusher>(
        options.push->key, bridge::PusherSetup{options.push->transport,
                                               [queue = pushes_](std::function<void()> work) {
                                                 queue->post(std::move(work));
                                               },
                                               systemClock(), options.push->hosts});
  }

  if (!bridge_.start()) return;
  if (options.relay) {
    bridge::RelayConnector::Setup relay;
    relay.url = options.relay->url;
    relay.identity = options.relay->identity;
    // Read after bridge_.start(): the bridge was built with port 0, so the number to connect to is
    // known once it listens.
    relay.localPort = bridge_.port();
    // Both callbacks look at the server under mutex_, because dropServer may take it away at any
    // moment. Once it is gone they answer false.
    relay.tokenShown = [this](std::uint16_t port) {
      std::lock_guard lock(mutex_);
      return bridge_.server && bridge_.server->tokenShownFrom(port);
    };
    relay.askedWithoutToken = [this](std::uint16_t port) {
      std::lock_guard lock(mutex_);
      return bridge_.server && bridge_.server->askedWithoutTokenFrom(port);
    };
    auto made = bridge::RelayConnector::make(std::move(relay));
    if (!made) return;
    relay_ = std::move(made).value();
    relay_->start();
  }
  // A true result here means failure, the reverse of bridge_.start() above.
  if (broker_->start()) return;
  monitor_->start();
  started_ = true;
}

// The release has to precede the queue's stop: a command parked by hold() waits without a timeout,
// and stopping would wait for it in turn.
RoadHost::~RoadHost() {
  // The command running now finishes (it may still need the engine and the broker); the ones
  // waiting are dropped.
  release();
  commands_->stop();
  if (relay_) relay_->stop();
  broker_->stop();
  // Broker threads call back into this host for labels, hold decisions and prompt lists, so they
  // get up to 20 seconds to end before the engine is closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (broker_->runningThreads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  monitor_->stop();
  monitor_->close();
  pushes_->stop();
  // The server goes before the relay and the pusher are destroyed, because the handler's status
  // answer reads both of them.
  dropServer();
  relay_.reset();
  pusher_.reset();
}

void RoadHost::dropServer() {
  std::unique_ptr<bridge::BridgeServer> server;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock but stopped outside it: a handler call or relay callback still
    // running may need mutex_ to finish. A second call finds null and does nothing.
    server = std::move(bridge_.server);
  }
  if (server) server->stop();
}

// Affects commands that haven't yet passed the wait in runCommand; one already being performed
// runs on.
void RoadHost::hold() {
  std::lock_guard lock(holdMutex_);
  held_ = true;
}

void RoadHost::release() {
  {
    std::lock_guard lock(holdMutex_);
    held_ = false;
  }
  holdChanged_.notify_all();
}

int RoadHost::finishedCommands() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::optional<Snapshot> RoadHost::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

// On the monitor queue.
void RoadHost::engineSnapshot(const Snapshot& snapshot) {
  std::map<std::string, std::filesystem::path> transcripts;
  for (const SessionStatus& chat : snapshot.sessions()) {
    // The engine finds a transcript by the CLI session id, or by the chat id where there is none,
    // yet the map is keyed by chat id, which is what the bridge asks with.
    const std::string session = chat.info.cliSessionId.value_or(chat.info.id);
    if (auto url = monitor_->transcriptURL(session)) transcripts[chat.info.id] = *url;
  }
  {
    std::lock_guard lock(mutex_);
    // Snapshot and paths change under one lock, so a chat missing from the new snapshot loses its
    // transcript entry at the same moment.
    engine_ = snapshot;
    transcripts_ = std::move(transcripts);
  }
  publishMerged();
}

// On a broker thread, one list at a time.
void RoadHost::promptsChanged(const std::vector<PendingPrompt>& prompts) {
  {
    std::lock_guard lock(mutex_);
    prompts_ = prompts;
  }
  // Published before it is announced, so a phone woken by the push can find the prompt in the
  // snapshot, provided the engine has delivered one.
  publishMerged();
  announce(prompts);
}

// The engine's picture with the broker's prompts first, less what the broker has answered.
void RoadHost::publishMerged() {
  // Taken before mutex_ and held to the end. mutex_ itself is let go around the broker call, since
  // the broker's callbacks lock it too.
  std::lock_guard order(publishing_);
  Snapshot merged;
  std::vector<PendingPrompt> held;
  {
    std::lock_guard lock(mutex_);
    // Prompts that arrive before the first engine snapshot wait in prompts_ and go out with that
    // snapshot.
    if (!engine_) return;
    merged = *engine_;
    held = prompts_;
  }
  // The filter applies to the engine's prompts alone. With e1 and e2 from the engine, e1 already
  // answered and h1 held by the broker, the result is h1, e2.
  merged.prompts = broker_->removingAnswered(std::move(merged.prompts), now());
  merged.prompts.insert(merged.prompts.begin(), held.begin(), held.end());
  std::lock_guard lock(mutex_);
  // Stored even when the server has been dropped, so published() keeps following the engine.
  published_ = merged;
  if (bridge_.server) bridge_.server->publish(std::move(merged));
}

// New prompts go to every phone that wants them; those that stopped waiting are withdrawn.
void RoadHost::announce(const std::vector<PendingPrompt>& prompts) {
  if (!pusher_) return;
  bridge::PromptPushLedger::Update update;
  std::vector<std::pair<PendingPrompt, std::string>> notes;
  {
    std::lock_guard lock(mutex_);
    update = ledger_.update(prompts, now());
    for (const PendingPrompt& prompt : update.push) {
      // Stays empty when the chat isn't in the engine's snapshot. The names are gathered under the
      // lock so that sending can happen without it.
      std::string account;
      if (engine_) {
        for (const AccountStatus& status : engine_->accounts) {
          for (const SessionStatus& chat : status.sessions) {
            if (chat.info.id == prompt.chatId) account = status.profile.name;
          }
        }
      }
      notes.emplace_back(prompt, std::move(account));
    }
  }
  for (const bridge::Device& device : bridge_.devices->all()) {
    // A device without a push token, or one that doesn't want prompt events, gets neither the
    // notes nor the withdrawals.
    if (!device.apnsToken || !device.wants(NotifyEvent::prompt)) continue;
    for (const auto& [prompt, account] : notes) {
      pusher_->send(bridge::PushNote::prompt(prompt, account), device);
    }
    if (!update.cleared.empty()) pusher_->sendClear(update.cleared, device);
  }
}

std::optional<SessionStatus> RoadHost::chat(const std::string& chatId) const {
  std::lock_guard lock(mutex_);
  if (!engine_) return std::nullopt;
  for (const SessionStatus& chat : engine_->sessions()) {
    if (chat.info.id == chatId) return chat;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> RoadHost::transcript(const std::string& chatId) const {
  std::lock_guard lock(mutex_);
  const auto found = transcripts_.find(chatId);
  if (found == transcripts_.end()) return std::nullopt;
  return found->second;
}

void RoadHost::runCommand(const BridgeCommand& command, bridge::JobDone done) {
  // The command is copied into the job, because the caller's reference needn't last until its
  // turn. The wait for release() happens inside the job, so later commands queue up behind it.
  commands_->post([this, command, done = std::move(done)] {
    {
      std::unique_lock lock(holdMutex_);
      holdChanged_.wait(lock, [this] { return !held_; });
    }
    const auto [status, reason] = perform(command);
    done(status, reason);
    std::lock_guard lock(mutex_);
    // Counted after done has been called, so a test that sees the number rise knows the report was
    // made.
    ++finished_;
  });
}

// On the host's queue.
std::pair<JobStatus, std::optional<std::string>> RoadHost::perform(const BridgeCommand& command) {
  if (const auto* answer = std::get_if<PromptAnswerBody>(&command.body)) {
    const auto error = broker_->answer(answer->promptId, answer->decision, answer->answers);
    if (error) return {JobStatus::failed, std::string(bridge::message(*error))};
    return {JobStatus::done, std::nullopt};
  }
  const auto* manage = std::get_if<ManageChatBody>(&command.body);
  // A missing path id ends as "No such chat" too, which is what makes the later use of
  // *command.pathId valid.
  const auto found = command.pathId ? chat(*command.pathId) : std::nullopt;
  if (!manage || !found) return {JobStatus::failed, "No such chat"};
  // mutex_ must not be held here: the profiles callback locks it, and std::mutex can't be locked
  // twice by one thread.
  const auto outcome = monitor_->sync([&](Monitor& monitor) {
    const ChatManager manager(
        ChatEditStore(Paths::chatEdits(), Paths::deletedChats()),
        [this] {
          std::lock_guard lock(mutex_);
          return engine_ ? engine_->profiles : std::vector<Profile>{};
        },
        [](const Profile&) { return false; },
        [&monitor](const SessionInfo& chat) {
          return monitor.transcriptURLs(chat.cliSessionId.value_or(chat.id));
        },
        [](ChatAction, const std::optional<std::string>&, const SessionInfo&, const Profile&,
           const ChatManager::Verify&) -> RetryResult {
          return RetryError{"The desktop app's windows can't be driven here"};
        },
        Paths::commandRuns(), [] { return now(); });
    return manager.perform(manage->action, *command.pathId, found->info, manage->title);
  });
  // Asked for after failures as well, so the next snapshot reflects whatever the action left on
  // disk.
  monitor_->refreshNow();
  if (!outcome.ok) return {JobStatus::failed, outcome.message};
  return {JobStatus::done, std::nullopt};
}

}  // namespace nimbrel::road_host
