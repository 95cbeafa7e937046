/*
 * Fills scratch folders with task files and checks which of them TaskReader::tasks turns into
 * items, and in what order. The reader gets a session id and a root and looks in the folder of
 * that id under the root. The second test passes ids that would lead elsewhere and expects an
 * empty list for each.
 */
#include "NimbrelCore/Desktop/TaskReader.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::task_reader_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

constexpr const char* kSession = "0f3c2a1e-9b7d-4c6e-8a5f-1d2e3f4a5b6c";

std::vector<std::string> idsOf(const std::vector<TaskItem>& tasks) {
  std::vector<std::string> ids;
  for (const auto& task : tasks) ids.push_back(task.id);
  return ids;
}

TEST(TaskReader, ReadsTasksOfOneChatInIdOrder) {
  ScratchFolder scratch;
  const fs::path root = scratch / "tasks";
  const fs::path folder = root / kSession;
  fs::create_directories(folder);
  putFile(folder / "10.json", R"({"id":"10","subject":"ten","status":"completed"})");
  putFile(folder / "2.json",
          R"({"id":"2","subject":"two","status":"in_progress","activeForm":"Twoing"})");
  putFile(folder / "notes.json", R"({"subject":"notes","status":"done"})");
  putFile(folder / "neg.json", R"({"id":"-3","subject":"negative"})");
  putFile(folder / "b.json", R"({"id":"b","subject":"bee","status":7})");
  putFile(folder / "plus.json", R"({"id":"+2","subject":"plus two"})");
  // From here on no file may reach the result: no subject, cut-off JSON, an array on top, an
  // extension in capitals or a further one, and a directory.
  putFile(folder / "nosubject.json", R"({"id":"1","status":"pending"})");
  putFile(folder / "broken.json", R"({"id":"0","subject":)");
  putFile(folder / "array.json", R"([{"subject":"x"}])");
  putFile(folder / "upper.JSON", R"({"id":"5","subject":"case"})");
  putFile(folder / "11.json.bak", R"({"id":"11","subject":"backup"})");
  fs::create_directories(folder / "sub.json");

  const auto tasks = TaskReader::tasks(kSession, root);
  // Ids sort by value, so 2 precedes 10. Ids that are no number stand where 0 would, between -3
  // and 2, and equal values fall back to text, which puts +2 before 2. Without an id the file name
  // stands in.
  EXPECT_EQ(idsOf(tasks), (std::vector<std::string>{"-3", "b", "notes.json", "+2", "2", "10"}));
  ASSERT_EQ(tasks.size(), 6u);
  EXPECT_EQ(tasks[4], (TaskItem{"2", "two", "Twoing", TaskItem::Status::inProgress}));
  EXPECT_EQ(tasks[5].status, TaskItem::Status::completed);
  EXPECT_EQ(tasks[2], (TaskItem{"notes.json", "notes", std::nullopt, TaskItem::Status::pending}));
  EXPECT_EQ(tasks[1].status, TaskItem::Status::pending);
}

TEST(TaskReader, MissingFolderOrUnsafeIdGivesNothing) {
  ScratchFolder scratch;
  const fs::path root = scratch / "tasks";
  fs::create_directories(root);
  EXPECT_TRUE(TaskReader::tasks(kSession, root).empty());

  // Task files reachable only by leaving the root.
  fs::create_directories(scratch / "elsewhere");
  putFile(scratch / "elsewhere/1.json", R"({"id":"1","subject":"outside"})");
  putFile(root / "1.json", R"({"id":"1","subject":"root itself"})");
  // The absolute path is in the list because fs::path drops the left side when an absolute path is
  // appended, so joining it to the root would give the outside folder itself.
  const std::vector<std::string> unsafe = {
      "../elsewhere", "..", ".", "", "a/../../elsewhere", (scratch / "elsewhere").string(), "x\n"};
  for (const auto& id : unsafe) {
    EXPECT_TRUE(TaskReader::tasks(id, root).empty()) << id;
  }
}

}  // namespace
}  // namespace nimbrel::task_reader_test
