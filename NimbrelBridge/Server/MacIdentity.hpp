#pragma once

#include <filesystem>
#include <string>

// This machine's stable id for the phones: "mac-" and 16 lower-case hex digits, made once and
// kept as plain text in a file the host names.
namespace nimbrel::bridge::MacIdentity {

// The id in the file (trimmed, any non-empty text), or a new one written there atomically.
// Never fails; when the file cannot be written the new id is still given.
std::string load(const std::filesystem::path& file);

}  // namespace nimbrel::bridge::MacIdentity
