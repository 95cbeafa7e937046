/*
 * Maps one key byte to calls on the monitor or to a retry request, and returns whether the
 * caller's loop should end.
 */
#include "nimbrel/DashboardKeys.hpp"

#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Retry/RetryRequest.hpp"

namespace nimbrel::cli {

bool dashboardKey(char key, Monitor& monitor) {
  switch (key) {
    case 'q':
      return true;
    case 'r':
      monitor.signal(true);
      for (const auto& login : monitor.usageLogins(monitor.config())) {
        if (login.status.wantsClick(login.access)) monitor.readClaudeLogin(login.dir.profileId());
      }
      return false;
    case 'R':
      // Appended before the signal, so the poll asked for next can already find the request.
      RetryRequest::append(RetryRequest::all(), Paths::retryRequest());
      monitor.signal(true);
      return false;
    default:
      return false;
  }
}

}  // namespace nimbrel::cli
