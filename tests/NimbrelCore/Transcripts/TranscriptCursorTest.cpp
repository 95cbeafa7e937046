/*
 * Checks that a cursor's two numbers survive the trip through text and that other text gives no
 * cursor.
 */
#include "NimbrelCore/Transcripts/TranscriptCursor.hpp"

#include <gtest/gtest.h>

namespace nimbrel::transcript_cursor_test {
namespace {

TEST(TranscriptCursor, TextFormReadsBackEqual) {
  for (const TranscriptCursor cursor : {TranscriptCursor{0, 0}, TranscriptCursor{1234, 98765},
                                        TranscriptCursor{UINT64_MAX, UINT64_MAX}}) {
    EXPECT_EQ(TranscriptCursor::from(cursor.string()), cursor) << cursor.string();
  }
  EXPECT_EQ(TranscriptCursor({7, 42}).string(), "o:7:42");
}

TEST(TranscriptCursor, OtherTextIsNoCursor) {
  // Signs, spaces and trailing characters are refused, and so is UINT64_MAX + 1, which must not
  // wrap round to 0.
  for (const char* text : {"o:1:2:3", "x:1:2", "o::2", "o:1:", "", "o:", "o:1", "O:1:2", "o:a:2",
                           "o:1:2x", "o:+1:2", "o:-1:2", "o: 1:2", "o:18446744073709551616:1"}) {
    EXPECT_FALSE(TranscriptCursor::from(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace nimbrel::transcript_cursor_test
