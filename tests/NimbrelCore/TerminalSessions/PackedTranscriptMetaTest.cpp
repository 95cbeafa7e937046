#include "NimbrelCore/TerminalSessions/PackedTranscriptMeta.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NimbrelCore/TerminalSessions/TranscriptMetaStore.hpp"
#include "tests/Platform/FilesTestSupport.hpp"

namespace nimbrel::packed_transcript_meta_test {
namespace {

// Summaries with every text absent, present or empty, and texts with a zero byte or long.
std::vector<TranscriptMeta> summaries() {
  TranscriptMeta everything;
  everything.entrypoint = "cli";
  everything.cwd = "/home/dev/project";
  everything.firstPrompt = "Fix the build \xE2\x80\xA6";
  everything.title = "A title";
  everything.customTitle = "Mine";
  everything.hasUser = true;
  TranscriptMeta empties;
  empties.entrypoint = "";
  empties.cwd = "";
  empties.customTitle = "";
  TranscriptMeta onlyUser;
  onlyUser.hasUser = true;
  TranscriptMeta lastOnly;
  lastOnly.customTitle = std::string("\0\xC3\xBF\xC3\xBF", 5);
  TranscriptMeta longPrompt;
  longPrompt.firstPrompt = std::string(70000, 'x');
  // Lengths at the edge of what two bytes hold.
  TranscriptMeta edges;
  edges.cwd = std::string(65534, 'c');
  edges.title = std::string(65535, 't');
  TranscriptMeta underEdge;
  underEdge.cwd = std::string(65534, 'c');
  underEdge.hasUser = true;
  return {TranscriptMeta{}, everything, empties, onlyUser, lastOnly, longPrompt, edges, underEdge};
}

TEST(PackedTranscriptMeta, GivesBackWhatItWasMadeFrom) {
  for (const auto& meta : summaries()) {
    const PackedTranscriptMeta packed(meta);
    EXPECT_EQ(packed.view().meta(), meta);
    EXPECT_EQ(packed.name(), "");
    for (const std::string& name :
         std::vector<std::string>{"a.jsonl", "x", std::string(300, 'n')}) {
      const PackedTranscriptMeta named(meta, name);
      EXPECT_EQ(named.view().meta(), meta) << name;
      EXPECT_EQ(named.name(), name);
    }
  }
}

TEST(PackedTranscriptMeta, SummariesLeaveAndReachTheStoreUnchanged) {
  files_test::ScratchFolder scratch;
  const auto file = scratch / "transcript-summaries.json";
  const Date at{1700000000};
  const auto all = summaries();
  {
    TranscriptMetaStore store(file);
    for (std::size_t n = 0; n < all.size(); ++n) {
      const auto path = "/p/" + std::to_string(n) + ".jsonl";
      EXPECT_EQ(store.put(path, n, at, all[n]).view().meta(), all[n]);
    }
    ASSERT_TRUE(store.save());
  }
  TranscriptMetaStore read(file);
  ASSERT_EQ(read.size(), all.size());
  for (std::size_t n = 0; n < all.size(); ++n) {
    const auto found = read.find("/p/" + std::to_string(n) + ".jsonl", n, at);
    ASSERT_TRUE(found) << n;
    EXPECT_EQ(found->view().meta(), all[n]) << n;
  }
}

}  // namespace
}  // namespace nimbrel::packed_transcript_meta_test
