// The byte count of a batch line.
#include "batch_count.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string_view>

namespace veska {
namespace {

TEST(BatchCount, IsTheNumberAfterTheLastBlank) {
  struct {
    const char* line;
    int32_t expected;
  } cases[] = {
      {"#! rnews 512", 512},
      {"#! rnews 512   ", 512},
      {"#! rnews ", 0},
      {"#! rnews 12 34", 34},
      {"#! rnews x12", 0},
      {"#! rnews -5", -5},
      {"#! rnews +7", 7},
      {"#! rnews 512\r", 512},
      {"#! rnews 7\t9", 7},
      {"#! rnews 4294967297", 1},  // accumulates in 32 bits, wrapping
      {"#! rnews 1 2  ", 2},
      {"#! rnews\t5", 0},
      {"#! rnews \r-12x", -12},
      // A blank and up to nine digits, the usual end, read on a short way.
      {"#! rnews 999999999", 999999999},
      {"#! rnews 2147483648", INT32_MIN},
      {"#! rnews 0000000012", 12},
      {"#! rnews x 5", 5},
      {"7", 0},
      {" 7", 7},
      {"#!rnews 5a", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.expected, parse_byte_count(c.line));
    // Taken in pieces, cut anywhere, the line reads the same.
    const std::string_view line = c.line;
    for (size_t i = 0; i <= line.size(); ++i) {
      for (size_t j = i; j <= line.size(); ++j) {
        count_reader count;
        count.add(line.substr(0, i));
        count.add(line.substr(i, j - i));
        count.add(line.substr(j));
        EXPECT_EQ(c.expected, count.value()) << "cut at " << i << " and " << j;
      }
    }
  }
}

// An article ends by its count from the first byte after its batch line;
// a negative count frames nothing.
TEST(BatchCount, EndIsCountedFromTheBody) {
  EXPECT_EQ(112, count_end(100, 12));
  EXPECT_EQ(100, count_end(100, 0));
  EXPECT_EQ(-1, count_end(100, -5));
}

}  // namespace
}  // namespace veska
