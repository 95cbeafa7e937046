#include "NimbrelCore/TerminalSessions/RegistryEntry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nimbrel::registry_entry_test {
namespace {

const std::string kSession = "0f3c2a1e-9b7d-4c6e-8a5f-1d2e3f4a5b6c";

std::optional<RegistryEntry> parseText(const std::string& text) {
  return RegistryEntry::parse(nlohmann::json::parse(text));
}

TEST(RegistryEntry, ReadsEveryKey) {
  auto entry = parseText(R"({"pid": 4242.9, "sessionId": ")" + kSession + R"(",
      "cwd": "/work/x", "name": "fixing", "status": "busy", "entrypoint": "cli",
      "kind": "interactive", "hostSessionId": "", "startedAt": 1700000000500,
      "updatedAt": 1700000001000, "extra": [1, 2]})");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pid, 4242);
  EXPECT_EQ(entry->sessionId, kSession);
  EXPECT_EQ(entry->cwd, "/work/x");
  EXPECT_EQ(entry->name, "fixing");
  EXPECT_EQ(entry->status, "busy");
  EXPECT_EQ(entry->entrypoint, "cli");
  EXPECT_EQ(entry->kind, "interactive");
  EXPECT_EQ(entry->hostSessionId, "");
  EXPECT_EQ(entry->startedAt, Date{1700000000.5});
  EXPECT_EQ(entry->updatedAt, Date{1700000001.0});
}

TEST(RegistryEntry, RejectsInvalidPidsAndSessionIds) {
  const std::string id = R"("sessionId": ")" + kSession + "\"";
  const std::vector<std::string> bodies = {
      R"({"pid": 0, )" + id + "}",
      R"({"pid": -5, )" + id + "}",
      R"({"pid": "123", )" + id + "}",
      R"({"pid": 4294967297, )" + id + "}",
      R"({"pid": 1e300, )" + id + "}",
      R"({)" + id + "}",
      R"({"pid": 12})",
      R"({"pid": 12, "sessionId": ""})",
      R"({"pid": 12, "sessionId": 7})",
      // Session ids name transcripts: anything that is not a UUID text never gets in.
      R"({"pid": 12, "sessionId": "../../etc/passwd"})",
      R"({"pid": 12, "sessionId": "0f3c2a1e-9b7d-4c6e-8a5f-1d2e3f4a5b6g"})",
      R"({"pid": 12, "sessionId": "0f3c2a1e/9b7d-4c6e-8a5f-1d2e3f4a5b6c"})",
      R"([1, 2])",
  };
  for (const auto& body : bodies) {
    EXPECT_FALSE(parseText(body)) << body;
  }
  EXPECT_TRUE(parseText(R"({"pid": 1, )" + id + "}"));
  EXPECT_TRUE(parseText(R"({"pid": 2147483647, )" + id + "}"));
  EXPECT_TRUE(parseText(R"({"pid": 3, "sessionId": "0F3C2A1E-9B7D-4C6E-8A5F-1D2E3F4A5B6C"})"));
}

TEST(RegistryEntry, OptionalKeysOfTheWrongTypeAreAbsent) {
  auto entry = parseText(R"({"pid": 7, "sessionId": ")" + kSession + R"(", "name": "",
      "cwd": 5, "status": "", "entrypoint": 3, "kind": null, "startedAt": "1700000000000"})");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->cwd, "");
  EXPECT_FALSE(entry->name);
  EXPECT_EQ(entry->status, "");
  EXPECT_FALSE(entry->entrypoint);
  EXPECT_FALSE(entry->kind);
  EXPECT_FALSE(entry->startedAt);
}

TEST(RegistryEntry, UpdatedAtFallsBackToStatusUpdatedAtOnlyWhenMissing) {
  const std::string start = R"({"pid": 7, "sessionId": ")" + kSession + "\", ";
  auto fallback = parseText(start + R"("statusUpdatedAt": 1700000000000})");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->updatedAt, Date{1700000000});  // 14 November 2023, 22:13:20 UTC
  auto notANumber = parseText(start + R"("updatedAt": "soon", "statusUpdatedAt": 1700000000000})");
  ASSERT_TRUE(notANumber);
  EXPECT_FALSE(notANumber->updatedAt);
  auto nullValue = parseText(start + R"("updatedAt": null, "statusUpdatedAt": 1700000000000})");
  ASSERT_TRUE(nullValue);
  EXPECT_FALSE(nullValue->updatedAt);
}

TEST(RegistryEntry, InteractiveAndDesktopRuns) {
  struct Case {
    std::optional<std::string> kind, entrypoint, hostSessionId;
    bool interactive, desktop;
  };
  const Case cases[] = {
      {"interactive", "cli", std::nullopt, true, false},
      {std::nullopt, std::nullopt, std::nullopt, true, false},
      {std::nullopt, "sdk-ts", std::nullopt, false, false},
      {"interactive", "sdk", std::nullopt, false, false},
      {"print", "cli", std::nullopt, false, false},
      {std::nullopt, "SDK-ts", std::nullopt, true, false},
      {"interactive", "claude-desktop", std::nullopt, true, true},
      {std::nullopt, "cli", "", true, false},
      {std::nullopt, "cli", "host-1", true, true},
  };
  for (const auto& c : cases) {
    RegistryEntry entry;
    entry.pid = 1;
    entry.sessionId = kSession;
    entry.kind = c.kind;
    entry.entrypoint = c.entrypoint;
    entry.hostSessionId = c.hostSessionId;
    EXPECT_EQ(entry.isInteractive(), c.interactive)
        << c.kind.value_or("-") << " " << c.entrypoint.value_or("-");
    EXPECT_EQ(entry.isDesktop(), c.desktop)
        << c.entrypoint.value_or("-") << " " << c.hostSessionId.value_or("-");
  }
}

TEST(RegistryEntry, WrittenByTheProcessThatStartedNoLaterThanAMinuteAfterIt) {
  RegistryEntry entry;
  entry.pid = 300;
  entry.sessionId = kSession;
  entry.startedAt = Date{1000};
  auto process = [](double startedAt, char state = 'S', pid_t pid = 300) {
    return std::optional<ProcessRecord>(ProcessRecord{pid, 1, state, startedAt});
  };
  EXPECT_TRUE(entry.writtenBy(process(990)));
  EXPECT_TRUE(entry.writtenBy(process(1060)));
  EXPECT_FALSE(entry.writtenBy(process(1061))) << "a later process reusing the number";
  EXPECT_FALSE(entry.writtenBy(process(1000, 'Z'))) << "a zombie has exited";
  EXPECT_FALSE(entry.writtenBy(process(1000, 'S', 301)));
  EXPECT_FALSE(entry.writtenBy(std::nullopt));
  entry.startedAt.reset();
  EXPECT_TRUE(entry.writtenBy(process(5000000)));
  EXPECT_FALSE(entry.writtenBy(process(5000000, 'Z')));
}

}  // namespace
}  // namespace nimbrel::registry_entry_test
