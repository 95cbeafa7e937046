#pragma once

// What the road tests share: a home folder with one signed-in Claude Code account and one
// terminal chat whose transcript the test appends to, the real `nimbrel` over that home, and
// waits on the host's published snapshot.

#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/WaitSupport.hpp"
#include "RoadHost.hpp"

namespace nimbrel::road_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline double wallNow() {
  return std::floor(static_cast<double>(::time(nullptr)));
}

// A home with ~/.claude.json signed in and ~/.claude/projects/-work-app/<chat>.jsonl.
class RoadHome {
 public:
  static constexpr const char* chatId = "cccccccc-0001-4ccc-8ccc-cccccccccccc";

  RoadHome() {
    std::ofstream(home.home() / ".claude.json") << Json{
        {"oauthAccount",
         {{"accountUuid", "11111111-1111-4111-8111-111111111111"},
          {"organizationUuid", "22222222-2222-4222-8222-222222222222"},
          {"emailAddress", "a@example.com"}}}}.dump();
    fs::create_directories(transcript().parent_path());
    const double now = wallNow();
    append({userLine(now - 60, "Clean the build folder"), reply(now - 50, "msg-1", "Done.")});
  }

  fs::path transcript() const {
    return home.home() / ".claude/projects/-work-app" / (std::string(chatId) + ".jsonl");
  }
  fs::path socket() const { return home.dataHome() / "nimbrel/bridge.sock"; }

  void append(const std::vector<Json>& lines) const {
    std::ofstream out(transcript(), std::ios::app | std::ios::binary);
    for (const auto& line : lines) out << line.dump() << "\n";
  }

  static Json userLine(double at, const std::string& text) {
    return {{"type", "user"},
            {"isSidechain", false},
            {"cwd", "/work/app"},
            {"sessionId", chatId},
            {"message", {{"role", "user"}, {"content", text}}},
            {"timestamp", formatIso8601(Date{at}).value_or("")}};
  }
  static Json reply(double at, const std::string& id, const std::string& text) {
    return {{"type", "assistant"},
            {"isSidechain", false},
            {"cwd", "/work/app"},
            {"sessionId", chatId},
            {"message",
             {{"id", id},
              {"model", "claude-test"},
              {"role", "assistant"},
              {"content", Json::array({{{"type", "text"}, {"text", text}}})},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", 1000}, {"output_tokens", 100}}}}},
            {"timestamp", formatIso8601(Date{at}).value_or("")}};
  }

  core_test::TestHome home;
};

// The chat as the host last handed it to the bridge.
inline std::optional<SessionStatus> publishedChat(road_host::RoadHost& host,
                                                  const std::string& chatId) {
  const auto snapshot = host.published();
  if (!snapshot) return std::nullopt;
  for (const auto& chat : snapshot->sessions()) {
    if (chat.info.id == chatId) return chat;
  }
  return std::nullopt;
}

// A record as `status --json` writes it.
template <class T>
Json statusForm(const T& value) {
  return Json::parse(json::encode(value, json::Style::status()).value());
}

}  // namespace nimbrel::road_test
