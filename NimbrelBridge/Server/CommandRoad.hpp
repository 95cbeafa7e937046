#pragma once

#include <functional>
#include <memory>
#include <string>

#include "NimbrelBridge/Server/AuditLog.hpp"
#include "NimbrelBridge/Server/BridgeHandler.hpp"
#include "NimbrelBridge/Server/HTTPMessage.hpp"
#include "NimbrelBridge/Server/JobBook.hpp"
#include "NimbrelProtocol/LiveSync/LiveRef.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel::bridge {

// What happens to a built command: recorded once per device and request id, refused by the
// host or audited and run, answered 202 with its job. run() and the hooks run on the server's
// queue; the completion given to the host may run on any thread and touches only the job book
// and the audit log.
class CommandRoad : public std::enable_shared_from_this<CommandRoad> {
 public:
  struct Setup {
    std::shared_ptr<JobBook> jobs;
    std::shared_ptr<AuditLog> audit;
    std::shared_ptr<const Clock> clock = systemClock();
    // Replaces an empty request id.
    std::function<std::string()> freshUuid;
  };

  // Where the live hub hooks in; each may be empty.
  struct Hooks {
    // A job was accepted and is about to run (the hub's update(job)).
    std::function<void(const Job& job)> jobAccepted;
    // The command with this id is expected to change this entity (the hub's expect).
    std::function<void(const std::string& commandId, const LiveRef& ref)> expect;
  };

  static std::shared_ptr<CommandRoad> create(Setup setup);

  void setHooks(Hooks hooks);
  // Called with a new accepted job before the host runs it; the live channel sets it around
  // one command to send its ack first. Empty for ordinary requests.
  void setBeforeRun(std::function<void(const Job& job)> beforeRun);

  HTTPResponse run(const BridgeCommand& command, const Device& device, BridgeHandler& handler);

  JobBook& jobs() { return *setup_.jobs; }
  AuditLog& audit() { return *setup_.audit; }

 private:
  explicit CommandRoad(Setup setup);
  Date now() const { return Date{setup_.clock->now()}; }
  JobDone completion(const Job& job, const Device& device, const BridgeCommand& command);

  Setup setup_;
  Hooks hooks_;
  std::function<void(const Job&)> beforeRun_;
};

// The audit word of a job status ("accepted", "running", "done", "failed", "blocked").
std::string_view auditResult(JobStatus status);

}  // namespace nimbrel::bridge
