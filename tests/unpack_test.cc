// Telling compressed batch files by their first bytes.
#include "unpack.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace veska {
namespace {

using namespace std::string_literals;

TEST(Unpack, PackingIsToldByTheUnbatchLineAndTheMagicNumber) {
  const std::string gz = "\x1f\x8b\x08\x00"s;
  struct case_t {
    std::string head;
    const char* want;  // packing_name of the answer
    size_t skip;
  } cases[] = {
      {"#! rnews 12\nPath: x\n", "plain", 0},
      {"", "plain", 0},
      {"\x1f\x9d\x90#", "compress", 0},
      {gz, "gzip", 0},
      {"BZh91AY&SY", "bzip2", 0},
      {"BZh", "plain", 0},  // no block size digit
      {"BZhx", "plain", 0},
      {"\xfd"
       "7zXZ\0\0"s,
       "xz", 0},
      {"\xfd"
       "7zXZ"s,
       "plain", 0},  // cut short
      {"\x28\xb5\x2f\xfd\x24", "zstd", 0},
      {"\x1f", "plain", 0},
      // After an unbatch line, the data's own magic number decides.
      {"#! gunbatch\n" + gz, "gzip", 12},
      {"#! gunbatch\r\n" + gz, "gzip", 13},
      {"#! cunbatch\n" + gz, "gzip", 12},
      {"#! bunbatch\nBZh9", "bzip2", 12},
      {"#! cunbatch\n\x1f\x9d", "compress", 12},
      {"#! gunbatch\n#! rnews 12\n", "unknown", 12},
      {"#! gunbatch\n", "unknown", 12},
      // Not an unbatch line this program knows: a plain batch, as before.
      {"#! c7unbatch\n" + gz, "plain", 0},
      {"#! funbatch\n" + gz, "plain", 0},
      {"#! gunbatch \n" + gz, "plain", 0},
      {"#! gunbatch\r\r\n" + gz, "plain", 0},
      {"#! gunbatch", "plain", 0},
      {"#! GUNBATCH\n" + gz, "plain", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    size_t skip = 99;
    EXPECT_STREQ(c.want, packing_name(packing_of(c.head.data(), c.head.size(), skip)));
    EXPECT_EQ(c.skip, skip);
  }
}

// Every row of the format table is told by its magic number, after any
// format's unbatch line, and not by its magic number cut short; no two
// rows share a name or a line, and no magic number hides another.
TEST(Unpack, EveryFormatOfTheTableIsToldByItsOwnRow) {
  std::set<std::string_view> names, lines;
  for (const packing_format& f : packing_formats()) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(names.insert(f.name).second);
    if (!f.line.empty()) {
      EXPECT_TRUE(lines.insert(f.line).second);
    }
    const std::string magic = std::string(f.magic) + (f.magic_digit ? "9" : "");
    const std::string stream = magic + "stream";
    size_t skip = 99;
    EXPECT_EQ(&f, packing_of(stream.data(), stream.size(), skip).format());
    EXPECT_EQ(0u, skip);
    EXPECT_STREQ(f.name, packing_name(packing_of(stream.data(), stream.size(), skip)));
    // After every format's unbatch line, with either line end.
    for (const packing_format& with : packing_formats()) {
      if (with.line.empty()) continue;
      for (const char* end : {"\n", "\r\n"}) {
        const std::string head = std::string(with.line) + end + magic;
        EXPECT_EQ(&f, packing_of(head.data(), head.size(), skip).format()) << with.line;
        EXPECT_EQ(head.size() - magic.size(), skip);
      }
    }
    const std::string short_magic = magic.substr(0, magic.size() - 1);
    EXPECT_EQ(packing::plain, packing_of(short_magic.data(), short_magic.size(), skip));
  }
}

}  // namespace
}  // namespace veska
