#pragma once

#include <string>

#include "NimbrelProtocol/Models/Snapshot.hpp"
#include "Platform/Expected.hpp"
#include "nimbrel/Args.hpp"

// The commands; each gives the process's exit status.
namespace nimbrel::cli {

int statusCommand(const Args& args);
int profilesCommand(const Args& args);
int terminalCommand(const Args& args);
int queueCommand(const Args& args);
int retryCommand(const Args& args);
int modeCommand(const Args& args);
int promptHookCommand(const Args& args);
int promptToolCommand(const Args& args);
int hookEventCommand(const Args& args);
int setTokenCommand(const Args& args);
int setApnsKeyCommand(const Args& args);
int probeCommand(const Args& args);
int probePromptCommand(const Args& args);
int moveCommand(const Args& args);
int movesCommand(const Args& args);
// The live dashboard, until q or an interrupt.
int watchCommand(const Args& args);

// What `status --json` prints: the snapshot as indented JSON with sorted keys and ISO 8601
// dates, and a line feed; or the one sentence saying why it can't be written.
Expected<std::string> statusJson(const Snapshot& snapshot);

}  // namespace nimbrel::cli
