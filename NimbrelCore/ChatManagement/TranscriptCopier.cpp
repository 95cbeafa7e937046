#include "NimbrelCore/ChatManagement/TranscriptCopier.hpp"

#include "NimbrelCore/Base/SessionIds.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::TranscriptCopier {

namespace fs = std::filesystem;

namespace transcript_copier_detail {

// Far above any real transcript; the copy holds it in memory whole.
constexpr std::uint64_t kCopyLimit = 1024ull * 1024 * 1024;

void rewriteLine(std::string_view line, const std::string& from, const std::string& to,
                 std::string& out) {
  if (line.find('{') == std::string_view::npos) {
    out += line;
    return;
  }
  auto node = json::parse(line);
  if (node && node->is_object()) {
    auto id = node->find("sessionId");
    if (id != node->end() && id->is_string() && id->get<std::string>() == from) {
      (*node)["sessionId"] = to;
      if (auto text = json::write(*node, json::Style::outside())) {
        out += *text;
        return;
      }
    }
  }
  out += line;
}

}  // namespace transcript_copier_detail

using namespace transcript_copier_detail;

std::string rewrite(std::string_view bytes, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(bytes.size() + 64);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = bytes.find('\n', start);
    rewriteLine(
        bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
        from, to, out);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

std::variant<Copy, RetryError> copy(const fs::path& source, const std::string& oldSessionId,
                                    const fs::path& toConfigDir, const std::string& newSessionId) {
  if (!isSessionIdText(oldSessionId) || !isSessionIdText(newSessionId)) {
    return RetryError{"A session id isn't a valid id", true, false};
  }
  std::error_code error;
  if (!fs::exists(source, error)) {
    return RetryError{"The chat's transcript wasn't found on the Mac", true, false};
  }
  const fs::path folder = toConfigDir / "projects" / source.parent_path().filename();
  const fs::path target = folder / (newSessionId + ".jsonl");
  if (fs::exists(fs::symlink_status(target, error))) {
    return RetryError{"A transcript with that id already exists", true, false};
  }
  auto failed = [](const std::string& why) {
    return RetryError{"Couldn't copy the chat: " + why, false, false};
  };
  if (auto made = ensureFolder(folder); !made) return failed(made.error().message);
  auto bytes = readOutsideFile(source, kCopyLimit);
  if (!bytes) return failed("could not read " + source.string());
  const std::string rewritten = rewrite(*bytes, oldSessionId, newSessionId);
  auto file = AtomicFile::create(target, 0600);
  if (!file) return failed(file.error().message);
  if (auto wrote = file->write(rewritten); !wrote) return failed(wrote.error().message);
  if (auto committed = file->commit(false); !committed) return failed(committed.error().message);

  const fs::path companion = source.parent_path() / oldSessionId;
  if (fs::is_directory(fs::symlink_status(companion, error))) {
    fs::copy(companion, folder / newSessionId, fs::copy_options::recursive, error);  // best effort
  }
  return Copy{newSessionId, target};
}

}  // namespace nimbrel::TranscriptCopier
