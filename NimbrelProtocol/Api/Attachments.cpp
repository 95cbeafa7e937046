#include "NimbrelProtocol/Api/Attachments.hpp"

#include "NimbrelProtocol/Api/TextEdges.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {

std::string NewChatAttachments::prompt(std::string_view text,
                                       const std::vector<std::string>& files) {
  if (files.empty()) return std::string(text);
  std::string block(heading);
  for (const auto& file : files) {
    block += "\n- ";
    block += file;
  }
  const std::string_view kept = textEdges::trimEnd(text, unicode::isWhitespace);
  if (kept.empty()) return block;
  return std::string(kept) + "\n\n" + block;
}

std::string NewChatAttachments::tooManySentence() {
  return "Attach up to " + std::to_string(maxCount) + " files";
}

NIMBREL_JSON_DEFINE(RunCommandBody)

}  // namespace nimbrel
