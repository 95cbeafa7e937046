/*
 * Checks the JSON of error and upload replies, and the text shown when a request is refused.
 * Values are encoded, decoded again and compared, then bodies with missing or wrongly typed fields
 * must fail to read.
 */
#include "NimbrelProtocol/Api/Errors.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::errors_test {
namespace {

using testing::reads;
using testing::wire;

TEST(WireError, WireFormAndError) {
  WireError notFound{"Not found"};
  EXPECT_EQ(wire(notFound), R"({"error":"Not found"})");
  // Unknown keys such as "code" are ignored. A failed decode would yield an empty error and so a
  // mismatch.
  EXPECT_EQ(json::decode<WireError>(R"({"error":"Not found","code":4})").valueOr({}), notFound);
  EXPECT_EQ(notFound.toError().message, "Not found");
  EXPECT_FALSE(reads<WireError>("{}"));
  EXPECT_FALSE(reads<WireError>(R"({"error":null})"));
  EXPECT_FALSE(reads<WireError>(R"({"error":3})"));
}

// The body's own message wins when it decodes as a WireError; otherwise the status is all that is
// left, so 409 with "{}" gives "Refused (409)".
TEST(WireError, RefusalText) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {409, "{}", "Refused (409)"},
      {400, R"({"error":"Bad body"})", "Bad body"},
      {500, "", "Refused (500)"},
      {503, "not json", "Refused (503)"},
      {404, R"(["Not found"])", "Refused (404)"},
  };
  for (const auto& c : cases) EXPECT_EQ(WireError::refusalText(c.status, c.body), c.text) << c.body;
}

TEST(UploadResponse, WireFormAndRequiredFields) {
  UploadResponse upload{"u1", "a b.png", 20971520};
  const std::string bytes = wire(upload);
  EXPECT_EQ(bytes, R"({"id":"u1","name":"a b.png","size":20971520})");
  EXPECT_EQ(json::decode<UploadResponse>(bytes).valueOr({}), upload);
  EXPECT_FALSE(reads<UploadResponse>(R"({"id":"u1","name":"a"})"));
  // The size must be a JSON whole number: neither a fraction nor a quoted digit is converted.
  EXPECT_FALSE(reads<UploadResponse>(R"({"id":"u1","name":"a","size":1.5})"));
  EXPECT_FALSE(reads<UploadResponse>(R"({"id":"u1","name":"a","size":"3"})"));
}

}  // namespace
}  // namespace nimbrel::errors_test
