#include "NimbrelBridge/Server/CommandRoad.hpp"

#include <utility>

#include "Platform/Uuid.hpp"

namespace nimbrel::bridge {

std::string_view auditResult(JobStatus status) {
  return json::rawValue(status);
}

std::shared_ptr<CommandRoad> CommandRoad::create(Setup setup) {
  return std::shared_ptr<CommandRoad>(new CommandRoad(std::move(setup)));
}

CommandRoad::CommandRoad(Setup setup) : setup_(std::move(setup)) {
  if (!setup_.freshUuid) setup_.freshUuid = randomUuidOrAbort;
}

void CommandRoad::setHooks(Hooks hooks) {
  hooks_ = std::move(hooks);
}

void CommandRoad::setBeforeRun(std::function<void(const Job&)> beforeRun) {
  beforeRun_ = std::move(beforeRun);
}

HTTPResponse CommandRoad::run(const BridgeCommand& command, const Device& device,
                              BridgeHandler& handler) {
  const std::string requestId = command.requestId.empty() ? setup_.freshUuid() : command.requestId;
  auto started = setup_.jobs->start(requestId, command.command, command.target, device.id, now());
  if (!started.isNew) return HTTPResponse::json(Accepted{started.job}, 202);

  if (auto refusal = handler.refusal(command)) {
    setup_.jobs->finish(started.job.id, JobStatus::failed, refusal->message);
    setup_.audit->append(device.name, command.command, command.target, "refused", refusal->message,
                         now());
    return HTTPResponse::error(refusal->status, refusal->message);
  }

  setup_.audit->append(device.name, command.command, command.target, "accepted", std::nullopt,
                       now());
  if (beforeRun_) beforeRun_(started.job);
  if (hooks_.jobAccepted) hooks_.jobAccepted(started.job);
  if (hooks_.expect) {
    for (const LiveRef& ref : CommandRoutes::effects(command)) hooks_.expect(requestId, ref);
  }
  handler.run(command, device, completion(started.job, device, command));
  return HTTPResponse::json(Accepted{started.job}, 202);
}

JobDone CommandRoad::completion(const Job& job, const Device& device,
                                const BridgeCommand& command) {
  return [weak = weak_from_this(), jobId = job.id, deviceName = device.name, name = command.command,
          target = command.target](JobStatus status, std::optional<std::string> reason) {
    auto road = weak.lock();
    if (!road) return;
    road->setup_.jobs->finish(jobId, status, reason);
    road->setup_.audit->append(deviceName, name, target, auditResult(status), std::move(reason),
                               road->now());
  };
}

}  // namespace nimbrel::bridge
