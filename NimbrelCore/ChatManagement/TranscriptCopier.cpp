/*
 * Makes a copy of a chat's line-by-line JSON transcript under a new session id. The copy function
 * checks both ids, the source and the target before it writes, reads the source whole, passes it
 * through rewrite, and commits the result as one new file. Then copyFolder walks the companion
 * folder, sharing one entry counter across its recursion. The companion step comes last and its
 * result is dropped, so a partial companion copy still returns success.
 */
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
  // Text without a brace cannot hold an object, so it skips the parse and is copied as it stands.
  if (line.find('{') == std::string_view::npos) {
    out += line;
    return;
  }
  auto node = json::parse(line);
  if (node && node->is_object()) {
    auto id = node->find("sessionId");
    // The id must match exactly and sit at the top level; the same id deeper inside the object, or
    // in another field, stays as it was. A line that matches is written out again from the tree,
    // so its spacing may change.
    if (id != node->end() && id->is_string() && id->get<std::string>() == from) {
      (*node)["sessionId"] = to;
      // When the changed tree cannot be written as text, control falls through and the original
      // line is kept, old id included.
      if (auto text = json::write(*node, json::Style::outside())) {
        out += *text;
        return;
      }
    }
  }
  out += line;
}

// The companion folder's copy stops at these: far beyond a real chat's files, and a bound on
// what an odd tree can cost.
constexpr int kCompanionDepth = 16;
constexpr std::size_t kCompanionEntries = 10000;

// Copies the folder's plain files and folders; a link is never followed and is left out, as is
// anything that is neither a file nor a folder. False once the walk met one of its bounds.
bool copyFolder(const fs::path& from, const fs::path& to, int depth, std::size_t& entries) {
  // The companion folder itself is depth 0, so depths 0 to 16 are copied and a folder at depth 17
  // ends the whole walk.
  if (depth > kCompanionDepth) return false;
  if (!ensureFolder(to, 0700)) return false;
  std::error_code error;
  fs::directory_iterator it(from, error);
  // A folder that cannot be listed counts as done, leaving an empty folder in the copy, so that
  // its siblings are still copied.
  if (error) return true;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    // The counter covers the whole tree, not one folder, and links that are left out count too.
    // The 10001st entry stops the walk, and false passes up through every caller.
    if (++entries > kCompanionEntries) return false;
    const fs::path item = it->path();
    // symlink_status describes the entry itself, so a link to a folder is not taken for a folder
    // here.
    const auto status = fs::symlink_status(item, error);
    if (error) continue;
    if (fs::is_directory(status)) {
      if (!copyFolder(item, to / item.filename(), depth + 1, entries)) return false;
    } else if (fs::is_regular_file(status)) {
      if (auto bytes = readOutsideFile(item, kCopyLimit)) {
        (void)writeFileAtomically(to / item.filename(), *bytes, 0600);
      }
    }
  }
  return true;
}

}  // namespace transcript_copier_detail

using namespace transcript_copier_detail;

std::string rewrite(std::string_view bytes, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(bytes.size() + 64);
  std::size_t start = 0;
  // Each pass handles one piece between line feeds. "a\nb\n" gives "a", "b" and an empty last
  // piece; no feed is added after the last piece, so a final line feed is neither lost nor
  // invented.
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
  // This check has to come before the paths are built, because both ids are joined into them
  // below.
  if (!isSessionIdText(oldSessionId) || !isSessionIdText(newSessionId)) {
    return RetryError{"A session id isn't a valid id", true, false};
  }
  std::error_code error;
  if (!fs::exists(source, error)) {
    return RetryError{"The chat's transcript wasn't found on the Mac", true, false};
  }
  // The source's parent folder name is kept: a source in "projects/work" lands in "projects/work"
  // under the new configuration directory.
  const fs::path folder = toConfigDir / "projects" / source.parent_path().filename();
  const fs::path target = folder / (newSessionId + ".jsonl");
  // The link itself is looked at, so even a link that leads nowhere counts as an existing
  // transcript.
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
    std::size_t entries = 0;
    (void)copyFolder(companion, folder / newSessionId, 0, entries);  // best effort
  }
  return Copy{newSessionId, target};
}

}  // namespace nimbrel::TranscriptCopier
