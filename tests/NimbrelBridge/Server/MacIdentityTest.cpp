/*
 * Checks that an id is made on first load, written with owner-only permissions and read back by
 * later loads, with a new one made when the file is blank or cannot be kept.
 */
#include "NimbrelBridge/Server/MacIdentity.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::mac_identity_test {
namespace {

TEST(MacIdentity, MadeOnceAndKept) {
  files_test::ScratchFolder folder;
  const auto file = folder / "support" / "mac-id";
  const std::string id = bridge::MacIdentity::load(file);
  EXPECT_TRUE(std::regex_match(id, std::regex("mac-[0-9a-f]{16}"))) << id;
  EXPECT_EQ(files_test::contentOf(file), id);
  EXPECT_EQ(files_test::permissionsOf(file), 0600u);
  EXPECT_EQ(bridge::MacIdentity::load(file), id);

  // Kept text is taken as it stands, less its newline, with no demand for the hex form; only a
  // blank file is replaced.
  files_test::putFile(file, "mac-from-before\n");
  EXPECT_EQ(bridge::MacIdentity::load(file), "mac-from-before");
  files_test::putFile(file, " \n\n");
  const std::string fresh = bridge::MacIdentity::load(file);
  EXPECT_NE(fresh, id);
  EXPECT_EQ(files_test::contentOf(file), fresh);
}

TEST(MacIdentity, AnUnwritableFileStillGivesAnId) {
  files_test::ScratchFolder folder;
  // A plain file stands where the folder should be, so nothing below it can be written.
  files_test::putFile(folder / "blocker", "");
  const auto file = folder / "blocker" / "mac-id";
  const std::string first = bridge::MacIdentity::load(file);
  EXPECT_TRUE(std::regex_match(first, std::regex("mac-[0-9a-f]{16}")));
  EXPECT_NE(bridge::MacIdentity::load(file), first);
}

}  // namespace
}  // namespace nimbrel::mac_identity_test
