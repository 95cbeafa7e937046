#pragma once

// The bridge test host serving its own routes: a scriptable fake handler answering from
// fixtures in the host's folder, uploads in <folder>/uploads, and a client that reads replies
// as status and body.

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BridgeTestHost.hpp"
#include "FakeBridgeHandler.hpp"
#include "NimbrelBridge/Server/BridgeRoutes.hpp"
#include "NimbrelBridge/Server/CommandRoad.hpp"
#include "NimbrelBridge/Server/JobBook.hpp"
#include "NimbrelBridge/Server/UploadStore.hpp"

namespace nimbrel::bridge_test {

struct Reply {
  int status = 0;
  std::string body;
  std::string head;
};

inline std::optional<Reply> parseReply(const std::optional<std::string>& whole) {
  if (!whole) return std::nullopt;
  Reply reply;
  const std::size_t headEnd = whole->find("\r\n\r\n");
  reply.head = whole->substr(0, headEnd);
  reply.body = whole->substr(headEnd + 4);
  reply.status = std::stoi(whole->substr(9, 3));
  return reply;
}

// A reply's body as JSON; null when there is no reply or the body is not JSON.
inline nlohmann::json bodyOf(const std::optional<Reply>& reply) {
  return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
}

// The "error" text of a reply's body; empty when it has none.
inline std::string errorOf(const std::optional<Reply>& reply) {
  const nlohmann::json body = bodyOf(reply);
  return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
}

class RoutesTestHost {
 public:
  struct Options {
    bool uploads = true;
    std::int64_t maxUploadBytes = 25 * 1024 * 1024;
    double maxUploadAge = 7 * 86400;
    std::int64_t maxUploadTotal = 512LL * 1024 * 1024;
    bridge::ConnectionLimits limits;
  };

  RoutesTestHost() : RoutesTestHost(Options{}) {}
  explicit RoutesTestHost(Options options)
      : host({"127.0.0.1", "::1"}, 0, options.limits),
        handler(std::make_shared<FakeBridgeHandler>(host.folder() / "fixtures")) {
    if (options.uploads) {
      uploads =
          std::make_shared<bridge::UploadStore>(host.folder() / "uploads", options.maxUploadBytes,
                                                options.maxUploadAge, options.maxUploadTotal);
    }
    host.server->setUploads(uploads);
    host.server->setOnDevicesChanged([this] { ++devicesChanged; });
    host.server->setHandler(handler);
    if (!host.start()) std::abort();
    auto paired = host.pairDevice("Phone");
    device = paired.first;
    token = paired.second;
  }

  // One request with this device's token on a fresh connection.
  std::optional<Reply> ask(const std::string& method, const std::string& path,
                           const std::string& body = {}, std::vector<std::string> headers = {}) {
    TestClient client("127.0.0.1", host.port());
    return ask(client, method, path, body, std::move(headers));
  }
  std::optional<Reply> ask(TestClient& client, const std::string& method, const std::string& path,
                           const std::string& body = {}, std::vector<std::string> headers = {},
                           const std::string& bearer = {}) {
    headers.push_back("Authorization: Bearer " + (bearer.empty() ? token : bearer));
    if (!client.send(request(method, path, headers, body))) return std::nullopt;
    return parseReply(client.response());
  }

  std::vector<std::string> auditLines() const {
    std::ifstream in(host.audit->file());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> auditResults() const {
    std::vector<std::string> results;
    for (const auto& line : auditLines()) results.push_back(nlohmann::json::parse(line)["result"]);
    return results;
  }

  BridgeTestHost host;
  std::shared_ptr<FakeBridgeHandler> handler;
  std::shared_ptr<bridge::UploadStore> uploads;
  bridge::Device device;
  std::string token;
  std::atomic<int> devicesChanged{0};
};

}  // namespace nimbrel::bridge_test
