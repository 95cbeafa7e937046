#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "NimbrelProtocol/Models/SessionStatus.hpp"

// The task list Claude Code keeps for one chat: <root>/<session id>/<task>.json.
namespace nimbrel::TaskReader {

// The chat's tasks ordered by id (as whole numbers, then as text); empty when the folder is
// missing, or when the session id is not a plain id that names one folder inside `root`.
std::vector<TaskItem> tasks(const std::string& cliSessionId, const std::filesystem::path& root);

}  // namespace nimbrel::TaskReader
