/*
 * Provides the JSON conversion of the draft, scheduled-continue and edit-note structs.
 */
#include "NimbrelProtocol/Models/Drafts.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(ChatDraft)
NIMBREL_JSON_DEFINE(ScheduledContinue)
NIMBREL_JSON_DEFINE(ChatEditNote)

}  // namespace nimbrel
