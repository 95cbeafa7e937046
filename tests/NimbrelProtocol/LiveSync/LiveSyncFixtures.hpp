#pragma once

// Seeded snapshots for the live-sync tests and benchmark: every id unique, every field that
// travels filled now and then, and changed copies that exercise every kind of op.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"
#include "NimbrelProtocol/Models/SnapshotFixtures.hpp"

namespace nimbrel::testing {

class SnapshotGenerator {
 public:
  explicit SnapshotGenerator(std::uint64_t seed) : rng_(seed) {}

  Snapshot make(int accounts, int chatsPerAccount) {
    Snapshot snapshot = emptySnapshot(t0 + fraction());
    for (int a = 0; a < accounts; ++a) {
      AccountStatus account = accountFor(fresh("profile"));
      account.tokens5h = number();
      account.fiveHour.percent = number();
      for (int c = 0; c < chatsPerAccount; ++c) account.sessions.push_back(chat(account.id()));
      snapshot.accounts.push_back(std::move(account));
    }
    for (int i = 0; i < 3; ++i) snapshot.prompts.push_back(prompt());
    for (int i = 0; i < 2; ++i) snapshot.replies.push_back(replyTo(fresh("reply"), "chat"));
    snapshot.drafts.emplace(fresh("chat"), draft());
    snapshot.queue = {queuedIn(fresh("chat"), "p")};
    snapshot.systemLevel = HealthLevel::warn;
    snapshot.profiles = {profileFor("default")};
    return snapshot;
  }

  std::vector<Job> jobs(int count) {
    std::vector<Job> list;
    for (int i = 0; i < count; ++i) {
      list.push_back(Job{fresh("job"), fresh("cid"), "reply", std::nullopt, JobStatus::running,
                         std::nullopt, Date{t0 + fraction()}});
    }
    return list;
  }

  // A later snapshot of the same Mac: each kind of change happens now and then; sometimes
  // only the time moves.
  Snapshot mutate(const Snapshot& base) {
    Snapshot next = base;
    next.at = base.at + 15;
    if (chance(0.15)) return next;
    for (auto& account : next.accounts) {
      for (auto& c : account.sessions) changeChat(c);
      if (chance(0.2) && !account.sessions.empty())
        account.sessions.erase(account.sessions.begin() + pick(account.sessions.size()));
      if (chance(0.2)) account.sessions.push_back(chat(account.id()));
      if (chance(0.2)) std::shuffle(account.sessions.begin(), account.sessions.end(), rng_);
      if (chance(0.2)) account.tokens5h = number();
    }
    if (chance(0.15) && next.accounts.size() > 1) next.accounts.erase(next.accounts.begin());
    if (chance(0.15)) {
      AccountStatus account = accountFor(fresh("profile"));
      account.sessions.push_back(chat(account.id()));
      next.accounts.push_back(std::move(account));
    }
    if (chance(0.2)) std::shuffle(next.accounts.begin(), next.accounts.end(), rng_);
    if (chance(0.3) && !next.prompts.empty()) next.prompts.pop_back();
    if (chance(0.3)) next.prompts.push_back(prompt());
    if (chance(0.2) && !next.prompts.empty()) next.prompts.front().summary = fresh("summary");
    if (chance(0.3) && !next.replies.empty()) next.replies.erase(next.replies.begin());
    if (chance(0.3)) next.replies.push_back(replyTo(fresh("reply"), "chat"));
    if (chance(0.3) && !next.drafts.empty()) next.drafts.begin()->second.at = next.at;
    if (chance(0.2) && !next.drafts.empty()) next.drafts.erase(next.drafts.begin());
    if (chance(0.2)) next.drafts.emplace(fresh("chat"), draft());
    if (chance(0.3)) {
      next.systemLevel = next.systemLevel ? std::nullopt : std::optional(HealthLevel::critical);
    }
    if (chance(0.2)) next.newChat = next.newChat ? std::nullopt : std::optional(NewChatSupport{});
    if (chance(0.2)) next.engineOwner = !next.engineOwner;
    if (chance(0.2)) next.queue.push_back(queuedIn(fresh("chat"), "p"));
    if (chance(0.1)) next.hiddenAccounts.push_back(HiddenAccount{fresh("hidden"), "Old", {}});
    return next;
  }

  std::vector<Job> mutate(std::vector<Job> jobs) {
    if (chance(0.3) && !jobs.empty()) jobs.front().status = JobStatus::done;
    if (chance(0.2) && !jobs.empty()) jobs.pop_back();
    if (chance(0.3)) jobs.push_back(this->jobs(1).front());
    return jobs;
  }

  SessionStatus chat(const std::string& profileId) {
    SessionStatus c = chatIn(fresh("chat"), profileId, t0 + fraction());
    c.activity = static_cast<SessionStatus::Activity>(pick(4));
    c.tokens5h = number();
    c.tokens7d = number();
    if (chance(0.5)) c.tasks = {TaskItem{fresh("task"), "Build", std::nullopt, {}}};
    if (chance(0.5)) c.work = work();
    if (chance(0.5)) c.tail.last = TranscriptTail::Last::assistantDone;
    return c;
  }

 private:
  void changeChat(SessionStatus& c) {
    if (chance(0.2)) c.tokens5h = number();
    if (chance(0.1)) c.activity = static_cast<SessionStatus::Activity>(pick(4));
    if (chance(0.1)) c.work = c.work ? std::nullopt : std::optional(work());
    if (chance(0.1) && c.work)
      c.work->running.push_back(RunningTool{fresh("tool"), "Bash", "", {}});
    if (chance(0.1)) c.tasks.clear();
    if (chance(0.1)) c.info.lastActivityAt = c.info.lastActivityAt + 1.5;
    if (chance(0.05)) c.tail.lastAt = Date{t0};
    if (chance(0.05)) c.info.title = fresh("title");  // no patch can carry it
  }

  PendingPrompt prompt() {
    PendingPrompt p = promptIn(fresh("prompt"), "default", t0 + fraction());
    if (chance(0.5)) p.viewOnly = true;
    return p;
  }

  ChatDraft draft() { return ChatDraft{fresh("text"), ChatDraft::Source::phone, Date{t0}}; }

  LiveWork work() {
    LiveWork w;
    w.running = {RunningTool{fresh("tool"), "Bash", "npm test", Date{t0}}};
    return w;
  }

  std::string fresh(const std::string& prefix) { return prefix + "-" + std::to_string(next_++); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  size_t pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(rng_); }
  double number() { return std::uniform_real_distribution<double>(0, 1e6)(rng_); }
  double fraction() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  std::mt19937_64 rng_;
  int next_ = 0;
};

// A frame sent and received through the codec, as a peer that accepts compression gets it.
inline LiveFrame throughWire(const LiveFrame& frame, bool* wasBinary = nullptr) {
  auto wire = LiveCodec::encode(frame, true);
  if (!wire) throw std::runtime_error(wire.error().message);
  if (wasBinary) *wasBinary = wire->kind == LiveWire::Kind::binary;
  auto decoded = LiveCodec::decode(*wire);
  if (!decoded) throw std::runtime_error(decoded.error().message);
  return *decoded;
}

}  // namespace nimbrel::testing
