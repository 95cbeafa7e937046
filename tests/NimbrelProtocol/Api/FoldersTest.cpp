/*
 * Checks the JSON, equality and identity of folder suggestions and folder checks, including which
 * keys may be absent.
 */
#include "NimbrelProtocol/Api/Folders.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::folders_test {
namespace {

using testing::reads;
using testing::wire;

TEST(FolderSuggestion, WireForm) {
  auto plain = json::decode<FolderSuggestion>(R"({"cwd":"/w","lastUsedAt":1700000000.5})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->trusted);
  // Slashes are escaped on output though the input had a plain one, and an unset flag leaves its
  // key out.
  EXPECT_EQ(wire(*plain), R"({"cwd":"\/w","lastUsedAt":1700000000.5})");
  // An explicit false must survive as its own state, distinct from a flag that was never sent.
  FolderSuggestion trusted{"/w", Date{1}, false};
  EXPECT_EQ(wire(trusted), R"({"cwd":"\/w","lastUsedAt":1,"trusted":false})");
  EXPECT_NE(trusted, (FolderSuggestion{"/w", Date{1}, std::nullopt}));
  EXPECT_FALSE(reads<FolderSuggestion>(R"({"cwd":"/w"})"));
}

TEST(FolderSuggestion, IdIsThePath) {
  FolderSuggestion a{"/w", Date{1}, std::nullopt};
  FolderSuggestion b{"/w", Date{2}, std::nullopt};
  EXPECT_EQ(a.id(), b.id());
  EXPECT_NE(a, b);
}

TEST(FolderCheck, AllKeysRequired) {
  FolderCheck check{"/w", false, false};
  EXPECT_EQ(wire(check), R"({"exists":false,"path":"\/w","trusted":false})");
  // The fallback differs in each field, so it can't be mistaken for a good decode.
  EXPECT_EQ(json::decode<FolderCheck>(wire(check)).valueOr({"x", true, true}), check);
  EXPECT_FALSE(reads<FolderCheck>(R"({"path":"/w","exists":false})"));
}

}  // namespace
}  // namespace nimbrel::folders_test
