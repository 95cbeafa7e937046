#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"
#include "NimbrelProtocol/Models/PendingMove.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"

namespace nimbrel {

// What one poll keeps while it runs; nothing of it survives the poll.
struct PollState {
  Date now;
  std::vector<Date> deadlines;
  // Profile id to the account key that ties profiles to one signed-in account.
  std::map<std::string, std::string> accountMap;
  std::set<std::string> live;
  std::set<std::string> busy;
  std::set<std::string> idle;
  std::set<std::string> liveCliIds;
  std::vector<ClaudeProcesses::Instance> instances;
  std::vector<CLIConfigDir> dirs;
  std::vector<const CLIConfigDir*> chatDirs;
  std::map<std::string, std::filesystem::path> tasksFolders;
  // Profile id to the index that listed its terminal chats, which describes those shown.
  std::map<std::string, TerminalSessionIndex*> terminalIndexes;
  std::vector<SessionInfo> chats;
  std::vector<PendingMove> moves;
  // The edits still to be made, by chat id.
  std::map<std::string, ChatEdit> edits;

  std::vector<AccountStatus> accounts;
  std::vector<SessionStatus> statuses;
  std::vector<PendingPrompt> prompts;
};

}  // namespace nimbrel
