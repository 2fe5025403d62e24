// Telling compressed batch files by their first bytes.
#include "unpack.h"

#include <gtest/gtest.h>

#include <string>

namespace veska {
namespace {

using namespace std::string_literals;

TEST(Unpack, PackingIsToldByTheUnbatchLineAndTheMagicNumber) {
  const std::string gz = "\x1f\x8b\x08\x00"s;
  struct case_t {
    std::string head;
    packing want;
    size_t skip;
  } cases[] = {
      {"#! rnews 12\nPath: x\n", packing::plain, 0},
      {"", packing::plain, 0},
      {"\x1f\x9d\x90#", packing::compress, 0},
      {gz, packing::gzip, 0},
      {"BZh91AY&SY", packing::bzip2, 0},
      {"BZh", packing::plain, 0},  // no block size digit
      {"BZhx", packing::plain, 0},
      {"\xfd"
       "7zXZ\0\0"s,
       packing::xz, 0},
      {"\xfd"
       "7zXZ"s,
       packing::plain, 0},  // cut short
      {"\x28\xb5\x2f\xfd\x24", packing::zstd, 0},
      {"\x1f", packing::plain, 0},
      // After an unbatch line, the data's own magic number decides.
      {"#! gunbatch\n" + gz, packing::gzip, 12},
      {"#! gunbatch\r\n" + gz, packing::gzip, 13},
      {"#! cunbatch\n" + gz, packing::gzip, 12},
      {"#! bunbatch\nBZh9", packing::bzip2, 12},
      {"#! cunbatch\n\x1f\x9d", packing::compress, 12},
      {"#! gunbatch\n#! rnews 12\n", packing::unknown, 12},
      {"#! gunbatch\n", packing::unknown, 12},
      // Not an unbatch line this program knows: a plain batch, as before.
      {"#! c7unbatch\n" + gz, packing::plain, 0},
      {"#! funbatch\n" + gz, packing::plain, 0},
      {"#! gunbatch \n" + gz, packing::plain, 0},
      {"#! gunbatch\r\r\n" + gz, packing::plain, 0},
      {"#! gunbatch", packing::plain, 0},
      {"#! GUNBATCH\n" + gz, packing::plain, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    size_t skip = 99;
    EXPECT_EQ(c.want, packing_of(c.head.data(), c.head.size(), skip));
    EXPECT_EQ(c.skip, skip);
  }
}

}  // namespace
}  // namespace veska
