#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel {

// The body of every error reply of the phone API: one sentence for the person.
struct WireError {
  std::string error;

  Error toError() const { return Error{error}; }
  // The sentence a refused command reports: the body's error, else "Refused (<status>)".
  static std::string refusalText(int status, std::string_view body);

  template <class V>
  void fields(V& v) {
    v("error", error);
  }
  bool operator==(const WireError&) const = default;
};
NIMBREL_JSON(WireError)

// The answer to a stored upload.
struct UploadResponse {
  std::string id;
  std::string name;
  std::int64_t size = 0;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("size", size);
  }
  bool operator==(const UploadResponse&) const = default;
};
NIMBREL_JSON(UploadResponse)

}  // namespace nimbrel
