/*
 * Stands behind the BridgeHandler interface: each interface call first logs itself, then answers
 * from a scripted value, a value held in memory or a fixture file read afresh. A missing fixture
 * gives nullopt, an empty list or a default status. One mutex guards the log, the scripts and the
 * held answers, but it is released before a file is read or a completion is called, so a
 * completion may call back into the handler. Tests set fixtures and scripts before the call they
 * should shape, and read the log afterwards.
 */
#pragma once

// A scriptable host for the bridge's routes in tests and benchmarks: answers from fixture files
// in a folder (snapshot.json, status.json, health.json, check.json, folders.json, usage.json and
// chats/<id>.json, a page holding all of a chat's messages), records every call with its
// arguments as one JSON line, and refuses or completes commands as scripted.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NimbrelBridge/Server/BridgeHandler.hpp"

namespace nimbrel::bridge_test {

// A chat feed that hands out what the test queues.
class FakeMessageSource : public bridge::MessageSource {
 public:
  // Takes the whole queue and leaves it empty under one lock, so a message is handed out once,
  // even with several callers.
  std::vector<ChatMessage> newMessages() override {
    std::lock_guard lock(mutex_);
    return std::exchange(queued_, {});
  }
  // Unlike the queue, this is a state: it is returned again on every call until setWork changes
  // it.
  std::optional<LiveWork> liveWork() const override {
    std::lock_guard lock(mutex_);
    return work_;
  }
  void queue(ChatMessage message) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(message));
  }
  void setWork(std::optional<LiveWork> work) {
    std::lock_guard lock(mutex_);
    work_ = std::move(work);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ChatMessage> queued_;
  std::optional<LiveWork> work_;
};

class FakeBridgeHandler : public bridge::BridgeHandler {
 public:
  // How run() finishes a command.
  enum class Finish {
    // The completion is stored whichever way is chosen; with this one nothing else calls it.
    never,        // keeps the completion for the test (see completions())
    doneInside,   // done, before run() returns
    twiceInside,  // running, then failed with "second", before run() returns
    fromThread,   // done, from another thread, soon after
  };

  explicit FakeBridgeHandler(std::filesystem::path fixtures) : fixtures_(std::move(fixtures)) {}
  // Destroying a thread that is still joinable would end the process. The mutex is not taken here:
  // a completion that calls back into the handler needs it, and the join would then never return.
  // No run() may still be under way.
  ~FakeBridgeHandler() override {
    for (auto& thread : threads_) thread.join();
  }

  // Fixtures.
  template <class T>
  void writeFixture(const std::string& name, const T& value) const {
    // A value that cannot be encoded leaves an empty file; no error is reported.
    auto text = json::encode(value, json::Style::wire());
    write(name, text ? text.value() : std::string());
  }
  void write(const std::string& name, const std::string& text) const {
    // Names may contain a folder, such as chats/<id>.json, which has to exist before the file can
    // be opened.
    std::filesystem::create_directories((fixtures_ / name).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next call reads it.
    std::ofstream(fixtures_ / name, std::ios::binary) << text;
  }

  // Answers held in memory win over the fixture files (for benchmarks: no file read per call).
  void setSnapshot(std::optional<Snapshot> snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
  }
  // nullopt hands the answer back to status.json.
  void setStatus(std::optional<BridgeStatus> status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }

  // Scripts.
  void refuseWith(std::optional<bridge::HostRefusal> refusal) {
    // nullopt lifts the refusal again.
    std::lock_guard lock(mutex_);
    refusal_ = std::move(refusal);
  }
  void finishWith(Finish finish) {
    std::lock_guard lock(mutex_);
    finish_ = finish;
  }
  void setDraftsAccepted(bool accepted) {
    std::lock_guard lock(mutex_);
    draftsAccepted_ = accepted;
  }

  // What was asked.
  std::vector<nlohmann::json> calls(const std::string& name = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    // An empty name selects the whole log in call order; "run" selects just the entries whose
    // "call" is "run".
    for (const auto& line : lines_) {
      auto call = nlohmann::json::parse(line);
      if (name.empty() || call["call"] == name) out.push_back(std::move(call));
    }
    return out;
  }
  std::vector<bridge::BridgeCommand> commandsRun() const {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  // Entry i belongs to entry i of commandsRun(), since run() appends both under one lock. Calling
  // an entry after doneInside completes that command a second time.
  std::vector<bridge::JobDone> completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }
  // Every subscription shares this source, whatever its chat, so a queued message goes to whoever
  // asks first.
  std::shared_ptr<FakeMessageSource> source = std::make_shared<FakeMessageSource>();

  // The interface.
  std::optional<Snapshot> snapshot() override {
    record({{"call", "snapshot"}});
    {
      std::lock_guard lock(mutex_);
      if (snapshot_) return snapshot_;
    }
    return read<Snapshot>("snapshot.json");
  }
  BridgeStatus status(const bridge::Device& device) override {
    record({{"call", "status"}, {"device", device.id}});
    std::optional<BridgeStatus> held;
    {
      std::lock_guard lock(mutex_);
      held = status_;
    }
    auto status = held ? *held : read<BridgeStatus>("status.json").value_or(BridgeStatus{});
    // Overwritten with the asking device's own values, so one fixture serves any device.
    status.deviceId = device.id;
    status.notify = device.notify;
    return status;
  }
  std::optional<MessagesPage> messages(const std::string& chatId,
                                       std::optional<std::int64_t> before,
                                       std::int64_t limit) override {
    record(
        {{"call", "messages"}, {"chatId", chatId}, {"before", optional(before)}, {"limit", limit}});
    auto all = read<MessagesPage>("chats/" + chatId + ".json");
    if (!all) return std::nullopt;
    const auto count = static_cast<std::int64_t>(all->messages.size());
    // The cursor is an index into the chat's full list. With 10 messages, before 7 and limit 3
    // give end 7 and start 4: messages 4 to 6, and 4 as the next cursor. Without a cursor the page
    // ends at the newest message; a cursor of 99 is clamped to 10, and a negative limit counts as
    // 0.
    const std::int64_t end = std::clamp<std::int64_t>(before.value_or(count), 0, count);
    const std::int64_t start = std::max<std::int64_t>(0, end - std::max<std::int64_t>(limit, 0));
    MessagesPage page;
    page.messages.assign(all->messages.begin() + start, all->messages.begin() + end);
    // Left unset when the page reaches the first message, which tells the caller that nothing
    // older remains.
    if (start > 0) page.before = start;
    return page;
  }
  std::optional<bridge::Subscription> subscribe(const std::string& chatId) override {
    record({{"call", "subscribe"}, {"chatId", chatId}});
    auto all = read<MessagesPage>("chats/" + chatId + ".json");
    if (!all) return std::nullopt;
    return bridge::Subscription{source, all->messages};
  }
  std::vector<FolderSuggestion> folders(const std::string& profile) override {
    record({{"call", "folders"}, {"profile", profile}});
    return readList<FolderSuggestion>("folders.json");
  }
  std::optional<FolderCheck> checkFolder(const std::string& path) override {
    record({{"call", "checkFolder"}, {"path", path}});
    return read<FolderCheck>("check.json");
  }
  std::vector<UsageSample> usage(const std::string& profile) override {
    record({{"call", "usage"}, {"profile", profile}});
    return readList<UsageSample>("usage.json");
  }
  std::optional<SystemHealth> system() override {
    record({{"call", "system"}});
    return read<SystemHealth>("health.json");
  }
  // The scripted refusal applies to every command until it is changed. run() does not look at it,
  // so the caller has to ask here first.
  std::optional<bridge::HostRefusal> refusal(const bridge::BridgeCommand& command) override {
    record({{"call", "refusal"}, {"command", command.command}, {"requestId", command.requestId}});
    std::lock_guard lock(mutex_);
    return refusal_;
  }
  void run(const bridge::BridgeCommand& command, const bridge::Device& device,
           bridge::JobDone done) override {
    record({{"call", "run"},
            {"command", command.command},
            {"requestId", command.requestId},
            {"device", device.id}});
    // Copied under the lock and used after it: completing while holding the mutex would deadlock
    // if the completion called the handler.
    Finish finish;
    {
      std::lock_guard lock(mutex_);
      ran_.push_back(command);
      completions_.push_back(done);
      finish = finish_;
    }
    switch (finish) {
      case Finish::never:
        break;
      case Finish::doneInside:
        done(JobStatus::done, std::nullopt);
        break;
      case Finish::twiceInside:
        done(JobStatus::running, std::nullopt);
        done(JobStatus::failed, "second");
        break;
      case Finish::fromThread: {
        // Guards threads_ only. The lambda copies done, because the parameter is gone once run()
        // returns.
        std::lock_guard lock(mutex_);
        threads_.emplace_back([done] { done(JobStatus::done, std::nullopt); });
        break;
      }
    }
  }
  bool setDraft(const std::string& chatId, const std::string& text,
                const bridge::Device& device) override {
    record({{"call", "setDraft"}, {"chatId", chatId}, {"text", text}, {"device", device.id}});
    std::lock_guard lock(mutex_);
    return draftsAccepted_;
  }

 private:
  // Writes null for an absent value, so the log tells a call without a cursor from one with cursor
  // 0.
  template <class T>
  static nlohmann::json optional(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  }

  // Takes the mutex, which is not recursive, so callers must not hold it. Strings in the call must
  // be valid UTF-8, or dump() throws.
  void record(const nlohmann::json& call) {
    std::lock_guard lock(mutex_);
    lines_.push_back(call.dump());
  }

  std::optional<std::string> text(const std::string& name) const {
    std::ifstream in(fixtures_ / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  // A missing file and one that does not decode look the same to the caller: nullopt.
  template <class T>
  std::optional<T> read(const std::string& name) const {
    auto bytes = text(name);
    if (!bytes) return std::nullopt;
    auto value = json::decode<T>(*bytes);
    if (!value) return std::nullopt;
    return std::move(value).value();
  }

  // Decodes element by element, so one that does not fit is skipped and the rest are kept. The
  // file as a whole must be valid JSON, since parse throws otherwise.
  template <class T>
  std::vector<T> readList(const std::string& name) const {
    std::vector<T> out;
    auto bytes = text(name);
    if (!bytes) return out;
    for (const auto& element : nlohmann::json::parse(*bytes)) {
      auto value = json::decode<T>(element.dump());
      if (value) out.push_back(std::move(value).value());
    }
    return out;
  }

  const std::filesystem::path fixtures_;
  // Guards the members below; fixtures_ is const and needs no lock.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::optional<bridge::HostRefusal> refusal_;
  std::optional<Snapshot> snapshot_;
  std::optional<BridgeStatus> status_;
  Finish finish_ = Finish::never;
  bool draftsAccepted_ = true;
  std::vector<bridge::BridgeCommand> ran_;
  std::vector<bridge::JobDone> completions_;
  std::vector<std::thread> threads_;
};

}  // namespace nimbrel::bridge_test
