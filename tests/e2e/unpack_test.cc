// Runs of the real program over compressed batch files: every form of
// every format filters to what the plain batch gives, and a damaged or
// nested stream loses nothing. The compressed fixtures are made here from
// the plain ones with the compressors' own command-line tools.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helpers.h"
#include "unpack.h"

namespace veska::test {
namespace {

using namespace std::string_literals;

// A selected article whose body quotes a batch line; its count frames it.
const std::string kQuoting =
    "#! rnews 80\n"
    "Newsgroups: a.b\n"
    "Subject: four\n"
    "\n"
    "quoting:\n"
    "#! rnews 30\n"
    "Newsgroups: c.d\n"
    "\n"
    "quoted\n"
    "end\n";

// Several articles: a selected one with a folded header, an unselected
// one, a selected one with CR LF line ends, and one quoting a batch line.
const std::string kBatch =
    "#! rnews 124\n"
    "Path: a!b\n"
    "Newsgroups: a.b\n"
    "Subject: one\n"
    "References: <1@x>\n"
    " <2@x>\n"
    "Message-ID: <3@x>\n"
    "\n"
    "first body\n"
    "#! gunbatch in a body is text\n"
    "#! rnews 42\n"
    "Newsgroups: c.d\n"
    "Subject: two\n"
    "\n"
    "second body\n"
    "#! rnews 47\n"
    "Newsgroups: a.b\r\n"
    "Subject: three\r\n"
    "\r\n"
    "third body\r\n"
    + kQuoting;

// The tool that makes each format of the program's table.
struct compressor {
  std::string_view name;  // the format's, as packing_formats() names it
  const char* command;    // compresses standard input to standard output
  bool in_a_row;          // its streams can be put one after the other
};
const compressor kCompressors[] = {
    // compress has no way to put streams in a row, nor to make an empty one.
    {"compress", "compress -c", false},
    {"gzip", "gzip -c -n", true},
    {"bzip2", "bzip2 -c", true},
    {"xz", "xz -c", true},
    {"zstd", "zstd -q -c", true},
};

// The compressor of the format `f`; nullptr, and a failure, when this
// test has none for it.
const compressor* compressor_of(const packing_format& f) {
  for (const compressor& c : kCompressors) {
    if (c.name == f.name) return &c;
  }
  ADD_FAILURE() << "no compressor for the format " << f.name << " in kCompressors";
  return nullptr;
}

bool have_tool(const std::string& command) {
  const std::string tool = command.substr(0, command.find(' '));
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// `bytes` run through the shell command `command`.
std::string filtered(const std::string& command, const std::string& bytes) {
  write_file("pipe-in", bytes);
  const std::string cmd = command + " < pipe-in > pipe-out";
  EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
  std::string out = read_file("pipe-out");
  std::remove("pipe-in");
  std::remove("pipe-out");
  return out;
}

// One run over in/ holding one batch file: its output (or "<none>"), the
// log's messages from the file's opening on, and the status.
struct outcome {
  int status;
  std::string output;
  std::string log;
  std::string in_dir;  // what in/ holds afterwards
  bool temp_left;
};

outcome run_one(const std::string& bag, bool filter_heads, const std::vector<std::string>& opts) {
  std::system("rm -rf in out VESKAMSG.LOG VSK-INCL.TXT && mkdir in out");
  write_file("in/F.BAG", bag);
  write_file("wanted.txt", "a.b\n");
  if (filter_heads) write_file("VSK-INCL.TXT", "Newsgroups:\nSubject:\n");
  std::vector<std::string> args = {"in", "out", "wanted.txt", "/Q"};
  args.insert(args.end(), opts.begin(), opts.end());
  const run_result r = run_veska(args);
  outcome o;
  o.status = r.status;
  o.output = file_exists("out/F.BAG") ? read_file("out/F.BAG") : "<none>";
  const std::string log = masked_log();
  const size_t from = log.find("VESKA: Input file ");
  o.log = from == std::string::npos ? log : log.substr(from);
  o.in_dir = file_exists("in/F.BAG") ? read_file("in/F.BAG") : "<none>";
  o.temp_left = false;
  for (const auto& name : list_dir("out")) o.temp_left |= name.rfind(".veska-", 0) == 0;
  return o;
}

// The plain run's log with the one line a compressed input adds.
std::string with_compressed_line(const std::string& plain_log, const std::string& name) {
  const std::string opened =
      "Input file " + std::filesystem::current_path().string() + "/in/F.BAG opened.\r\n";
  std::string log = plain_log;
  const size_t at = log.find(opened);
  EXPECT_NE(std::string::npos, at);
  if (at == std::string::npos) return log;
  const std::string path = std::filesystem::current_path().string() + "/in/F.BAG";
  log.insert(at + opened.size(),
             "VESKA: Input file " + path + " is compressed (" + name + ").\r\n");
  return log;
}

TEST(Unpack, EveryFormAndFormatFiltersAsThePlainBatch) {
  scoped_temp_dir dir;
  for (bool filter_heads : {false, true}) {
    const outcome plain = run_one(kBatch, filter_heads, {"/K"});
    ASSERT_EQ(1, plain.status);
    ASSERT_NE("<none>", plain.output);
    if (!filter_heads) {
      EXPECT_TRUE(plain.output.ends_with(kQuoting)) << plain.output;
    }
    for (const packing_format& f : packing_formats()) {
      const compressor* c = compressor_of(f);
      if (c == nullptr) continue;
      if (!have_tool(c->command)) {
        ADD_FAILURE() << c->command << " is not installed (make check installs it)";
        continue;
      }
      const std::string packed = filtered(c->command, kBatch);
      struct form {
        std::string what, bytes;
      };
      std::vector<form> forms = {{"bare", packed}};
      if (!f.line.empty()) {
        const std::string line(f.line);
        forms.push_back({"after its unbatch line", line + "\n" + packed});
        forms.push_back({"after its line with CR LF", line + "\r\n" + packed});
      }
      // Any known line is followed by whatever format the data is.
      for (const packing_format& other : packing_formats()) {
        if (&other == &f || other.line.empty()) continue;
        forms.push_back({"after another format's line", std::string(other.line) + "\n" + packed});
        break;
      }
      for (const form& fm : forms) {
        SCOPED_TRACE(std::string(f.name) + ", " + fm.what +
                     (filter_heads ? ", heads filtered" : ", all heads"));
        const outcome o = run_one(fm.bytes, filter_heads, {"/K"});
        EXPECT_EQ(1, o.status);
        EXPECT_EQ(plain.output, o.output);
        EXPECT_EQ(with_compressed_line(plain.log, f.name), o.log);
        EXPECT_EQ("<none>", o.in_dir);  // /K deletes it once its output is in place
      }
    }
  }
}

TEST(Unpack, DamagedOrNestedStreamsKeepTheInput) {
  scoped_temp_dir dir;
  for (const char* tool : {"gzip", "bzip2", "xz", "zstd"}) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const std::string gz = filtered("gzip -c -n", kBatch);
  auto damaged = [](std::string packed) {
    packed[packed.size() / 2] ^= 0x55;
    return packed;
  };
  struct case_t {
    std::string what, bag;
  } cases[] = {
      {"gzip cut short", gz.substr(0, gz.size() - 12)},
      {"bzip2 cut short", filtered("bzip2 -c", kBatch).substr(0, 150)},
      {"xz cut short", filtered("xz -c", kBatch).substr(0, 150)},
      {"zstd cut short", filtered("zstd -q -c", kBatch).substr(0, 100)},
      {"gzip with a damaged byte", damaged(gz)},
      {"bzip2 with a damaged byte", damaged(filtered("bzip2 -c", kBatch))},
      {"xz with a damaged byte", damaged(filtered("xz -c", kBatch))},
      {"zstd with a damaged byte", damaged(filtered("zstd -q -c", kBatch))},
      {"gzip followed by what is no gzip member", gz + "trailing text"},
      {"bzip2 followed by what is no bzip2 stream", filtered("bzip2 -c", kBatch) + "trailing"},
      {"xz followed by what is no xz stream", filtered("xz -c", kBatch) + "trailing text"},
      {"zstd followed by what is no zstd frame", filtered("zstd -q -c", kBatch) + "trailing"},
      {"gzip inside gzip", filtered("gzip -c -n", gz)},
      {"an unbatch line inside gzip", filtered("gzip -c -n", "#! gunbatch\n" + gz)},
      {"bzip2 inside gzip", filtered("gzip -c -n", filtered("bzip2 -c", kBatch))},
      {"an unbatch line before no compressed data", "#! gunbatch\n" + kBatch},
      {"an unbatch line with gzip's magic and nothing after", "#! gunbatch\n\x1f\x8b"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const outcome o = run_one(c.bag, false, {"/K"});
    EXPECT_EQ(255, o.status);
    EXPECT_EQ("<none>", o.output);
    EXPECT_EQ(c.bag, o.in_dir);
    EXPECT_FALSE(o.temp_left);
    const std::string path = std::filesystem::current_path().string() + "/in/F.BAG";
    EXPECT_TRUE(o.log.ends_with("VESKA: ERROR: Cannot read " + path +
                                ", cannot continue.  Program terminated.\r\n"))
        << o.log;
  }
}

// Text that only looks like a compressed batch stays a plain batch, and
// unbatch lines this program does not know read as before: no article.
TEST(Unpack, LookalikesArePlainBatches) {
  scoped_temp_dir dir;
  const outcome plain = run_one(kBatch, false, {});
  ASSERT_EQ(1, plain.status);
  const std::string path = std::filesystem::current_path().string() + "/in/F.BAG";
  for (const std::string& line : {"#! c7unbatch\n"s, "#! funbatch\n"s}) {
    SCOPED_TRACE(line);
    const outcome o = run_one(line + filtered("gzip -c -n", kBatch), false, {"/K"});
    EXPECT_EQ(1, o.status);
    EXPECT_EQ("<none>", o.output);
    EXPECT_EQ(std::string::npos, o.log.find("compressed"));
    EXPECT_NE(std::string::npos, o.log.find("Empty output file "));
  }
}

// Streams one after the other are one stream, as parallel compressors
// write them; a stream that unpacks to nothing is a batch without articles.
TEST(Unpack, StreamsInARowAndEmptyStreams) {
  scoped_temp_dir dir;
  const outcome plain = run_one(kBatch, false, {});
  ASSERT_EQ(1, plain.status);
  const size_t half = kBatch.find("#! rnews 42");
  for (const packing_format& f : packing_formats()) {
    const compressor* c = compressor_of(f);
    if (c == nullptr || !c->in_a_row) continue;
    SCOPED_TRACE(f.name);
    const outcome in_a_row = run_one(
        filtered(c->command, kBatch.substr(0, half)) + filtered(c->command, kBatch.substr(half)),
        false, {});
    EXPECT_EQ(1, in_a_row.status);
    EXPECT_EQ("", difference(plain.output, in_a_row.output));

    const outcome empty = run_one(filtered(c->command, ""), false, {});
    EXPECT_EQ(1, empty.status);
    EXPECT_EQ("<none>", empty.output);
    EXPECT_NE(std::string::npos, empty.log.find("is compressed (" + std::string(f.name) + ")."));
    EXPECT_NE(std::string::npos, empty.log.find("Empty output file "));
  }
}

}  // namespace
}  // namespace veska::test
