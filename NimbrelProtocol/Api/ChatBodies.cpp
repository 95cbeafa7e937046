#include "NimbrelProtocol/Api/ChatBodies.hpp"

#include "NimbrelProtocol/Api/Attachments.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {

std::optional<std::string> ReplyBody::textToSend(const std::vector<std::string>& files) const {
  std::string result = NewChatAttachments::prompt(text, files);
  if (unicode::trimmed(result).empty()) return std::nullopt;
  return result;
}

NIMBREL_JSON_DEFINE(ReplyBody)
NIMBREL_JSON_DEFINE(PromptAnswerBody)
NIMBREL_JSON_DEFINE(NewChatBody)

}  // namespace nimbrel
