#pragma once

// Transcript lines are parsed with simdjson's DOM (the hot path). Headers name its types
// through these declarations; only .cpp files include <simdjson.h>.
namespace simdjson::dom {
class element;
class object;
class array;
}  // namespace simdjson::dom
