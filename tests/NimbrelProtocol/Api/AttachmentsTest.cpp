#include "NimbrelProtocol/Api/Attachments.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::attachments_test {
namespace {

using testing::reads;
using testing::wire;

TEST(NewChatAttachments, PromptWithFiles) {
  const std::string heading(NewChatAttachments::heading);
  struct Case {
    std::string text;
    std::vector<std::string> files;
    std::string result;
  } cases[] = {
      {"Fix the build\n",
       {"/tmp/a.png", "/tmp/b.txt"},
       "Fix the build\n\n" + heading + "\n- /tmp/a.png\n- /tmp/b.txt"},
      {"keep  \n\t ", {}, "keep  \n\t "},
      {"", {}, ""},
      {" \n \n", {"/tmp/a"}, heading + "\n- /tmp/a"},
      {"x\xc2 ", {"/a"}, "x\xc2\n\n" + heading + "\n- /a"},  // a cut-off sequence stays
      {"", {"/tmp/a"}, heading + "\n- /tmp/a"},
      {"  lead stays\u3000\u2028",
       {"/tmp/my file\nx"},
       "  lead stays\n\n" + heading + "\n- /tmp/my file\nx"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewChatAttachments::prompt(c.text, c.files), c.result);
}

TEST(RunCommandBody, WireForm) {
  RunCommandBody empty{"r1", "", ""};
  const std::string bytes = wire(empty);
  EXPECT_EQ(bytes, R"({"command":"","cwd":"","requestId":"r1"})");
  EXPECT_EQ(json::decode<RunCommandBody>(bytes).valueOr({}), empty);
  RunCommandBody body{"r", "/Users/a/src", "make -j4 && ./run"};
  EXPECT_EQ(json::decode<RunCommandBody>(wire(body)).valueOr({}), body);
  EXPECT_FALSE(reads<RunCommandBody>(R"({"requestId":"r","cwd":"/x"})"));
  EXPECT_FALSE(reads<RunCommandBody>(R"({"requestId":"r","cwd":"/x","command":null})"));
  EXPECT_FALSE(reads<RunCommandBody>(R"({"requestId":"r","cwd":1,"command":"ls"})"));
}

}  // namespace
}  // namespace nimbrel::attachments_test
