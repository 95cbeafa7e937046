#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"

namespace nimbrel::bridge {

// Which waiting prompts to announce (each once a day at most) and which announced ones to
// withdraw because they stopped waiting. A plain value the host keeps and updates.
struct PromptPushLedger {
  struct Update {
    std::vector<PendingPrompt> push;   // to announce, in the order given
    std::vector<std::string> cleared;  // no longer waiting, sorted
  };

  static constexpr double memory = 86400;

  std::map<std::string, Date> seen;  // announced prompts and when
  std::set<std::string> pending;     // the ids of the last update

  Update update(const std::vector<PendingPrompt>& prompts, Date now);
};

}  // namespace nimbrel::bridge
