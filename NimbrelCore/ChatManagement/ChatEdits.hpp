#pragma once

#include <string>

#include "NimbrelProtocol/Models/ChatManage.hpp"

namespace nimbrel {

// The sentence that reports the edit as it stands: its waiting line while pending; "Renamed
// “Old” to “New”" or "Archived “T”" (with where a copy is kept) once done; "Couldn't archive
// “T”: " and the note, or "unknown error", once failed.
std::string outcome(const ChatEdit& edit);

}  // namespace nimbrel
