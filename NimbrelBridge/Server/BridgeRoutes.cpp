#include "NimbrelBridge/Server/BridgeRoutes.hpp"

#include <utility>

#include "NimbrelBridge/Server/CommandBounds.hpp"
#include "NimbrelProtocol/Api/Attachments.hpp"
#include "NimbrelProtocol/Api/Drafts.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Unicode.hpp"
#include "Platform/Uuid.hpp"

namespace nimbrel::bridge {
namespace routes_detail {

using Parts = std::vector<std::string>;

constexpr std::string_view kStarting = "The Mac app is starting";
constexpr std::int64_t kBytesPerMegabyte = 1048576;

HTTPResponse noContent() {
  return HTTPResponse{204, {}, {}};
}

template <class T>
HTTPResponse jsonArray(const std::vector<T>& items) {
  json::Node node;
  json::writeValue(node, items, json::Context{});
  auto text = json::write(node, json::Style::wire());
  return HTTPResponse::jsonBody(text ? std::move(text).value() : std::string("[]"), 200);
}

std::optional<std::string> queryValue(const HTTPRequest& request, const std::string& name) {
  auto found = request.query.find(name);
  if (found == request.query.end()) return std::nullopt;
  return found->second;
}

std::int64_t pageLimit(const HTTPRequest& request) {
  const auto text = queryValue(request, "limit");
  const auto value = text ? cursorIndex(*text) : std::nullopt;
  return std::min(value.value_or(kDefaultPageLimit), kMaxPageLimit);
}

// "{id}" matches any one part.
bool matches(const Parts& parts, std::initializer_list<std::string_view> pattern) {
  if (parts.size() != pattern.size()) return false;
  std::size_t i = 0;
  for (std::string_view piece : pattern) {
    if (piece != "{id}" && parts[i] != piece) return false;
    ++i;
  }
  return true;
}

}  // namespace routes_detail

using routes_detail::matches;

void applyRegistration(Device& device, const DeviceRegistration& registration, Date now) {
  if (registration.apnsToken) {
    device.apnsToken = registration.apnsToken;
    device.apnsEnvironment = registration.environment.value_or("production");
  }
  if (registration.notify) {
    for (const auto& [event, wanted] : *registration.notify) device.notify[event] = wanted;
  }
  if (registration.liveActivity) device.liveActivity = registration.liveActivity;
  if (registration.activityToken && device.activityToken != registration.activityToken) {
    const bool given = !registration.activityToken->empty();
    device.activityStartedAt = given ? std::optional<Date>(now) : std::nullopt;
    device.activityToken = given ? registration.activityToken : std::nullopt;
  }
  if (registration.activityStartToken) {
    device.activityStartToken =
        registration.activityStartToken->empty() ? std::nullopt : registration.activityStartToken;
  }
  if (!registration.apnsToken && registration.environment) {
    device.apnsEnvironment = registration.environment;
  }
}

BridgeRoutes::BridgeRoutes(Setup setup) : setup_(std::move(setup)) {
  if (!setup_.freshUuid) setup_.freshUuid = randomUuidOrAbort;
  if (!setup_.clock) setup_.clock = systemClock();
}

void BridgeRoutes::setHandler(std::weak_ptr<BridgeHandler> handler) {
  std::lock_guard lock(handlerMutex_);
  handler_ = std::move(handler);
}

std::shared_ptr<BridgeHandler> BridgeRoutes::handler() const {
  std::lock_guard lock(handlerMutex_);
  return handler_.lock();
}

HTTPResponse BridgeRoutes::route(const HTTPRequest& request, const std::vector<std::string>& parts,
                                 const Device& device) {
  const auto host = handler();
  if (!host) return HTTPResponse::error(503, routes_detail::kStarting);
  const std::string& method = request.method;
  if (method == "GET") {
    if (matches(parts, {"status"})) return HTTPResponse::json(host->status(device));
    if (matches(parts, {"snapshot"})) {
      auto snapshot = host->snapshot();
      if (!snapshot) return HTTPResponse::error(503, "No data yet");
      return HTTPResponse::json(*snapshot);
    }
    if (matches(parts, {"chats", "{id}", "messages"})) return messages(*host, request, parts[1]);
    if (matches(parts, {"chats", "{id}", "agents", "{id}", "messages"}))
      return agentMessages(*host, request, parts[1], parts[3]);
    if (matches(parts, {"folders"})) {
      return routes_detail::jsonArray(
          host->folders(routes_detail::queryValue(request, "profile").value_or("")));
    }
    if (matches(parts, {"folders", "check"})) {
      auto check = host->checkFolder(routes_detail::queryValue(request, "path").value_or(""));
      if (!check) return HTTPResponse::error(404, "Not found");
      return HTTPResponse::json(*check);
    }
    if (matches(parts, {"system"})) {
      auto health = host->system();
      if (!health) return HTTPResponse::error(503, "No reading yet");
      return HTTPResponse::json(*health);
    }
    if (matches(parts, {"accounts", "{id}", "usage"}))
      return routes_detail::jsonArray(host->usage(parts[1]));
  }
  if (method == "POST") {
    if (matches(parts, {"devices"})) return registerDevice(*host, request, device);
    if (matches(parts, {"chats", "{id}", "draft"})) {
      auto draft = request.decode<DraftBody>();
      if (!draft) return HTTPResponse::error(400, "Bad body");
      if (!host->setDraft(parts[1], draft->text, device))
        return HTTPResponse::error(404, "No such chat");
      return routes_detail::noContent();
    }
    if (matches(parts, {"uploads"})) return upload(request, device);
    return command(*host, request, parts, device);
  }
  if (method == "DELETE" && matches(parts, {"devices", "self"})) {
    if (setup_.revoke) setup_.revoke(device.id);
    return routes_detail::noContent();
  }
  return HTTPResponse::error(404, "Not found");
}

HTTPResponse BridgeRoutes::messages(BridgeHandler& host, const HTTPRequest& request,
                                    const std::string& chatId) {
  const std::int64_t limit = routes_detail::pageLimit(request);
  std::optional<MessagesPage> page;
  if (auto cursor = routes_detail::queryValue(request, "cursor")) {
    page = host.cursorMessages(chatId, cursor->empty() ? std::nullopt : cursor, limit);
  } else {
    const auto before = routes_detail::queryValue(request, "before");
    page = host.messages(chatId, before ? cursorIndex(*before) : std::nullopt, limit);
  }
  if (!page) return HTTPResponse::error(404, "No such chat");
  return HTTPResponse::json(*page);
}

HTTPResponse BridgeRoutes::agentMessages(BridgeHandler& host, const HTTPRequest& request,
                                         const std::string& chatId, const std::string& agent) {
  auto cursor = routes_detail::queryValue(request, "cursor");
  if (cursor && cursor->empty()) cursor.reset();
  auto page = host.agentMessages(chatId, agent, cursor, routes_detail::pageLimit(request));
  if (auto* refusal = std::get_if<PageRefusal>(&page)) {
    return HTTPResponse::error(static_cast<int>(refusal->status), refusal->message);
  }
  return HTTPResponse::json(std::get<MessagesPage>(page));
}

HTTPResponse BridgeRoutes::registerDevice(BridgeHandler& host, const HTTPRequest& request,
                                          const Device& device) {
  auto registration = request.decode<DeviceRegistration>();
  if (!registration) return HTTPResponse::error(400, "Bad body");
  const Date at = now();
  setup_.devices->update(device.id,
                         [&](Device& stored) { applyRegistration(stored, *registration, at); });
  if (setup_.devicesChanged) setup_.devicesChanged();
  Device current = device;
  for (Device& stored : setup_.devices->all()) {
    if (stored.id == device.id) {
      current = std::move(stored);
      break;
    }
  }
  return HTTPResponse::json(host.status(current));
}

CommandRoutes::AttachmentResolver BridgeRoutes::attachmentPaths() const {
  if (!uploads_) return {};
  return [uploads = uploads_, clock = setup_.clock](const std::vector<std::string>& ids)
             -> std::variant<std::vector<std::string>, CommandRefusal> {
    using Kind = CommandRefusal::Kind;
    if (ids.size() > NewChatAttachments::maxCount) {
      return CommandRefusal{Kind::attachments, NewChatAttachments::tooManySentence()};
    }
    auto found = uploads->files(ids, Date{clock->now()});
    if (!std::holds_alternative<std::vector<std::filesystem::path>>(found)) {
      return CommandRefusal{Kind::attachments, std::string(NewChatAttachments::goneSentence)};
    }
    std::vector<std::string> paths;
    for (const auto& path : std::get<std::vector<std::filesystem::path>>(found))
      paths.push_back(path.string());
    return paths;
  };
}

HTTPResponse BridgeRoutes::command(BridgeHandler& host, const HTTPRequest& request,
                                   const std::vector<std::string>& parts, const Device& device) {
  if (!CommandBounds::pathWithin(parts) || !CommandBounds::requestIdWithin(request.body)) {
    return HTTPResponse::error(400, "Bad body");
  }
  auto routed = CommandRoutes::route(parts, request.body, setup_.freshUuid, attachmentPaths());
  if (auto* refusal = std::get_if<CommandRefusal>(&routed)) {
    return HTTPResponse::error(refusal->status(), refusal->message());
  }
  return setup_.road->run(std::get<RoutedCommand>(routed), device, host);
}

HTTPResponse BridgeRoutes::upload(const HTTPRequest& request, const Device& device) {
  if (!uploads_) return HTTPResponse::error(404, "Not found");
  const std::string headerName(NewChatAttachments::Header::filename);
  const auto header = request.header(unicode::lowercased(headerName));
  if (!header) return HTTPResponse::error(400, "Name the file (" + headerName + ")");
  const std::string filename = percentDecoded(*header).value_or(*header);
  const auto contentType = request.header("content-type");
  const Date at = now();
  auto saved = uploads_->save(request.body, filename, contentType, at);
  if (auto* failure = std::get_if<UploadStore::UploadError>(&saved)) {
    using Kind = UploadStore::UploadError::Kind;
    switch (failure->kind) {
      case Kind::tooLarge:
        return HTTPResponse::error(
            413, "Files can be up to " +
                     std::to_string(failure->max / routes_detail::kBytesPerMegabyte) + " MB");
      case Kind::empty:
        return HTTPResponse::error(400, "The file is empty");
      default:
        return HTTPResponse::error(500,
                                   "Couldn't keep the file on the Mac: " + failure->description());
    }
  }
  const auto& stored = std::get<UploadStore::Stored>(saved);
  setup_.audit->append(device.name, "upload",
                       stored.name + " (" + std::to_string(stored.size) + " bytes)", "done",
                       std::nullopt, at);
  return HTTPResponse::json(UploadResponse{stored.id, stored.name, stored.size}, 201);
}

}  // namespace nimbrel::bridge
