#include "NimbrelCore/TerminalSessions/TranscriptMetaStore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Platform/FilesTestSupport.hpp"

namespace nimbrel::transcript_meta_store_test {
namespace {

TranscriptMeta titled(const std::string& title) {
  TranscriptMeta meta;
  meta.title = title;
  return meta;
}

// Looks after puts, replacements and prunes, in the order a running index makes them.
TEST(TranscriptMetaStore, FindsWhatWasPutAndForgetsWhatWasPruned) {
  TranscriptMetaStore store;
  const Date at{1700000000};
  EXPECT_FALSE(store.find("/p/a.jsonl", 1, at));

  store.put("/p/a.jsonl", 1, at, titled("a"));
  store.put("/q/b.jsonl", 2, at, titled("b"));
  ASSERT_TRUE(store.find("/p/a.jsonl", 1, at));
  EXPECT_EQ(store.find("/p/a.jsonl", 1, at)->view().title, "a");
  EXPECT_FALSE(store.find("/p/a.jsonl", 2, at)) << "another size";
  EXPECT_FALSE(store.find("/p/a.jsonl", 1, Date{1700000001})) << "another time";

  // Put after the first look: a new path, and a path stored again.
  store.put("/p/c.jsonl", 3, at, titled("c"));
  store.put("/p/a.jsonl", 4, at, titled("a2"));
  ASSERT_TRUE(store.find("/p/c.jsonl", 3, at));
  EXPECT_EQ(store.find("/p/c.jsonl", 3, at)->view().title, "c");
  EXPECT_FALSE(store.find("/p/a.jsonl", 1, at));
  ASSERT_TRUE(store.find("/p/a.jsonl", 4, at));
  EXPECT_EQ(store.find("/p/a.jsonl", 4, at)->view().title, "a2");

  store.pruneAllBut("/p", [](const auto& keep) {
    keep("/p/c.jsonl");
    keep("/p/never-stored.jsonl");
  });
  EXPECT_FALSE(store.find("/p/a.jsonl", 4, at));
  EXPECT_TRUE(store.find("/p/c.jsonl", 3, at));
  EXPECT_TRUE(store.find("/q/b.jsonl", 2, at)) << "another folder is left alone";
  EXPECT_EQ(store.size(), 2u);

  // A path pruned and put again is found again.
  store.put("/p/a.jsonl", 5, at, titled("a3"));
  ASSERT_TRUE(store.find("/p/a.jsonl", 5, at));
  EXPECT_EQ(store.find("/p/a.jsonl", 5, at)->view().title, "a3");

  // Each prune keeps only what it is given: c, kept by the last one, goes now.
  store.pruneAllBut("/p", [](const auto& keep) {
    keep("/p/a.jsonl");
    keep("/q/b.jsonl");
  });
  EXPECT_TRUE(store.find("/p/a.jsonl", 5, at));
  EXPECT_FALSE(store.find("/p/c.jsonl", 3, at));
  EXPECT_TRUE(store.find("/q/b.jsonl", 2, at));
  EXPECT_EQ(store.size(), 2u);

  // A path named twice is kept once: as many names as summaries do not keep them all.
  store.put("/p/c.jsonl", 6, at, titled("c2"));
  store.pruneAllBut("/p", [](const auto& keep) {
    keep("/p/a.jsonl");
    keep("/p/a.jsonl");
    keep("/q/b.jsonl");
  });
  EXPECT_FALSE(store.find("/p/c.jsonl", 6, at));
  EXPECT_EQ(store.size(), 2u);

  // Every summary kept: none goes.
  store.pruneAllBut("/p", [](const auto& keep) {
    keep("/p/a.jsonl");
    keep("/q/b.jsonl");
  });
  EXPECT_TRUE(store.find("/p/a.jsonl", 5, at));
  EXPECT_TRUE(store.find("/q/b.jsonl", 2, at));
  EXPECT_EQ(store.size(), 2u);
}

// Summaries are counted by folder: those below a folder, not those beside it, as prunes and
// puts change them.
TEST(TranscriptMetaStore, CountsTheSummariesBelowAFolder) {
  TranscriptMetaStore store;
  const Date at{1700000000};
  store.put("/p/c.jsonl", 1, at, titled("c"));
  store.put("/p/deeper/d.jsonl", 1, at, titled("d"));
  store.put("/pq/e.jsonl", 1, at, titled("e"));
  store.put("f.jsonl", 1, at, titled("f"));
  EXPECT_EQ(store.countBelow("/p"), 2u);
  EXPECT_EQ(store.countBelow("/p/deeper"), 1u);
  EXPECT_EQ(store.countBelow("/pq"), 1u);
  EXPECT_EQ(store.countBelow("/q"), 0u);
  store.pruneAllBut("/p/deeper", [](const auto&) {});
  store.pruneAllBut("/pq", [](const auto&) {});
  EXPECT_EQ(store.countBelow("/p"), 1u);
  EXPECT_EQ(store.countBelow("/pq"), 0u);
  store.put("/pq/e.jsonl", 2, at, titled("e again"));
  store.put("/p/c.jsonl", 2, at, titled("c again"));
  EXPECT_EQ(store.countBelow("/pq"), 1u);
  EXPECT_EQ(store.countBelow("/p"), 1u);
  EXPECT_TRUE(store.holds("f.jsonl"));
  EXPECT_EQ(store.size(), 3u);
}

// The owner goes on while a write runs: changes it makes meanwhile wait for the write, are
// never lost, and are in the file the next save writes.
TEST(TranscriptMetaStore, ChangesMadeWhileAWriteRunsAreSavedNext) {
  files_test::ScratchFolder scratch;
  const auto file = scratch / "transcript-summaries.json";
  const Date at{1700000000};
  const auto pathOf = [](int n) { return "/p/" + std::to_string(n) + ".jsonl"; };
  TranscriptMetaStore store(file);
  for (int n = 0; n < 2000; ++n) store.put(pathOf(n), 1, at, titled(std::to_string(n)));

  store.saveInBackground();
  store.put(pathOf(0), 2, at, titled("changed"));
  store.pruneAllBut("/p", [&](const auto& keep) {
    for (int n = 0; n < 1000; ++n) keep(pathOf(n));
  });
  store.put("/q/new.jsonl", 1, at, titled("new"));
  ASSERT_TRUE(store.save());

  TranscriptMetaStore read(file);
  EXPECT_EQ(read.size(), 1001u);
  ASSERT_TRUE(read.find(pathOf(0), 2, at));
  EXPECT_EQ(read.find(pathOf(0), 2, at)->view().title, "changed");
  EXPECT_TRUE(read.find(pathOf(999), 1, at));
  EXPECT_FALSE(read.find(pathOf(1000), 1, at));
  ASSERT_TRUE(read.find("/q/new.jsonl", 1, at));
  EXPECT_EQ(read.find("/q/new.jsonl", 1, at)->view().title, "new");
}

// Paths are kept as a folder and a name: paths of every shape are found, pruned by folder and
// written back whole.
TEST(TranscriptMetaStore, PathsOfEveryShapeAreKeptWhole) {
  files_test::ScratchFolder scratch;
  const auto file = scratch / "transcript-summaries.json";
  const Date at{1700000000};
  const std::vector<std::string> paths = {
      "/p/a.jsonl", "/p/sub/b.jsonl", "/pq/c.jsonl", "/p", "no-slash.jsonl",
      "/p/",        "//d.jsonl",      "/",           "",   "/q/a.jsonl",
  };
  {
    TranscriptMetaStore store(file);
    for (std::size_t n = 0; n < paths.size(); ++n) store.put(paths[n], n, at, titled(paths[n]));
    for (std::size_t n = 0; n < paths.size(); ++n) {
      const auto* found = store.find(paths[n], n, at);
      ASSERT_TRUE(found) << paths[n];
      EXPECT_EQ(found->view().title, paths[n]);
    }
    EXPECT_FALSE(store.find("/p/a", 0, at));
    EXPECT_FALSE(store.find("/q/a.jsonl", 0, at));
    EXPECT_FALSE(store.find("p/a.jsonl", 0, at));
    ASSERT_TRUE(store.save());
  }
  TranscriptMetaStore read(file);
  ASSERT_EQ(read.size(), paths.size());
  for (std::size_t n = 0; n < paths.size(); ++n) {
    const auto* found = read.find(paths[n], n, at);
    ASSERT_TRUE(found) << paths[n];
    EXPECT_EQ(found->view().title, paths[n]);
  }
  // Below "/p": "/p/a.jsonl", "/p/sub/b.jsonl" and "/p/"; "/pq/c.jsonl" and "/p" are not.
  read.pruneAllBut("/p", [](const auto& keep) { keep("/p/a.jsonl"); });
  for (std::size_t n = 0; n < paths.size(); ++n) {
    const bool pruned = paths[n] == "/p/sub/b.jsonl" || paths[n] == "/p/";
    EXPECT_EQ(read.find(paths[n], n, at) == nullptr, pruned) << paths[n];
  }
  EXPECT_EQ(read.size(), paths.size() - 2);
  // A pruned path's place is taken by the next new one; the others stay found.
  read.put("/r/e.jsonl", 7, at, titled("e"));
  ASSERT_TRUE(read.find("/r/e.jsonl", 7, at));
  EXPECT_EQ(read.find("/r/e.jsonl", 7, at)->view().title, "e");
  EXPECT_TRUE(read.find("/p/a.jsonl", 0, at));
}

// A path the file names twice keeps its first summary.
TEST(TranscriptMetaStore, APathNamedTwiceInTheFileKeepsItsFirstSummary) {
  files_test::ScratchFolder scratch;
  const auto file = scratch / "transcript-summaries.json";
  files_test::putFile(
      file, R"({"files":{)"
            R"("/p/a.jsonl":{"meta":{"hasUser":true,"title":"first"},"mtime":1700000000,"size":1},)"
            R"("/p/a.jsonl":{"meta":{"hasUser":true,"title":"second"},"mtime":1700000000,"size":1})"
            R"(},"version":2})");
  TranscriptMetaStore read(file);
  EXPECT_EQ(read.size(), 1u);
  const auto* found = read.find("/p/a.jsonl", 1, Date{1700000000});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->view().title, "first");
}

}  // namespace
}  // namespace nimbrel::transcript_meta_store_test
