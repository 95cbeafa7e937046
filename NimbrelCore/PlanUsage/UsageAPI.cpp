#include "NimbrelCore/PlanUsage/UsageAPI.hpp"

#include "NimbrelCore/PlanUsage/UsageJSON.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::UsageAPI {

HttpRequest request(const std::string& token) {
  HttpRequest request;
  request.url = std::string(url);
  request.method = "GET";
  request.timeoutSeconds = 15;
  request.headers = {
      {"Authorization", "Bearer " + token},
      {"anthropic-beta", "oauth-2025-04-20"},
      {"Accept", "application/json"},
      {"User-Agent", "nimbrel"},
  };
  return request;
}

namespace {

std::string serviceError(const json::Node& error) {
  if (error.is_object()) {
    auto message = error.find("message");
    if (message != error.end() && message->is_string()) return message->get<std::string>();
  }
  if (error.is_string()) return error.get<std::string>();
  return "error";
}

// Files each entry of a "limits" list under its first name that is still free.
void fileLimits(json::Node& working, const json::Node& limits) {
  if (!limits.is_array()) return;
  for (const auto& entry : limits) {
    if (!entry.is_object()) return;
  }
  for (const auto& entry : limits) {
    for (const char* key : {"kind", "type", "window", "id", "name"}) {
      const json::Node* name = UsageJSON::member(entry, key);
      if (!name || !name->is_string()) continue;
      const std::string& slot = name->get_ref<const std::string&>();
      auto existing = working.find(slot);
      if (existing != working.end() && !existing->is_null()) continue;
      working[slot] = entry;
      break;
    }
  }
}

}  // namespace

UsageResult<UsageReading> parse(std::string_view body, Date at) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return UsageFetchError::badPayload("not a JSON object");
  const json::Node& top = *parsed;
  if (auto error = top.find("error"); error != top.end()) {
    return UsageFetchError::badPayload(serviceError(*error));
  }

  json::Node working = top;
  if (const json::Node* limits = UsageJSON::member(top, "limits")) fileLimits(working, *limits);

  auto five = UsageJSON::window(UsageJSON::member(working, "five_hour"));
  auto seven = UsageJSON::window(UsageJSON::member(working, "seven_day"));
  if (!five && !seven) {
    std::string keys;
    for (const auto& [key, value] : top.items()) {
      if (!keys.empty()) keys += ", ";
      keys += key;
    }
    return UsageFetchError::badPayload("no five_hour / seven_day (keys: " + keys + ")");
  }

  UsageReading reading;
  reading.at = at;
  reading.source = UsageReading::Source::api;
  if (five) {
    reading.fiveHour = five->percent;
    reading.fiveHourResetsAt = five->resetsAt;
  }
  if (seven) {
    reading.weekly = seven->percent;
    reading.weeklyResetsAt = seven->resetsAt;
  }
  return reading;
}

}  // namespace nimbrel::UsageAPI
