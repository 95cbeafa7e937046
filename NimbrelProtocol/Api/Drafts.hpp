#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/Drafts.hpp"

namespace nimbrel {

// The phone composer's text for one chat, sent to the Mac.
struct DraftBody {
  std::string text;

  template <class V>
  void fields(V& v) {
    v("text", text);
  }
  bool operator==(const DraftBody&) const = default;
};
NIMBREL_JSON(DraftBody)

// What the phone's composer shows when a draft arrives from the Mac: desktop text follows the
// person to the phone, and never replaces what they typed on the phone.
namespace DraftMerge {
inline constexpr size_t maxLength = 20000;

bool isBlank(std::string_view text);

// The text the composer should hold now, or nothing to leave it as it is.
std::optional<std::string> composer(const std::string& local,
                                    const std::optional<std::string>& prefilled,
                                    std::optional<Date> localAt,
                                    const std::optional<ChatDraft>& remote);
}  // namespace DraftMerge

}  // namespace nimbrel
