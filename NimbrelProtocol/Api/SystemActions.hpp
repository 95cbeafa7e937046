/*
 * Declares the request bodies of the health actions as plain records, each naming its JSON keys in
 * one `fields` list that serves both reading and writing.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// The phone's health actions: a request id and one payload each, carried unchecked.

struct QuitAppBody {
  std::string requestId;
  std::string appId;

  // The visitor gets each key with a reference to its member, so it can write the value or fill it
  // in. The key strings are the wire format.
  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("appId", appId);
  }
  bool operator==(const QuitAppBody&) const = default;
};
NIMBREL_JSON(QuitAppBody)

struct KillBody {
  std::string requestId;
  // The same width as the pids in AppUsage, so one taken from a reading fits unchanged.
  std::int32_t pid = 0;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("pid", pid);
  }
  bool operator==(const KillBody&) const = default;
};
NIMBREL_JSON(KillBody)

struct CleanBody {
  std::string requestId;
  std::vector<std::string> targets;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("targets", targets);
  }
  bool operator==(const CleanBody&) const = default;
};
NIMBREL_JSON(CleanBody)

struct AutoActBody {
  std::string requestId;
  bool enabled = false;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("enabled", enabled);
  }
  bool operator==(const AutoActBody&) const = default;
};
NIMBREL_JSON(AutoActBody)

}  // namespace nimbrel
