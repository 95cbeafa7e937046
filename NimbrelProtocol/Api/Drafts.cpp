#include "NimbrelProtocol/Api/Drafts.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {

bool DraftMerge::isBlank(std::string_view text) {
  return unicode::trimmed(text).empty();
}

std::optional<std::string> DraftMerge::composer(const std::string& local,
                                                const std::optional<std::string>& prefilled,
                                                std::optional<Date> localAt,
                                                const std::optional<ChatDraft>& remote) {
  const bool stillPrefilled = prefilled && local == *prefilled;
  if (!isBlank(local) && !stillPrefilled) return std::nullopt;
  if (remote && remote->source == ChatDraft::Source::desktop && !isBlank(remote->text)) {
    if (remote->text == local) return std::nullopt;
    if (stillPrefilled) return remote->text;
    if (localAt && *localAt >= remote->at) return std::nullopt;
    return remote->text;
  }
  if (stillPrefilled && !local.empty()) return std::string();
  return std::nullopt;
}

NIMBREL_JSON_DEFINE(DraftBody)

}  // namespace nimbrel
