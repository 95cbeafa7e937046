#pragma once

#include <optional>
#include <string_view>

#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

// Whether the machine should be kept awake, and why. The host holds whatever keeps it awake.
namespace nimbrel::KeepAwake {

enum class Reason { chatsRunning, paired };

std::string_view text(Reason reason);
// Exactly "chatsRunning" or "paired"; nothing for any other text.
std::optional<Reason> reasonNamed(std::string_view text);

// Nothing without a paired phone. Mains power matters only to the `paired` reason.
std::optional<Reason> reason(const Config& config, bool paired, bool onAC,
                             const std::optional<Snapshot>& snapshot);

// A permission prompt waits, or a chat works, waits or has live work running.
bool chatsRunning(const Snapshot& snapshot);

}  // namespace nimbrel::KeepAwake
