// Tests of the batch reader over real files: batch lines, article text and
// lines, wherever the 32767-byte reads fall.
#include "batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "helpers.h"
#include "platform/platform.h"

namespace veska {
namespace {

using namespace std::string_literals;
using test::scoped_temp_dir;
using test::write_file;

// Collects what copy_batch writes, and the size of each put.
class string_sink final : public batch_sink {
 public:
  void put(const char* data, size_t len) override {
    text.append(data, len);
    put_sizes.push_back(len);
  }
  std::string take() { return std::exchange(text, std::string()); }
  std::string text;
  std::vector<size_t> put_sizes;
};

// A batch file "in.bag" in its own temporary directory, open and attached
// to a reader of its own.
class batch_file {
 public:
  explicit batch_file(std::string_view bytes) {
    write_file(kPath, bytes);
    reopen();
  }
  ~batch_file() { close_file(fd); }
  // Opens the file again from its start and attaches the reader to it.
  void reopen() {
    if (fd >= 0) close_file(fd);
    fd = open_read(kPath);
    EXPECT_LE(0, fd);
    page.attach(fd);
  }

  static constexpr const char* kPath = "in.bag";
  scoped_temp_dir dir;
  int fd = -1;
  conf_page page;
};

// Renders the batch lines that next_batch finds from here on, each as
// "[line]", with "$" after one that at_end reports as the end of the file.
std::string pass_on(conf_page& page) {
  std::string found;
  std::string line;
  while (page.next_batch(line) == 1) {
    found += "[" + line + "]";
    if (page.at_end()) found += "$";
  }
  return found;
}

// Renders what copy_batch writes from here on and the batch lines it reads,
// in file order; checks that the last call leaves `line` as it was.
std::string copy_on(conf_page& page, std::string& line) {
  std::string out;
  string_sink sink;
  for (;;) {
    const std::string before = line;
    const int r = page.copy_batch(line, sink);
    out += sink.take();
    if (r == 0) {
      EXPECT_EQ(before, line) << "copy_batch changed the line at the end of the input";
      return out;
    }
    out += "[" + line + "]";
    if (page.at_end()) out += "$";
  }
}

// The article loop's walk when it wants every article: the first batch line
// by next_batch, then copy_batch to the end.
std::string copy_walk(conf_page& page) {
  std::string line;
  if (page.next_batch(line) == 0) return "";
  std::string out = "[" + line + "]";
  if (page.at_end()) out += "$";
  return out + copy_on(page, line);
}

// A batch file built piece by piece, with what the walks must render.
struct batch_doc {
  batch_doc& batch(std::string_view line) {
    bytes.append(line).append("\n");
    copied.append("[").append(line).append("]");
    passed.append("[").append(line).append("]");
    return *this;
  }
  batch_doc& text(std::string_view t) {
    bytes.append(t);
    copied.append(t);
    return *this;
  }
  std::string bytes;   // the file
  std::string copied;  // as copy_walk renders it
  std::string passed;  // as pass_on renders it
};

// `len` bytes of article text: lines of 60 letters, the last byte a LF.
std::string text_lines(size_t len) {
  std::string s(len, '\n');
  for (size_t i = 0; i + 1 < len; ++i) {
    if (i % 61 != 60) s[i] = static_cast<char>('a' + i % 26);
  }
  return s;
}

// `len` letters without a LF, shifted by `seed` so that neighbours differ.
std::string letters(size_t len, size_t seed) {
  std::string s(len, ' ');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + (i + seed) % 26);
  return s;
}

// Compares long strings without printing megabytes on failure.
void expect_same(const std::string& expected, const std::string& actual) {
  EXPECT_EQ(expected.size(), actual.size());
  auto diff = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  EXPECT_TRUE(diff.first == expected.end() && diff.second == actual.end())
      << "first difference at byte " << (diff.first - expected.begin());
}

// Checks every way of coming to `rest` after a first article of the batch
// line "#! rnews 1" and `filler_len` bytes of text lines: passing over and
// copying from the first batch line on, and reading the first article line
// by line so that the scan starts right at the first byte of `rest`.
void check_walks(size_t filler_len, const batch_doc& rest) {
  const std::string filler = text_lines(filler_len);
  batch_doc head;
  head.batch("#! rnews 1").text(filler);
  batch_file f(head.bytes + rest.bytes);

  EXPECT_EQ("[#! rnews 1]" + rest.passed, pass_on(f.page));
  f.reopen();
  expect_same(head.copied + rest.copied, copy_walk(f.page));

  const auto filler_lines = std::count(filler.begin(), filler.end(), '\n');
  std::string line;
  f.reopen();
  ASSERT_EQ(1, f.page.next_batch(line));
  for (long i = 0; i < filler_lines; ++i) f.page.read_line(line);
  EXPECT_EQ(rest.passed, pass_on(f.page));
  f.reopen();
  ASSERT_EQ(1, f.page.next_batch(line));
  for (long i = 0; i < filler_lines; ++i) f.page.read_line(line);
  EXPECT_EQ(rest.copied, copy_on(f.page, line));
}

TEST(Batch, EmptyFileEndsAtOnce) {
  batch_file f("");
  EXPECT_TRUE(f.page.at_end());
  std::string line = "kept";
  EXPECT_EQ(0, f.page.next_batch(line));
  EXPECT_EQ("kept", line);
  string_sink sink;
  EXPECT_EQ(0, f.page.copy_batch(line, sink));
  EXPECT_EQ("kept", line);
  EXPECT_TRUE(sink.put_sizes.empty());
  EXPECT_EQ(0, f.page.read_line(line));
  EXPECT_EQ("", line);
  EXPECT_TRUE(f.page.at_end());
  EXPECT_FALSE(f.page.read_failed());
}

TEST(Batch, AttachStartsOverOnTheNewFile) {
  scoped_temp_dir dir;
  write_file("a.bag", "#! rnews 1\nA\n#! rnews 2\nB\n");
  write_file("mid.bag", "no batch line, and no final LF");
  write_file("b.bag", "#! rnews 9\nC\n");
  conf_page page;
  std::string line;

  // Data of the previous file still in the buffer are dropped.
  int a = open_read("a.bag");
  page.attach(a);
  ASSERT_EQ(1, page.next_batch(line));
  int b = open_read("b.bag");
  page.attach(b);
  EXPECT_FALSE(page.at_end());
  EXPECT_EQ("[#! rnews 9]C\n", copy_walk(page));
  close_file(a);
  close_file(b);

  // A scan that ended in the middle of a line leaves no trace: the new
  // file's first byte begins a line.
  int mid = open_read("mid.bag");
  page.attach(mid);
  EXPECT_EQ("", pass_on(page));
  EXPECT_TRUE(page.at_end());
  b = open_read("b.bag");
  page.attach(b);
  EXPECT_EQ("[#! rnews 9]", pass_on(page));
  close_file(mid);
  close_file(b);
}

// What next_batch and copy_batch see in small files. "[line]" is a batch
// line read, "$" means at_end was true right after it, the rest is text
// that copy_batch wrote.
TEST(Batch, FindsBatchLinesOnlyAtLineStarts) {
  struct row {
    const char* what;
    std::string input;
    std::string passed;
    std::string copied;
  };
  const std::vector<row> rows = {
      {"first line", "#! rnews 12\nPath: a\n\nbody\n", "[#! rnews 12]",
       "[#! rnews 12]Path: a\n\nbody\n"},
      {"bytes before the first batch line", "\nnoise\n#! rnews 5\nx\n", "[#! rnews 5]",
       "[#! rnews 5]x\n"},
      {"two articles", "#! rnews 1\na\n#! rnews 2\nb\n", "[#! rnews 1][#! rnews 2]",
       "[#! rnews 1]a\n[#! rnews 2]b\n"},
      {"empty article", "#! rnews 1\n#! rnews 2\nb\n", "[#! rnews 1][#! rnews 2]",
       "[#! rnews 1][#! rnews 2]b\n"},
      {"near misses are text",
       "#! rnews 1\n#!  rnews 2\n#!rnews 3\n#! rnews4\n#! RNEWS 5\n #! rnews 6\n"
       "##! rnews 7\nx#! rnews 8\n#! rnews\n",
       "[#! rnews 1]",
       "[#! rnews 1]#!  rnews 2\n#!rnews 3\n#! rnews4\n#! RNEWS 5\n #! rnews 6\n"
       "##! rnews 7\nx#! rnews 8\n#! rnews\n"},
      {"ends with a batch line without LF", "#! rnews 1\na\n#! rnews 7",
       "[#! rnews 1][#! rnews 7]$", "[#! rnews 1]a\n[#! rnews 7]$"},
      {"ends with a batch line and its LF", "#! rnews 1\na\n#! rnews 7\n",
       "[#! rnews 1][#! rnews 7]$", "[#! rnews 1]a\n[#! rnews 7]$"},
      {"ends with a bare marker", "#! rnews 1\na\n#! rnews ", "[#! rnews 1][#! rnews ]$",
       "[#! rnews 1]a\n[#! rnews ]$"},
      {"only a bare marker", "#! rnews ", "[#! rnews ]$", "[#! rnews ]$"},
      {"marker cut short at the start", "#! rnews", "", ""},
      {"marker cut short at the end", "#! rnews 1\na\n#! rne", "[#! rnews 1]",
       "[#! rnews 1]a\n#! rne"},
      {"NUL and CR are ordinary bytes", "#! rnews 3\r\nx\0y\n\0#! rnews 4\n#! rnews 5\0\n"s,
       "[#! rnews 3\r][#! rnews 5\0]$"s, "[#! rnews 3\r]x\0y\n\0#! rnews 4\n[#! rnews 5\0]$"s},
      {"no batch line", "hello\nworld\n", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    batch_file f(r.input);
    EXPECT_EQ(r.passed, pass_on(f.page));
    EXPECT_TRUE(f.page.at_end());
    f.reopen();
    EXPECT_EQ(r.copied, copy_walk(f.page));
    EXPECT_TRUE(f.page.at_end());
    EXPECT_FALSE(f.page.read_failed());
  }
}

TEST(Batch, ReadLineResults) {
  using lines = std::vector<std::pair<std::string, int>>;
  struct row {
    const char* what;
    std::string input;
    lines expected;  // each call's line and result, up to the first 0
  };
  const std::vector<row> rows = {
      {"last line without LF", "a\nb", {{"a", 1}, {"b", 0}}},
      {"last line with LF", "a\nb\n", {{"a", 1}, {"b", 0}}},
      {"nothing to read", "", {{"", 0}}},
      {"empty lines", "\n\n", {{"", 1}, {"", 0}}},
      {"CR and NUL kept", "a\r\n\0b\0\n"s, {{"a\r", 1}, {"\0b\0"s, 0}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    batch_file f(r.input);
    lines got;
    std::string line = "junk";
    int result = 1;
    while (result == 1 && got.size() < 10) {
      result = f.page.read_line(line);
      got.emplace_back(line, result);
    }
    EXPECT_EQ(r.expected, got);
    // Once used up, the input stays used up.
    EXPECT_EQ(0, f.page.read_line(line));
    EXPECT_EQ("", line);
    EXPECT_TRUE(f.page.at_end());
  }
}

// Lines around and across the 32767-byte reads come back whole.
TEST(Batch, ReadLineJoinsFills) {
  const std::vector<std::vector<size_t>> cases = {
      {32766},             // the LF is the last byte of the first read
      {32767},             // the LF is the first byte of the second read
      {32765, 0},          // an empty line at the end of a read
      {32766, 0, 3},       // an empty line at the start of a read
      {40000, 5},          // a line longer than one read
      {70000},             // a line across three reads
      {100, 32666, 0, 0},  // a line that ends a read exactly, after another
  };
  for (const auto& lens : cases) {
    SCOPED_TRACE(::testing::PrintToString(lens));
    std::string input;
    for (size_t i = 0; i < lens.size(); ++i) input += letters(lens[i], i) + "\n";
    batch_file f(input);
    std::string line;
    for (size_t i = 0; i < lens.size(); ++i) {
      const int expected_result = i + 1 < lens.size() ? 1 : 0;
      EXPECT_EQ(expected_result, f.page.read_line(line));
      expect_same(letters(lens[i], i), line);
    }
    EXPECT_TRUE(f.page.at_end());
  }
}

// Lines up to kMaxLineLen bytes come back whole; a longer one comes back in
// pieces of kMaxLineLen bytes, also where the cap meets a read's end.
TEST(Batch, LongLinesSplitOnlyPastTheCap) {
  struct row {
    size_t before;  // length of a line (with its LF) before the long one
    size_t len;     // length of the long line
  };
  // A line that starts at offset 32735 reaches offset 32735 + kMaxLineLen,
  // a multiple of 32767: the byte right after the cap begins a read.
  static_assert((32735 + kMaxLineLen) % kBagBufSize == 0);
  const std::vector<row> rows = {
      {0, kMaxLineLen - 1},     {0, kMaxLineLen},     {0, kMaxLineLen + 1},
      {0, 2 * kMaxLineLen + 5}, {32735, kMaxLineLen}, {32735, kMaxLineLen + 1},
      {32734, kMaxLineLen},     {32736, kMaxLineLen},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "before " << r.before << ", len " << r.len);
    std::string input;
    if (r.before > 0) input = letters(r.before - 1, 7) + "\n";
    const std::string long_line = letters(r.len, 0);
    input += long_line + "\nend\n";
    batch_file f(input);
    std::string line;
    if (r.before > 0) {
      EXPECT_EQ(1, f.page.read_line(line));
      EXPECT_EQ(r.before - 1, line.size());
    }
    for (size_t at = 0; at < r.len || at == 0; at += kMaxLineLen) {
      EXPECT_EQ(1, f.page.read_line(line));
      expect_same(long_line.substr(at, kMaxLineLen), line);
    }
    EXPECT_EQ(0, f.page.read_line(line));
    EXPECT_EQ("end", line);
  }
}

// The rest of a split line begins in the middle of a line, so a marker
// there is text.
TEST(Batch, RestOfSplitLineIsNoBatchLine) {
  batch_file f(std::string(kMaxLineLen, 'a') + "#! rnews 3\nx\n#! rnews 4\ny\n");
  std::string line;
  EXPECT_EQ(1, f.page.read_line(line));
  EXPECT_EQ(kMaxLineLen, line.size());
  EXPECT_EQ("[#! rnews 4]", pass_on(f.page));

  f.reopen();
  EXPECT_EQ(1, f.page.read_line(line));
  EXPECT_EQ("#! rnews 3\nx\n[#! rnews 4]y\n", copy_on(f.page, line));
}

// The LF before the second batch line at each offset near the end of the
// first read (offsets 0 to 32766) and of the second (32767 to 65533).
TEST(Batch, BatchLineFoundAtEveryFillOffset) {
  std::vector<size_t> lf_offsets;
  for (size_t at = 32750; at <= 32767; ++at) lf_offsets.push_back(at);
  for (size_t at = 65525; at <= 65535; ++at) lf_offsets.push_back(at);
  batch_doc rest;
  rest.batch("#! rnews 2345").text("Body two.\n").batch("#! rnews 9").text("end\n");
  for (size_t at : lf_offsets) {
    SCOPED_TRACE(::testing::Message() << "LF at offset " << at);
    // "#! rnews 1\n" takes offsets 0 to 10; the text runs to the LF.
    check_walks(at - 10, rest);
  }
}

// A line that begins like the marker at the end of one read and breaks off
// in the next is article text, every byte of it written once.
TEST(Batch, MarkerBrokenAcrossFillsIsText) {
  const std::string marker = kBatchMarker;
  for (size_t held = 1; held < kBatchMarkerLen; ++held) {
    for (size_t breaks = held; breaks < kBatchMarkerLen; ++breaks) {
      for (char odd : {'X', '\n'}) {
        SCOPED_TRACE(::testing::Message() << held << " marker bytes in the first read, byte "
                                          << breaks << " replaced by " << int{odd});
        batch_doc rest;
        rest.text(marker.substr(0, breaks) + odd);
        if (odd == '\n') rest.batch("#! rnews 8").text("mid\n");
        rest.text(" tail\n").batch("#! rnews 77").text("last\n");
        // The line of the broken marker starts `held` bytes before the
        // first read's end (offset 32767).
        check_walks(32767 - held - 11, rest);
      }
    }
  }
  // A marker at the start of a read in the middle of a line is text too.
  batch_doc rest;
  rest.text("abcdef#! rnews 5\n").batch("#! rnews 6").text("x\n");
  check_walks(32767 - 6 - 11, rest);
}

TEST(Batch, CopyWritesEachStretchInOnePut) {
  struct row {
    const char* what;
    std::string input;
    std::vector<size_t> puts;  // of the first copy_batch after the first batch line
  };
  const std::string head = "#! rnews 1\n";
  const std::vector<row> rows = {
      {"empty article", head + "#! rnews 2\n", {}},
      {"short article", head + "abc\n#! rnews 2\n", {4}},
      {"a file of 32768 bytes", head + text_lines(32768 - 11), {32767 - 11, 1}},
      {"an article across three reads",
       head + text_lines(70000 - 11),
       {32767 - 11, 32767, 70000 - 2 * 32767}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    batch_file f(r.input);
    std::string line;
    ASSERT_EQ(1, f.page.next_batch(line));
    string_sink sink;
    f.page.copy_batch(line, sink);
    EXPECT_EQ(r.puts, sink.put_sizes);
  }
}

// Once the reader's position reaches `trap_at`, swaps its handle for a
// write-only handle on the same file at the same position: every read made
// after that fails, and the reader reports it by read_failed().
class read_trap_sink final : public batch_sink {
 public:
  read_trap_sink(int fd, off_t trap_at) : fd_(fd), trap_at_(trap_at) {}
  void put(const char* data, size_t len) override {
    text.append(data, len);
    const off_t pos = lseek(fd_, 0, SEEK_CUR);
    if (sprung || pos < trap_at_) return;
    const int w = open(batch_file::kPath, O_WRONLY | O_CLOEXEC);
    ASSERT_LE(0, w);
    ASSERT_EQ(pos, lseek(w, pos, SEEK_SET));
    ASSERT_EQ(fd_, dup2(w, fd_));
    close(w);
    sprung = true;
  }
  std::string text;
  bool sprung = false;

 private:
  int fd_;
  off_t trap_at_;
};

// No read is made once the whole file has been read, also when its length
// is a multiple of the read size.
TEST(Batch, NoReadPastTheLastByte) {
  for (size_t len : {size_t{32767}, size_t{32768}, size_t{2 * 32767}}) {
    SCOPED_TRACE(::testing::Message() << len << " bytes");
    const std::string body = text_lines(len - 11);
    batch_file f("#! rnews 1\n" + body);
    std::string line;
    ASSERT_EQ(1, f.page.next_batch(line));
    read_trap_sink sink(f.fd, static_cast<off_t>(len));
    EXPECT_EQ(0, f.page.copy_batch(line, sink));
    ASSERT_TRUE(sink.sprung);
    expect_same(body, sink.text);
    EXPECT_TRUE(f.page.at_end());
    EXPECT_EQ(0, f.page.next_batch(line));
    EXPECT_EQ(0, f.page.read_line(line));
    EXPECT_FALSE(f.page.read_failed());
  }
}

TEST(Batch, ReadErrorEndsTheInput) {
  // A directory opens for reading, but reading it fails while its position
  // is short of its length.
  scoped_temp_dir dir;
  const int fd = open_read(".");
  ASSERT_LE(0, fd);
  conf_page page;
  page.attach(fd);
  std::string line = "kept";
  EXPECT_EQ(0, page.next_batch(line));
  EXPECT_EQ("kept", line);
  EXPECT_TRUE(page.read_failed());
  // The input stays ended: no operation waits for a read that succeeds.
  string_sink sink;
  EXPECT_EQ(0, page.copy_batch(line, sink));
  EXPECT_TRUE(sink.put_sizes.empty());
  EXPECT_EQ(0, page.read_line(line));
  EXPECT_EQ("", line);
  EXPECT_FALSE(page.at_end());
  EXPECT_TRUE(page.read_failed());

  // The next file starts without the flag.
  write_file("ok.bag", "#! rnews 1\n");
  const int ok = open_read("ok.bag");
  page.attach(ok);
  EXPECT_FALSE(page.read_failed());
  EXPECT_EQ("[#! rnews 1]$", pass_on(page));
  close_file(ok);
  close_file(fd);
}

TEST(Batch, ReadErrorInTheMiddleKeepsWhatWasRead) {
  const std::string body = text_lines(70000 - 11);
  batch_file f("#! rnews 1\n" + body);
  std::string line;
  ASSERT_EQ(1, f.page.next_batch(line));
  read_trap_sink sink(f.fd, static_cast<off_t>(kBagBufSize));
  EXPECT_EQ(0, f.page.copy_batch(line, sink));
  EXPECT_EQ("#! rnews 1", line);
  expect_same(body.substr(0, kBagBufSize - 11), sink.text);
  EXPECT_TRUE(f.page.read_failed());
  EXPECT_FALSE(f.page.at_end());
}

// A batch file is read as long as it was when opened, however it changes
// meanwhile: bytes appended are never read, not even by a read that asks
// for more, and a file cut short before that length is a failed read.
TEST(Batch, FileIsReadAsLongAsItWasWhenOpened) {
  struct change_case {
    const char* what;
    size_t keep;       // bytes of the file left before the change
    std::string tail;  // bytes appended after them
    bool fails;
  };
  const std::string bytes = text_lines(100000);
  const change_case cases[] = {
      {"unchanged", bytes.size(), "", false},
      {"grown", bytes.size(), "#! rnews 99\nappended\n", false},
      {"cut short", 50000, "", true},
      {"cut short to nothing", 0, "", true},
  };
  for (const change_case& cc : cases) {
    SCOPED_TRACE(cc.what);
    scoped_temp_dir dir;
    write_file("in.bag", bytes);
    const int fd = open_read("in.bag");
    ASSERT_LE(0, fd);
    file_source src;
    src.reset(fd, static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(0, truncate("in.bag", static_cast<off_t>(cc.keep)));
    const int w = open("in.bag", O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_LE(0, w);
    ASSERT_TRUE(write_all(w, cc.tail.data(), cc.tail.size()));
    close_file(w);

    std::string got;
    std::vector<char> buf(bytes.size() * 2);
    ssize_t n;
    while ((n = src.read(buf.data(), buf.size())) > 0) got.append(buf.data(), n);
    EXPECT_EQ(cc.fails ? -1 : 0, n);
    EXPECT_EQ(cc.fails, src.failed());
    EXPECT_TRUE(src.at_end());
    expect_same(bytes.substr(0, std::min(cc.keep, bytes.size())), got);
    if (!cc.fails) {
      // Nothing is read at the end: the file position stays at the length.
      EXPECT_EQ(static_cast<off_t>(bytes.size()), lseek(fd, 0, SEEK_CUR));
    }
    close_file(fd);
  }
}

// The first bytes of a file, from which its packing is told, are read
// whole even where each read brings only a few of them (here from a pipe
// written a few bytes at a time).
TEST(Batch, FileHeadIsReadWholeOverShortReads) {
  const std::string bytes = "#! gunbatch\n" + std::string(200, 'z');
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size(); at += 3) {
      ASSERT_TRUE(write_all(fds[1], bytes.data() + at, std::min<size_t>(3, bytes.size() - at)));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    close_file(fds[1]);
  });
  file_source src;
  src.reset(fds[0], static_cast<int64_t>(bytes.size()));
  const std::string head(src.read_head(64));
  EXPECT_EQ(bytes.substr(0, 64), head);
  // Reads hand out the head, then the rest as it comes.
  std::string all;
  char buf[100];
  ssize_t n;
  while ((n = src.read(buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  writer.join();
  EXPECT_EQ(0, n);
  EXPECT_EQ(bytes, all);
  close_file(fds[0]);
}

// Every vector width of the batch line search finds what a byte-by-byte
// search finds, wherever the marker, its pieces and the range's ends fall.
TEST(Batch, BatchLineSearchAgreesWithAPlainSearch) {
  std::mt19937 rng(1994);
  const std::string pieces[] = {"\n",        "#", "\n#", "\n#! rnews", "\n#! rnews ",
                                "#! rnews ", "x", "yz",  "\n#!",       "\n#! rnew "};
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t want = rng() % 300;
    while (text.size() < want) text += pieces[rng() % std::size(pieces)];
    const size_t from = text.empty() ? 0 : rng() % (text.size() + 1);
    const char* p = text.data() + from;
    const char* end = text.data() + text.size();
    const size_t at = text.find("\n#! rnews ", from);
    const char* expected = at == std::string::npos ? nullptr : text.data() + at;
    test::for_each_width([&](simd_width) {
      ASSERT_EQ(expected, find_line_marker(p, end))
          << "round " << round << ": '" << text << "' from " << from;
    });
  }
}

}  // namespace
}  // namespace veska
