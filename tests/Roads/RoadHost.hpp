#pragma once

// A host application for tests, written as one would be: it owns the engine (a Monitor over the
// home folder the environment names), the phone bridge on 127.0.0.1, the prompt broker on the
// support folder's socket, a push sender and a relay connector, and carries data between them.
// The engine's snapshots and the broker's prompts go to the bridge as one snapshot; new prompts
// go to every phone that registered for pushes; the bridge's questions and commands become
// engine and broker calls, run on a queue of the host's own.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelBridge/Delivery/APNsKey.hpp"
#include "NimbrelBridge/Delivery/PromptBroker.hpp"
#include "NimbrelBridge/Delivery/PromptPushLedger.hpp"
#include "NimbrelBridge/Delivery/Pusher.hpp"
#include "NimbrelBridge/Delivery/RelayConnector.hpp"
#include "NimbrelBridge/Server/BridgeTestHost.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "Platform/HttpTransport.hpp"
#include "Platform/SerialQueue.hpp"

namespace nimbrel::road_host {

class RoadHandler;

class RoadHost {
 public:
  struct Push {
    bridge::APNsKey key;
    HttpTransport transport;
    bridge::PushHosts hosts;
  };
  struct Relay {
    std::string url;
    bridge::RelayIdentity identity;
  };
  struct Options {
    std::optional<Push> push;
    std::optional<Relay> relay;
  };

  // Creates and starts every part; check started() before use.
  explicit RoadHost(Options options);
  ~RoadHost();
  RoadHost(const RoadHost&) = delete;
  RoadHost& operator=(const RoadHost&) = delete;

  bool started() const { return started_; }

  // The bridge's side: the server, its device store and pairing, its port.
  bridge_test::BridgeTestHost& bridge() { return bridge_; }
  Monitor& monitor() { return *monitor_; }
  bridge::PromptBroker& broker() { return *broker_; }
  bridge::RelayConnector* relay() { return relay_.get(); }
  bridge::Pusher* pusher() { return pusher_.get(); }

  // The host lets go of the server as one that quits would, whatever runs meanwhile.
  void dropServer();
  // Holds the host's command queue until release(): a command handed to it waits there.
  void hold();
  void release();
  // How many commands the host finished, whether or not a server was still there to hear it.
  int finishedCommands() const;

  // The snapshot last handed to the bridge.
  std::optional<Snapshot> published() const;

 private:
  friend class RoadHandler;

  void engineSnapshot(const Snapshot& snapshot);
  void promptsChanged(const std::vector<PendingPrompt>& prompts);
  void publishMerged();
  void announce(const std::vector<PendingPrompt>& prompts);
  std::optional<SessionStatus> chat(const std::string& chatId) const;
  std::optional<std::filesystem::path> transcript(const std::string& chatId) const;
  // Runs a command on the host's queue; `done` reports it to the bridge.
  void runCommand(const BridgeCommand& command, bridge::JobDone done);
  std::pair<JobStatus, std::optional<std::string>> perform(const BridgeCommand& command);

  bridge_test::BridgeTestHost bridge_;
  std::shared_ptr<RoadHandler> handler_;
  std::shared_ptr<Monitor> monitor_;
  std::shared_ptr<bridge::PromptBroker> broker_;
  std::unique_ptr<bridge::Pusher> pusher_;
  std::unique_ptr<bridge::RelayConnector> relay_;
  std::shared_ptr<SerialQueue> commands_ = std::make_shared<SerialQueue>("host.commands");
  std::shared_ptr<SerialQueue> pushes_ = std::make_shared<SerialQueue>("host.push");
  bool started_ = false;

  mutable std::mutex mutex_;
  std::optional<Snapshot> engine_;
  std::vector<PendingPrompt> prompts_;
  std::map<std::string, std::filesystem::path> transcripts_;
  std::optional<Snapshot> published_;
  bridge::PromptPushLedger ledger_;
  int finished_ = 0;
  bool serverGone_ = false;
  // One merged snapshot at a time, so that they reach the bridge in the order they were made.
  std::mutex publishing_;

  std::mutex holdMutex_;
  std::condition_variable holdChanged_;
  bool held_ = false;
};

}  // namespace nimbrel::road_host
