#pragma once

#include <filesystem>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"

namespace nimbrel {

// chat-edits.json: the queue of chat edits, oldest first.
struct ChatEditsFile {
  std::vector<ChatEdit> edits;
  template <class V>
  void fields(V& v) {
    v("edits", edits);
  }
  bool operator==(const ChatEditsFile&) const = default;
};
NIMBREL_JSON(ChatEditsFile)

// A read that changes nothing and takes no lock: a missing, unreadable or undecodable file
// gives an empty list.
std::vector<ChatEdit> pendingEdits(const std::filesystem::path& file);

}  // namespace nimbrel
