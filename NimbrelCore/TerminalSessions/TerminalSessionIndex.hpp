#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "NimbrelCore/Base/DirectoryListings.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelCore/TerminalSessions/RegistryEntry.hpp"
#include "NimbrelCore/TerminalSessions/TranscriptMeta.hpp"
#include "NimbrelCore/TerminalSessions/TranscriptMetaStore.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"

namespace nimbrel {

// The terminal chats of one Claude Code configuration directory: those whose transcript
// changed within a window and those whose `claude` process runs now. Keeps its listings and
// transcript summaries between calls so that a poll touches few files. One owner, one thread
// at a time.
class TerminalSessionIndex {
 public:
  using Liveness = std::function<bool(const RegistryEntry&)>;

  static constexpr double window = 604800;  // seven days

  // Without `isAlive` the index asks the kernel (processAlive). Transcript summaries are kept
  // in `summaries`, which several indexes may share; without one, in memory only.
  TerminalSessionIndex(std::filesystem::path registryDir, std::filesystem::path projectsDir,
                       Liveness isAlive = nullptr,
                       std::shared_ptr<TranscriptMetaStore> summaries = nullptr);
  explicit TerminalSessionIndex(const CLIConfigDir& dir, Liveness isAlive = nullptr,
                                std::shared_ptr<TranscriptMetaStore> summaries = nullptr);

  // Every valid entry of the registry folder, in listing order; read afresh on every call.
  std::vector<RegistryEntry> registry() const;
  // The entries of registry() that are not desktop runs and pass the liveness test.
  std::vector<RegistryEntry> liveEntries() const;
  // Whether the entry's process still runs and is the one that wrote the entry.
  static bool processAlive(const RegistryEntry& entry);
  // Starts the threads that look at the listed transcripts, kept for the process's life, ahead
  // of the first listing; that listing starts them otherwise.
  static void startExaminers();

  // The chats worth showing, newest activity first, stamped with the account and profile ids.
  // Session ids in `excluding` are never listed.
  std::vector<SessionInfo> sessions(const std::set<std::string>& excluding,
                                    const std::vector<RegistryEntry>& live,
                                    const std::string& accountUuid, const std::string& profileId,
                                    Date now, double window);

  // Whether the chats of a call are kept for the next, which then builds again only those whose
  // inputs changed. On by default; an owner that calls once spares the copies.
  void keepChats(bool keep) { keepChats_ = keep; }
  // Whether chats come without their title, working folder and account, which describe() then
  // gives to those that are shown. Off by default; an owner that shows few of many chats spares
  // the strings of the others.
  void describeLater(bool later) { describeLater_ = later; }
  // Gives a chat of the last call the title, working folder and account that call would have
  // given it whole. A chat the last listing does not hold is left as it is.
  void describe(SessionInfo& chat);
  // Folders other walkers read are taken from `shared` (see DirectoryListings::shareWith). Set
  // before the first call.
  void shareListings(std::shared_ptr<SharedListings> shared) {
    listings_.shareWith(std::move(shared));
  }

  // A transcript whose summary is wanted, where the summary goes, and whether a read of the
  // whole file gave it.
  struct WholeRead {
    std::string_view path;
    std::uint64_t size = 0;
    TranscriptMeta* meta = nullptr;
    bool read = false;
  };
  // Reads transcripts whole where that is to be done anyway, giving the summaries of those it
  // read; the index reads the others' summaries itself. None by default.
  using WholeReads = std::function<void(std::vector<WholeRead>&)>;
  void readWholeWith(WholeReads reads) { wholeReads_ = std::move(reads); }

  // Lists the transcripts anew (directories whose modification time is unchanged give their
  // cached names).
  void listFiles();
  // The summary of one transcript, read again only when its size or `mtime` changed.
  TranscriptMeta transcriptMeta(const std::string& transcript, Date mtime);

  // The summary of a transcript of `size` bytes, from at most its first 64 KiB and last 256 KiB.
  static TranscriptMeta readMeta(const std::filesystem::path& transcript, std::uint64_t size);
  // The first non-empty line of `text`, trimmed, at most `count` characters ("…" at the end
  // when shortened).
  static std::string clip(std::string_view text, size_t count);

  // How many transcripts were read (not found in the summary cache) so far.
  std::int64_t transcriptReads() const { return transcriptReads_; }
  const std::filesystem::path& registryDir() const { return registryDir_; }
  const std::filesystem::path& projectsDir() const { return projectsDir_; }

 private:
  struct ListedFile {
    const char* pathData = nullptr;  // in the listing's text, a zero byte after it
    Date mtime;
    std::uint64_t size = 0;      // as the last call saw it
    std::uint32_t folder = 0;    // in folders_
    std::uint16_t nameAt = 0;    // where the file's name starts in its path
    std::uint16_t pathSize = 0;  // no path the system takes is longer

    std::string_view path() const { return {pathData, pathSize}; }

    // The chat's session id: the file's name without its ending.
    std::string_view sessionId() const;
  };
  // The chat built from one listed transcript and everything that went into it; nothing when
  // the transcript gives no chat.
  struct BuiltChat {
    std::string path;
    std::uint64_t size = 0;
    Date mtime;
    std::optional<RegistryEntry> entry;
    std::optional<SessionInfo> chat;
    std::uint64_t call = 0;  // the last call that showed it

    bool builtFrom(std::string_view atPath, std::uint64_t atSize, Date atMtime) const {
      return size == atSize && mtime == atMtime && path == atPath;
    }
  };

  // A listed transcript that a call shows, with its size at this call's look and its summary
  // once known.
  struct Candidate {
    std::string_view sessionId;
    ListedFile* file;
    const RegistryEntry* entry;
    std::uint64_t size = 0;
    const PackedTranscriptMeta* meta = nullptr;
    Date activity;              // the chat's last activity, held here for sorting
    bool builtCurrent = false;  // its kept chat was built from the file as it is
  };
  // When a chat last did something: its transcript's time, or its registry entry's when later.
  static Date lastActivityOf(const ListedFile& file, const RegistryEntry* entry);

  // Whether a listed transcript gives a chat.
  static bool makesChat(const TranscriptMetaView& meta, const RegistryEntry* entry);
  // Fills the chat of a listed transcript that gives one, with its details unless they are
  // described later.
  void fillChat(SessionInfo& session, std::string_view sessionId, const ListedFile& file,
                const TranscriptMetaView& meta, const RegistryEntry* entry,
                const std::string& accountUuid, const std::string& profileId) const;
  // The title, working folder and account of a chat.
  static void fillDetails(SessionInfo& session, const TranscriptMetaView& meta,
                          const RegistryEntry* entry, const std::string& accountUuid);
  // The chat of one listed transcript, nothing when it gives none.
  std::optional<SessionInfo> buildChat(std::string_view sessionId, const ListedFile& file,
                                       const TranscriptMetaView& meta, const RegistryEntry* entry,
                                       const std::string& accountUuid,
                                       const std::string& profileId) const;

  // Finds the summaries of the candidates whose kept chat is not current, reading on several
  // threads those the store does not hold for their size and time.
  void readMissingMeta(std::vector<Candidate>& candidates);
  // The stored summary of a transcript, read first when the store has none for its size and
  // time. Valid until the store next changes.
  const PackedTranscriptMeta& metaOf(std::string_view path, std::uint64_t size, Date mtime);
  // The candidate's summary: the one found for it, or else as above.
  const PackedTranscriptMeta& metaOf(const Candidate& candidate);

  std::filesystem::path registryDir_;
  std::filesystem::path projectsDir_;
  Liveness isAlive_;
  std::shared_ptr<TranscriptMetaStore> summaries_;
  // The listed transcripts in session id order, one per id, and the text their paths are in. A
  // poll's file memo views their paths: they change only when a call lists anew, at most once
  // per call.
  std::vector<ListedFile> files_;
  std::unique_ptr<char[]> listedPaths_;
  // The listed transcript of a session id, if any.
  const ListedFile* listedFile(std::string_view sessionId) const;
  // The project folders of the last listing.
  std::vector<std::string> folders_;
  // By session id: the chats of the last call, rebuilt only when one of their inputs changed.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, BuiltChat, IdHash, std::equal_to<>> built_;
  // The account and profile the kept chats carry, and whether they were described whole;
  // another pair, or the other way, starts them afresh.
  std::string builtAccountUuid_;
  std::string builtProfileId_;
  bool builtDescribed_ = true;
  // The running process of each chat of the last call that has one.
  std::vector<RegistryEntry> runningAtLastCall_;
  std::uint64_t calls_ = 0;
  bool keepChats_ = true;
  bool describeLater_ = false;
  Date listedAt_ = Date::distantPast();
  DirectoryListings listings_;
  std::int64_t transcriptReads_ = 0;
  WholeReads wholeReads_;
};

// The terminal chats of the default configuration directory as a profile: "terminal",
// "Terminal", Claude Code's configuration folder, no launcher.
Profile terminalProfile();

}  // namespace nimbrel
