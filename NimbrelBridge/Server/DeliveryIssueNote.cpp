#include "NimbrelBridge/Server/AuditLog.hpp"

namespace nimbrel::bridge {

// Seam: the delivery-issue table lives in the shared model; until it is there no reason is
// recognised and lines carry no "issue" or "advice".
std::optional<IssueNote> deliveryIssueNote(std::string_view) {
  return std::nullopt;
}

}  // namespace nimbrel::bridge
