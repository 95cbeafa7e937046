#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"

namespace nimbrel::scripted_exec {

struct Call {
  std::string executable;
  std::vector<std::string> args;
};

// A process runner that answers from a script and records every call.
class ScriptedExec {
 public:
  using Answer = std::function<ExecResult(const Call&)>;
  explicit ScriptedExec(Answer answer) : answer_(std::move(answer)) {}

  ExecFunction function() {
    return [this](const std::string& exe, const std::vector<std::string>& args) {
      std::lock_guard lock(mutex_);
      calls_.push_back({exe, args});
      return answer_(calls_.back());
    };
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<Call> calls_;
};

// The first argument after "-e" when the call runs a script; the tmux subcommand otherwise.
inline std::string verb(const Call& call) {
  if (call.executable == "/usr/bin/osascript") return "osascript";
  return call.args.empty() ? std::string() : call.args.front();
}

}  // namespace nimbrel::scripted_exec
