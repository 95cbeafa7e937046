/*
 * Holds the JSON definitions for rate-limit hits and transcript tails.
 */
#include "NimbrelProtocol/Models/TranscriptTail.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(RateLimitHit)
NIMBREL_JSON_DEFINE(TranscriptTail)

}  // namespace nimbrel
