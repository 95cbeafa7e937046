// What the benchmarks share: sizes from the environment, the wall clock, a writer of
// realistic Claude Code transcripts, and a reporter that keeps each benchmark's time.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace benchkit {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1 << 20;

// A positive whole number from the environment, or the fallback.
inline long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (end && *end == '\0' && value > 0) ? value : fallback;
}

// NIMBREL_BENCH_TINY=1: a few MB that run in seconds, as CI runs every benchmark.
inline bool tinyRun() {
  const char* flag = std::getenv("NIMBREL_BENCH_TINY");
  return flag != nullptr && std::string(flag) == "1";
}

inline double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes transcripts the way Claude Code does: a first prompt, then prompts, streamed
// assistant messages that repeat one message id with growing usage, tool calls and their
// (often large) results, and the small bookkeeping lines in between.
class TranscriptWriter {
 public:
  explicit TranscriptWriter(std::uint64_t seed) : random_(seed) {}

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  double normal(double mean, double spread) {
    return std::normal_distribution<double>(mean, spread)(random_);
  }

  std::string uuid() {
    static const char hex[] = "0123456789abcdef";
    std::string text(36, '-');
    for (int i = 0; i < 36; ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) text[i] = hex[pick(0, 15)];
    }
    return text;
  }

  // Writes about `bytes` of complete lines starting at `start`; gives the time of the last.
  double writeFile(const fs::path& file, const std::string& sessionId, const std::string& cwd,
                   double start, std::uint64_t bytes) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      std::exit(1);
    }
    begin(sessionId, cwd, start);
    std::uint64_t written = 0;
    bool first = true;
    while (written < bytes) {
      left_ = bytes - written;
      line_.clear();
      if (first) {
        userPrompt();
        first = false;
      } else {
        nextLine();
      }
      line_ += '\n';
      std::fwrite(line_.data(), 1, line_.size(), out);
      written += line_.size();
    }
    std::fclose(out);
    return clock_;
  }

  // Starts a new chat: the lines that follow belong to it and begin at `start`.
  void begin(const std::string& sessionId, const std::string& cwd, double start) {
    session_ = sessionId;
    cwd_ = cwd;
    clock_ = start;
    streamLeft_ = 0;
    pendingResults_.clear();
  }

  // About `bytes` of complete lines that go on from where the last file or lines ended.
  std::string lines(std::uint64_t bytes) {
    std::string text;
    while (text.size() < bytes) {
      left_ = bytes - text.size();
      line_.clear();
      nextLine();
      text += line_;
      text += '\n';
    }
    return text;
  }

  double clock() const { return clock_; }

 private:
  void nextLine() {
    clock_ += 0.5 + pick(0, 4000) / 1000.0;
    if (!pendingResults_.empty()) return toolResult();
    if (streamLeft_ > 0) return assistantPart();
    const int roll = pick(0, 99);
    if (roll < 10) return userPrompt();
    if (roll < 18) return bookkeeping();
    startMessage();
    assistantPart();
  }

  std::string timestamp() {
    const auto whole = static_cast<std::time_t>(clock_);
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>((clock_ - static_cast<double>(whole)) * 1000));
    return text;
  }

  // Text as JSON string content: words, escaped line breaks, quotes and tabs.
  void prose(std::size_t bytes) {
    static const char* words[] = {"the",    "function", "returns", "a",           "value",  "when",
                                  "called", "with",     "index",   "std::string", "error:", "line",
                                  "const",  "int",      "test",    "build",       "passed", "{",
                                  "}",      "=>",       "42"};
    const std::size_t end = line_.size() + bytes;
    while (line_.size() < end) {
      const int roll = pick(0, 99);
      if (roll < 8) {
        line_ += "\\n";
      } else if (roll < 10) {
        line_ += "\\\"";
      } else if (roll < 11) {
        line_ += "\\t";
      } else {
        line_ += words[pick(0, static_cast<int>(std::size(words)) - 1)];
      }
      line_ += ' ';
    }
  }

  void envelope() {
    line_ += R"({"parentUuid":")" + uuid() + R"(","isSidechain":false,"userType":"external",)";
    line_ += R"("cwd":")" + cwd_ + R"(","sessionId":")" + session_ +
             R"(","version":"2.0.14","gitBranch":"main",)";
  }

  void userPrompt() {
    envelope();
    line_ += R"("type":"user","message":{"role":"user","content":")";
    prose(static_cast<std::size_t>(pick(20, 600)));
    line_ += R"("},"uuid":")" + uuid() + R"(","timestamp":")" + timestamp() + R"("})";
  }

  void bookkeeping() {
    if (pick(0, 1) == 0) {
      line_ +=
          R"({"type":"system","subtype":"compact_boundary","content":"Conversation compacted",)"
          R"("isMeta":false,"timestamp":")" +
          timestamp() + R"(","uuid":")" + uuid() + R"("})";
    } else {
      envelope();
      line_ +=
          R"("type":"attachment","attachment":{"type":"todo_reminder","content":[],"itemCount":0},)"
          R"("uuid":")" +
          uuid() + R"(","timestamp":")" + timestamp() + R"("})";
    }
  }

  void startMessage() {
    messageId_ = "msg_01" + uuid().substr(0, 22);
    streamLeft_ = pick(1, 4);
    input_ = pick(1, 50);
    cacheRead_ = pick(10000, 150000);
    cacheCreation_ = pick(0, 8000);
    output_ = 1;
  }

  void assistantPart() {
    --streamLeft_;
    output_ += pick(5, 400);
    envelope();
    line_ += R"("message":{"id":")" + messageId_ +
             R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[)";
    const bool last = streamLeft_ == 0;
    std::string toolId;
    if (last && pick(0, 99) < 70) {
      toolId = "toolu_01" + uuid().substr(0, 24);
      line_ += R"({"type":"tool_use","id":")" + toolId + R"(","name":"Bash","input":{"command":")";
      prose(static_cast<std::size_t>(pick(10, 200)));
      line_ += R"(","description":"Run the tests"}})";
      pendingResults_.push_back(toolId);
    } else {
      line_ += R"({"type":"text","text":")";
      prose(static_cast<std::size_t>(pick(50, 1500)));
      line_ += R"("})";
    }
    line_ += R"(],"stop_reason":)";
    line_ += last ? (toolId.empty() ? R"("end_turn")" : R"("tool_use")") : "null";
    line_ += R"(,"stop_sequence":null,"usage":{"input_tokens":)" + std::to_string(input_) +
             R"(,"cache_creation_input_tokens":)" + std::to_string(cacheCreation_) +
             R"(,"cache_read_input_tokens":)" + std::to_string(cacheRead_) +
             R"(,"output_tokens":)" + std::to_string(output_) + R"(,"service_tier":"standard"}},)";
    line_ += R"("requestId":"req_011CT)" + uuid().substr(0, 18) +
             R"(","type":"assistant","uuid":")" + uuid() + R"(","timestamp":")" + timestamp() +
             R"("})";
  }

  // Tool output appears twice, as Claude Code writes it: in the message and in toolUseResult.
  void toolResult() {
    const std::string id = pendingResults_.back();
    pendingResults_.pop_back();
    const int roll = pick(0, 999);
    std::size_t size = static_cast<std::size_t>(pick(200, 6000));
    if (roll < 250) size = static_cast<std::size_t>(pick(6000, 40000));
    if (roll < 40) size = static_cast<std::size_t>(pick(40000, 200000));
    if (roll < 4) size = static_cast<std::size_t>(pick(300000, 1500000));
    // A file ends near its size even when its last output is large.
    size = std::min<std::size_t>(size, std::max<std::uint64_t>(left_, 200));
    envelope();
    line_ += R"("type":"user","message":{"role":"user","content":[{"tool_use_id":")" + id +
             R"(","type":"tool_result","content":")";
    const std::size_t contentStart = line_.size();
    prose(size / 2);
    const std::string content = line_.substr(contentStart);
    line_ += R"(","is_error":false}]},"uuid":")" + uuid() + R"(","timestamp":")" + timestamp() +
             R"(","toolUseResult":{"stdout":")" + content +
             R"(","stderr":"","interrupted":false,"isImage":false}})";
  }

  std::mt19937_64 random_;
  double clock_ = 0;
  std::uint64_t left_ = 0;
  std::string session_;
  std::string cwd_;
  std::string line_;
  std::string messageId_;
  int streamLeft_ = 0;
  int input_ = 0, cacheRead_ = 0, cacheCreation_ = 0, output_ = 0;
  std::vector<std::string> pendingResults_;
};

// Keeps the last finished run of each benchmark under its name and arguments
// ("Scan/first", "StatusProcess/keptCache:1"), and whether any run failed.
class RunsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reported) override {
    ConsoleReporter::ReportRuns(reported);
    for (const auto& run : reported) {
      if (run.error_occurred) failed = true;
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      runs.insert_or_assign(std::move(name), run);
    }
  }

  const Run* find(const std::string& name) const {
    auto found = runs.find(name);
    return found == runs.end() ? nullptr : &found->second;
  }
  // Seconds per iteration, of wall time or of CPU time.
  std::optional<double> seconds(const std::string& name, bool cpu = false) const {
    const Run* run = find(name);
    if (!run) return std::nullopt;
    const double time = cpu ? run->GetAdjustedCPUTime() : run->GetAdjustedRealTime();
    return time / benchmark::GetTimeUnitMultiplier(run->time_unit);
  }

  std::map<std::string, Run> runs;
  bool failed = false;
};

}  // namespace benchkit
