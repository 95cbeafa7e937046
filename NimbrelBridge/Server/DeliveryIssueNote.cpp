#include "NimbrelBridge/Server/AuditLog.hpp"
#include "NimbrelProtocol/Models/DeliveryIssue.hpp"

namespace nimbrel::bridge {

std::optional<IssueNote> deliveryIssueNote(std::string_view reason) {
  if (reason.empty()) return std::nullopt;
  const auto issue = issueFromReason(std::string(reason));
  if (!issue || *issue == DeliveryIssue::alreadyAnswered) return std::nullopt;
  return IssueNote{std::string(json::rawValue(*issue)), std::string(advice(*issue))};
}

}  // namespace nimbrel::bridge
