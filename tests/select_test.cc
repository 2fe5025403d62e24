#include "select.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "format.h"
#include "helpers.h"
#include "lists.h"
#include "log.h"
#include "read_ahead.h"

namespace veska {
namespace {

using test::masked_log;
using test::scoped_fakes;
using test::scoped_temp_dir;
using test::write_file;

TEST(Select, TrimBlanksRemovesTrailingSpacesOnly) {
  struct {
    std::string in, out;
  } cases[] = {{"a  ", "a"}, {"   ", ""}, {"", ""}, {"a\t", "a\t"}, {"a \r", "a \r"}};
  for (auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(c.out, trim_blanks(s));
    EXPECT_EQ(c.out, s);
  }
}

class SelectTest : public test::logged_test {
 protected:
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    logged_test::TearDown();
  }
  void want(const std::vector<std::string>& names) {
    wanted_ = names;
    test::set_wanted(run_->wanted, names);
  }
  void include(const std::vector<std::string>& types) {
    types_ = types;
    test::set_included(run_->types, types);
  }
  // Scans the head of the one article in `batch`.
  void scan(const std::string& batch) {
    write_file("in.bag", batch);
    if (fd_ >= 0) close(fd_);
    fd_ = open("in.bag", O_RDONLY);
    run_->reader.attach(fd_);
    ASSERT_EQ(1, run_->reader.next_batch(head_.line_buf));
    scan_headers(*run_, head_);
  }
  std::vector<std::string> stored() const {
    return {head_.ah.begin() + 1, head_.ah.begin() + head_.ah_cnt};
  }

  article_head head_;
  std::vector<std::string> wanted_, types_;  // as want and include set them
  int fd_ = -1;
};

TEST_F(SelectTest, NewsgroupsMatchTheWantedList) {
  struct case_t {
    const char* line;
    std::vector<std::string> wanted;
    bool selected;
    int credited;  // index of the entry whose count grew, -1 for none
  };
  const case_t cases[] = {
      {"Newsgroups: comp.lang.c", {"alt.x", "comp.lang.c"}, true, 1},
      {"Newsgroups: comp.lang", {"comp.lang.c"}, true, 0},
      {"Newsgroups: comp.lang.c", {"comp.lang"}, false, -1},
      {"Newsgroups: COMP.Lang.C", {"comp.lang.c"}, true, 0},
      {"Newsgroups: comp.lang.c.moderated", {"comp.lang.c"}, false, -1},
      {"Newsgroups: a.b,c.d", {"c.d", "a.b"}, true, 1},    // the article's order comes first
      {"Newsgroups: alt.x, alt.y", {"alt.y"}, false, -1},  // " alt.y" keeps its blank
      {"Newsgroups: alt.x, alt.y", {"x alt.y"}, true, 0},
      {"Newsgroups: ", {"", "a.b"}, true, 1},  // an empty name: the first non-empty entry
      {"Newsgroups: x.y,", {"", "a.b"}, true, 1},
      {"Newsgroups:", {"a.b"}, true, 0},        // a bare line has one empty name
      {"Newsgroups:alt.x", {"lt.x"}, true, 0},  // the first 12 characters are skipped
      {"Newsgroups:alt.x", {"alt.y"}, false, -1},
      {"NEWSGROUPS: alt.x", {"alt.x"}, true, 0},
      {"Newsgroups: a.b", {"", "A.B"}, true, 1},  // an empty entry matches nothing
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.line);
    want(c.wanted);
    run_->tally = {};
    match_newsgroups(*run_, head_, c.line);
    EXPECT_EQ(c.selected, head_.selected);
    EXPECT_EQ(c.selected ? 1 : 0, run_->tally.msg_cnt);
    EXPECT_EQ(c.selected ? 1 : 0, run_->tally.total_msg_cnt);
    for (int i = 0; i < run_->wanted.we_want_cnt; ++i) {
      EXPECT_EQ(i == c.credited ? 1 : 0, run_->wanted.we_want[i]->count);
    }
  }
}

TEST_F(SelectTest, LongNamesAndLongListsAreLimited) {
  want({std::string(78, 'n')});
  match_newsgroups(*run_, head_, "Newsgroups: " + std::string(80, 'n'));
  EXPECT_FALSE(head_.selected);
  EXPECT_EQ(1, head_.ng_cnt);

  std::string list = "Newsgroups: ";
  for (int i = 0; i < 66; ++i) list += format(i != 0 ? ",g%02d" : "g%02d", i);
  want({"g65", "g64"});
  match_newsgroups(*run_, head_, list);
  EXPECT_EQ(64, head_.ng_cnt);
  EXPECT_FALSE(head_.selected);  // the last two names are never matched
  want({"g63"});
  match_newsgroups(*run_, head_, list);
  EXPECT_TRUE(head_.selected);
  const std::string exceeded = "VESKA: 'Newsgroups:' list exceeded.\r\n";
  EXPECT_EQ("VESKA: File VESKAMSG.LOG opened.\r\n" + exceeded + exceeded + exceeded + exceeded,
            masked_log());
}

TEST_F(SelectTest, LastNewsgroupsLineDecidesWhileEarlierTalliesStay) {
  want({"alt.x"});
  scan("#! rnews 9\nNewsgroups: alt.x\nSubject: Re: newsgroups: help\n\nbody\n");
  EXPECT_FALSE(head_.selected);
  EXPECT_EQ(1, run_->wanted.we_want[0]->count);
  EXPECT_EQ(1, run_->tally.msg_cnt);
  EXPECT_EQ(std::vector<std::string>({"Newsgroups: alt.x", "Subject: Re: newsgroups: help"}),
            stored());
}

TEST_F(SelectTest, HeadLinesLeftOutAreCountedWithTheirLineFeeds) {
  include({"Newsgroups:", "Subject:"});
  want({"a.b"});
  scan("#! rnews 100\nPath: x!y\nNewsgroups: a.b\nSubject: hi\n\nbody\n");
  EXPECT_TRUE(head_.selected);
  EXPECT_EQ(100, head_.byte_cnt);
  EXPECT_EQ(10u, head_.excl_cnt);
  EXPECT_EQ("#! rnews 100", head_.ah[0]);
  EXPECT_EQ("", head_.line_buf);
  EXPECT_EQ(
      std::vector<bool>({false, true, true}),
      std::vector<bool>(head_.ah_written.begin() + 1, head_.ah_written.begin() + head_.ah_cnt));
}

TEST_F(SelectTest, FoldedHeadersShareTheFateOfTheLineTheyContinue) {
  include({"Newsgroups:", "Message-ID:"});
  want({"a.b"});
  scan(
      "#! rnews 1\n"
      "References: <1@x>\n"
      " <2@x>\n"          // left out with References
      "\t<3@x>: colon\n"  // still a continuation, colon or not
      "Message-ID:\n"
      " <4@x>\n"  // kept with Message-ID
      "Newsgroups: c.d\n"
      " ,a.b\n"  // continuations are never matched
      "\n"
      "body\n");
  EXPECT_FALSE(head_.selected);
  EXPECT_EQ(
      std::vector<bool>({false, false, false, true, true, true, true}),
      std::vector<bool>(head_.ah_written.begin() + 1, head_.ah_written.begin() + head_.ah_cnt));
  EXPECT_EQ(18u + 7 + 14, head_.excl_cnt);
  EXPECT_EQ("", head_.line_buf);
}

TEST_F(SelectTest, BlankLedLineRightAfterTheBatchLineContinuesNothing) {
  want({"a.b"});
  scan("#! rnews 1\n  not a header\nNewsgroups: a.b\n\n");
  EXPECT_EQ(1, head_.ah_cnt);
  EXPECT_EQ("  not a header", head_.line_buf);
  scan("#! rnews 1\n X-Odd: yes\nNewsgroups: a.b\n\n");
  EXPECT_EQ(3, head_.ah_cnt);
  EXPECT_TRUE(head_.selected);
}

// The slot table grows as a head needs it: every line of a long head is
// stored and written, until the head's stored bytes would pass their bound;
// a line past it is not stored, is counted out and logged.
TEST_F(SelectTest, HeadLinesAreStoredUpToTheBoundOfAHead) {
  include({"Keep:"});
  want({"a.b"});
  // "Keep: " and a line of `len` bytes in all, LF included.
  auto keep_line = [](size_t len) { return "Keep: " + std::string(len - 7, 'k') + "\n"; };
  struct case_t {
    int lines;   // head lines after the Newsgroups line
    size_t len;  // bytes of each, LF included
    int stored;  // of them, those stored
  };
  // Lines as long as a line read; the Newsgroups line takes 16 bytes of
  // the bound, so 31 of them fit.
  const size_t big = kMaxLineLen + 1;
  const case_t cases[] = {
      {30, 8, 30}, {31, 8, 31}, {39, 8, 39}, {10000, 8, 10000}, {31, big, 31}, {33, big, 31},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines of " + std::to_string(c.len));
    ::unlink("VESKAMSG.LOG");
    close_log();
    ASSERT_EQ(1, open_log(run_->settings));
    std::string batch = "#! rnews 1\nNewsgroups: a.b\n";
    for (int i = 0; i < c.lines; ++i) batch += keep_line(c.len);
    scan(batch + "\nbody\n");
    EXPECT_EQ(c.stored + 2, head_.ah_cnt);
    // Newsgroups is filtered out (15 + 1 bytes), and so is each line not stored.
    EXPECT_EQ(16u + c.len * static_cast<unsigned>(c.lines - c.stored), head_.excl_cnt);
    std::string expected = "VESKA: File VESKAMSG.LOG opened.\r\n";
    for (int i = c.stored; i < c.lines; ++i) expected += "VESKA: ah_cnt exceeded.\r\n";
    EXPECT_EQ(expected, masked_log());
  }
}

// What the output takes back is gone, whether it was still buffered or
// written already, and what it reads back is what was put, on either side
// of the two.
TEST_F(SelectTest, OutputCutsBackAndReadsBack) {
  struct case_t {
    const char* name;
    size_t first, second;  // put one after the other; both over the buffer
                           // sends the first to the file
    int64_t cut;
  };
  const case_t cases[] = {
      {"both buffered", 3, 4, 3},
      {"cut in the buffered part", 200000, 100000, 250000},
      {"cut in the written part", 200000, 100000, 100000},
      {"cut to nothing", 200000, 100000, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.first + c.second, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    out_batch out;
    const int fd = open("out.bag", O_RDWR | O_CREAT | O_TRUNC, 0644);
    out.reset(fd);
    out.put(text.substr(0, c.first));
    out.put(text.substr(c.first));
    std::string back(text.size(), '\0');
    ASSERT_TRUE(out.read_back(0, back.data(), back.size()));
    EXPECT_TRUE(text == back);
    ASSERT_TRUE(out.read_back(1, back.data(), back.size() - 2));
    EXPECT_TRUE(text.substr(1, text.size() - 2) == back.substr(0, text.size() - 2));
    out.cut_back(c.cut);
    EXPECT_EQ(c.cut, out.size());
    out.put("end");
    EXPECT_TRUE(out.flush());
    close(fd);
    EXPECT_TRUE(text.substr(0, static_cast<size_t>(c.cut)) + "end" == test::read_file("out.bag"));
  }
  // An output that cannot be read back has failed, as a write that failed.
  out_batch out;
  const int fd = open("out.bag", O_WRONLY | O_TRUNC);
  out.reset(fd);
  out.put(std::string(300000, 'w'));
  char byte;
  EXPECT_FALSE(out.read_back(0, &byte, 1));
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(EBADF, out.error());
  close(fd);
}

TEST_F(SelectTest, VerboseShowsTheMatchInColour) {
  run_->settings.verbose = true;
  want({"a.b"});
  scan("#! rnews 512\nNewsgroups: a.b\n\n");
  EXPECT_EQ("{14}\r\n  #! rnews 512 {6}Newsgroups: a.b{15}{4} = a.b{12} <--match!{15}",
            fakes.con.out);
}

}  // namespace
}  // namespace veska

namespace veska {
namespace {

// Random batches of well-formed articles, sized to cross many fills, with
// lines that resemble batch lines, NUL and CR bytes, folded headers and
// lines longer than a fill. Every article is wanted, so the loop must
// hand back the input byte for byte; with filtering, every rewritten count
// must equal the bytes that follow its batch line.
class SelectRandomTest : public SelectTest {
 protected:
  std::string random_article(std::mt19937& rng) {
    using namespace std::string_literals;
    static const std::vector<std::string> kHeads = {
        "Path: a!b!c",   "From: x@y (Z)",     "Subject: hi: there", "X-Odd: \0nul\0"s,
        "Date: today\r", "Message-ID: <1@x>", "References: <1@x>",  "Xref: h a.b:1"};
    static const std::vector<std::string> kBody = {
        "#! rnew", "#!  rnews 1", " #! rnews 5",           "#! RNEWS 3", "x#! rnews 4", "",
        "\r",      "text",        "more text \0 with nul"s};
    std::vector<std::string> head;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      head.push_back(kHeads[rng() % kHeads.size()]);
      if (rng() % 4 == 0) head.push_back((rng() % 2 != 0 ? " " : "\t") + std::string("folded"));
    }
    head.insert(head.begin() + static_cast<long>(rng() % (head.size() + 1)), "Newsgroups: a.b");
    std::string text;
    for (const auto& h : head) text += h + "\n";
    text += "\n";
    // Mostly short articles, so that batch lines fall near every fill's end.
    const int lines = static_cast<int>(rng() % 10 == 0 ? rng() % 200 : rng() % 4);
    for (int i = 0; i < lines; ++i) {
      if (rng() % 500 == 0) {
        text += std::string(40000 + rng() % 30000, 'L') + "\n";  // longer than a fill
      } else {
        text += kBody[rng() % kBody.size()] + std::string(rng() % 20, 'b') + "\n";
      }
    }
    return "#! rnews " + std::to_string(text.size()) + "\n" + text;
  }

  // Runs the article loop over `in`, expecting it to end as `end`, and
  // returns what it wrote.
  std::string filter(const std::string& in, select_end end = select_end::done) {
    write_file("in.bag", in);
    int in_fd = open("in.bag", O_RDONLY);
    int out_fd = open("out.bag", O_RDWR | O_CREAT | O_TRUNC, 0644);
    run_->reader.attach(in_fd);
    out_batch out;
    out.reset(out_fd);
    EXPECT_EQ(end, select_articles(*run_, out, "in.bag"));
    EXPECT_TRUE(out.flush());
    close(in_fd);
    close(out_fd);
    return test::read_file("out.bag");
  }
};

TEST_F(SelectRandomTest, WantedArticlesPassWholeAndCountsStayTrue) {
  std::mt19937 rng(6151994);
  want({"a.b"});
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::string in;
    const int articles = 1 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < articles; ++i) in += random_article(rng);

    include({});
    const std::string whole = filter(in);
    EXPECT_EQ(in.size(), whole.size());
    EXPECT_TRUE(in == whole) << "an article was changed on the way through";

    include({"Newsgroups:", "Subject:"});
    const std::string filtered = filter(in);
    size_t at = 0;
    int seen = 0;
    while (at < filtered.size()) {
      ASSERT_EQ(0u, filtered.compare(at, 9, "#! rnews ")) << "at " << at;
      const size_t eol = filtered.find('\n', at);
      const long count = std::stol(filtered.substr(at + 9, eol - at - 9));
      size_t next = filtered.find("\n#! rnews ", eol);
      next = next == std::string::npos ? filtered.size() : next + 1;
      EXPECT_EQ(static_cast<long>(next - eol - 1), count) << "article " << seen;
      at = next;
      ++seen;
    }
    EXPECT_EQ(articles, seen);
    // Every head was filtered: a batch line passed over unseen would bring
    // its article through whole, with its count still true.
    for (const char* left_out : {"Path:", "From:", "X-Odd:", "Date:", "Message-ID:", "Xref:"}) {
      EXPECT_EQ(std::string::npos, filtered.find(left_out)) << left_out;
    }
  }
}

// A read that fails ends the loop with the failure, never as the end of
// the input: here a file found shorter than its length at open.
TEST_F(SelectRandomTest, FailedReadEndsTheLoopAsAFailure) {
  want({"a.b"});
  const std::string in = test::article({"Newsgroups: a.b"});
  write_file("in.bag", in);
  for (const size_t missing : {size_t{0}, size_t{1}, size_t{100000}}) {
    SCOPED_TRACE(missing);
    const int fd = open("in.bag", O_RDONLY);
    file_source src;
    src.reset(fd, static_cast<int64_t>(in.size() + missing));
    run_->reader.attach(src);
    out_batch out;
    out.reset(open("out.bag", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    EXPECT_EQ(missing == 0 ? select_end::done : select_end::read_failed,
              select_articles(*run_, out, "in.bag"));
    close(out.fd());
    close(fd);
  }
}

// A head line longer than the reader hands out at once comes in pieces; the
// pieces are one line: kept or left out whole, written without a LF between
// them, and the rewritten count is the bytes that follow the batch line.
TEST_F(SelectRandomTest, HeadLinesLongerThanALineReadStayWhole) {
  const std::string big = std::string(2 * kMaxLineLen + 5, 'k');
  const std::string newsgroups = "Newsgroups: a.b\n";
  // Lines of kMaxLineLen bytes, their LFs included, that fill the head's
  // bound but for two such lines.
  std::string many_kept;
  for (size_t i = 0; i < kMaxHeadBytes / kMaxLineLen - 2; ++i) {
    many_kept += "Keep: " + std::string(kMaxLineLen - 7, 'f') + "\n";
  }
  struct case_t {
    const char* name;
    std::string head;      // after the batch line, the line ending it included
    std::string expected;  // the head as written, after the batch line
  };
  const case_t cases[] = {
      {"kept", "Path: x\n" + newsgroups + "Keep: " + big + "\nSubject: s\n\n",
       newsgroups + "Keep: " + big + "\n\n"},
      {"left out", "Path: " + big + "\n" + newsgroups + "Keep: y\n\n", newsgroups + "Keep: y\n\n"},
      {"ending the head", "Path: x\n" + newsgroups + big + "\n", newsgroups + big + "\n"},
      // The first piece fits the head's bound and is written; the second
      // would pass it and is not, while the short last one fits again; the
      // count says so.
      {"past the bound", newsgroups + many_kept + "Keep: " + big + "\n\n",
       newsgroups + many_kept + "Keep: " + big.substr(0, kMaxLineLen - 6) +
           big.substr(2 * kMaxLineLen - 6) + "\n\n"},
  };
  want({"a.b"});
  include({"Newsgroups:", "Keep:"});
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "body\n";
    const std::string in =
        "#! rnews " + std::to_string(c.head.size() + body.size()) + "\n" + c.head + body;
    const std::string expected =
        "#! rnews " + std::to_string(c.expected.size() + body.size()) + "\n" + c.expected + body;
    const std::string out = filter(in);
    EXPECT_EQ(expected.size(), out.size());
    EXPECT_TRUE(expected == out) << test::difference(expected.substr(0, 200), out.substr(0, 200));
  }
}

// A batch line longer than the reader hands out at once is one line all the
// same: its count is read from the whole of it, the head after it is the
// article's, and it is written whole, or with its count rewritten, or not at
// all; the articles around it come through as they stand.
TEST_F(SelectRandomTest, BatchLinesLongerThanALineReadStayWhole) {
  const std::string kept_head = "Newsgroups: a.b\nKeep: k\n\n";
  const std::string body = "body\n";
  const size_t count = 8 + kept_head.size() + body.size();  // with "Path: p\n"
  const std::string n = std::to_string(count);
  const std::string marker = "#! rnews ";
  // Lengths of padding that put the first cut right after the blank before
  // the count, and inside the count.
  const size_t to_cut = kMaxLineLen - marker.size();
  struct line_case {
    const char* name;
    std::string line;  // the batch line, its count `count`
  };
  const line_case lines[] = {
      {"count at the end", marker + std::string(2 * kMaxLineLen, 'x') + " " + n},
      {"count before blanks", marker + n + std::string(kMaxLineLen + 7, ' ')},
      {"cut after the blank", marker + std::string(to_cut - 1, 'x') + " " + n},
      {"cut in the count", marker + std::string(to_cut - 2, 'x') + " " + n},
      {"cut in trailing blanks",
       marker + std::string(to_cut - 4, 'x') + " " + n + std::string(kMaxLineLen, ' ')},
  };
  const std::string around = test::article({"Newsgroups: a.b", "Keep: b"});
  want({"a.b"});
  include({"Newsgroups:", "Keep:"});
  for (const line_case& l : lines) {
    for (const bool first : {true, false}) {
      struct article_case {
        const char* name;
        std::string head;  // after the batch line
        std::string out;   // the article as written
      };
      const article_case articles[] = {
          {"kept whole", kept_head + "Path: p\n", ""},
          {"rewritten", "Path: p\n" + kept_head,
           marker + std::to_string(count - 8) + "\n" + kept_head + body},
          {"not selected", "Path: p\nNewsgroups: z.z\nKeep: k\n\n", ""},
      };
      for (const article_case& a : articles) {
        SCOPED_TRACE(std::string(l.name) + ", " + a.name + (first ? ", first" : ", after one"));
        // Nothing is left out of the first kind, whose head ends before
        // the Path line.
        const std::string article = l.line + "\n" + a.head + body;
        const std::string out = a.name == std::string("kept whole") ? article : a.out;
        const std::string before = first ? "" : around;
        const std::string got = filter(before + article + around);
        const std::string want_out = before + out + around;
        EXPECT_EQ(want_out.size(), got.size());
        EXPECT_EQ("", test::difference(want_out, got));
      }
    }
  }
}

// A batch line too long to hold ends the file as a short one does: it
// begins no article, and nothing of it is written.
TEST_F(SelectRandomTest, LongBatchLineEndingTheFileBeginsNoArticle) {
  const std::string article = test::article({"Newsgroups: a.b"});
  want({"a.b"});
  for (const char* end : {"", "\n"}) {
    SCOPED_TRACE(end[0] == '\0' ? "without LF" : "with LF");
    test::write_file("VESKAMSG.LOG", "");
    run_->tally = {};
    EXPECT_EQ(article, filter(article + "#! rnews " + std::string(kMaxLineLen + 9, 'x') + end));
    EXPECT_EQ("VESKA: EOF on input .BAG file in.bag.  1 messages copied.\r\n", masked_log());
  }
}

// ESC after the head of an article behind a batch line too long to hold:
// nothing of that article stays in the output, its batch line included.
TEST_F(SelectRandomTest, EscLeavesNothingOfALongBatchLine) {
  run_->settings.check_esc = true;
  fakes.keys.keys = {'x', kEscKey};  // the first article's key is dropped
  want({"a.b"});
  const std::string article = test::article({"Newsgroups: a.b"});
  EXPECT_EQ(article, filter(article + "#! rnews " + std::string(kMaxLineLen + 9, 'x') + " 22\n" +
                                "Newsgroups: a.b\n\nbody\n",
                            select_end::esc));
}

// With /V the batch line shown beside a Newsgroups line is the whole line.
TEST_F(SelectRandomTest, VerboseShowsALongBatchLineWhole) {
  run_->settings.verbose = true;
  want({"a.b"});
  const std::string line = "#! rnews " + std::string(kMaxLineLen + 9, 'x') + " 27";
  filter(line + "\nNewsgroups: a.b\nNewsgroups: c.d\n\nbody\n");
  const std::string shown = "{14}\r\n" + line + " {6}";
  EXPECT_EQ("", test::difference(shown + "Newsgroups: a.b{15}{4} = a.b{12} <--match!{15}" + shown +
                                     "Newsgroups: c.d{15}",
                                 fakes.con.out));
}

// The article loop over in.bag as the program runs it, read in blocks of
// `block` bytes, with or without (`ahead`) the read-ahead thread and its
// notes: what it wrote, logged and tallied.
// ---- Framing by the byte count ---------------------------------------------------

// An article's count frames it when it ends at or past the head and there
// the file ends or a batch line begins: a body line that begins "#! rnews "
// then stays in the body, whether the article is copied or passed over.
// Any other count leaves the next batch line to end the article. The same
// at every block size the reader may read in, with and without the
// read-ahead, at every vector width.
TEST_F(SelectTest, ACountThatChecksOutFramesTheArticle) {
  const std::string head = "Newsgroups: a.b\nMessage-ID: <q@x>\nPath: p\n\n";
  // A quoted batch line whose "article" has no Newsgroups line: what a cut
  // at it would lose.
  const std::string quote = "#! rnews 12\nquoted text\nend\n";
  const std::string body = "see:\n" + quote + "after the quote\n";
  const std::string text = head + body;
  const std::string after = test::article({"Newsgroups: a.b", "Message-ID: <a@x>"});
  auto batch = [](long count, const std::string& t) {
    return "#! rnews " + std::to_string(count) + "\n" + t;
  };
  const long n = static_cast<long>(text.size());
  // Cut at the quoted line, the article is its batch line, head and "see:".
  auto cut = [&](long count) { return batch(count, head + "see:\n"); };
  // An article not wanted that quotes a whole wanted one.
  const std::string unwanted_text =
      "Newsgroups: q.r\n\n" + std::string("#! rnews 26\nNewsgroups: a.b\n\nquoted\n") + "end\n";
  const long u = static_cast<long>(unwanted_text.size());
  const std::string many = head + "1\n" + quote + quote + "#! rnews \n" + quote;
  struct case_t {
    const char* name;
    std::string in, out;
    std::vector<std::string> types;
  };
  const case_t cases[] = {
      {"the count checks out", batch(n, text) + after, batch(n, text) + after, {}},
      {"it checks out at the end of the file", batch(n, text), batch(n, text), {}},
      {"one byte more", batch(n + 1, text) + after, cut(n + 1) + after, {}},
      {"one byte less", batch(n - 1, text) + after, cut(n - 1) + after, {}},
      {"one byte past the end of the file", batch(n + 1, text), cut(n + 1), {}},
      {"landing on the quoted line",
       batch(n - 28 - 16, text) + after,
       cut(n - 28 - 16) + after,
       {}},
      {"negative", batch(-1, text) + after, cut(-1) + after, {}},
      {"short of the head", batch(5, text) + after, cut(5) + after, {}},
      {"ending at the head's end",
       batch(static_cast<long>(head.size()), head + quote) + after,
       batch(static_cast<long>(head.size()), head) + after,
       {}},
      {"quoted right after the head",
       batch(static_cast<long>(head.size() + quote.size()), head + quote) + after,
       batch(static_cast<long>(head.size() + quote.size()), head + quote) + after,
       {}},
      {"many quoted lines",
       batch(static_cast<long>(many.size()), many) + after,
       batch(static_cast<long>(many.size()), many) + after,
       {}},
      {"passed over whole", batch(u, unwanted_text) + after, after, {}},
      {"passed over, cut",
       batch(u + 1, unwanted_text) + after,
       "#! rnews 26\nNewsgroups: a.b\n\nquoted\nend\n" + after,
       {}},
      {"filtered",
       batch(n, text) + after,
       batch(n - 8, "Newsgroups: a.b\nMessage-ID: <q@x>\n\n" + body) + after,
       {"Newsgroups:", "Message-ID:"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file("in.bag", c.in);
    test::for_each_width([&](simd_width) {
      for (const size_t block : {size_t{1}, size_t{7}, size_t{9}, size_t{10}, size_t{16},
                                 size_t{33}, size_t{4096}, kFeedReadSize}) {
        for (const bool ahead : {false, true}) {
          if (ahead && block < 4096) continue;
          SCOPED_TRACE("block " + std::to_string(block) + (ahead ? ", read ahead" : ""));
          const test::loop_result r = test::run_article_loop({"a.b"}, c.types, block, ahead);
          EXPECT_EQ(c.out, r.out) << test::difference(c.out, r.out);
        }
      }
    });
  }
}

class ReadAheadTest : public SelectRandomTest {
 protected:
  using result = test::loop_result;
  // What the loop wrote, logged and tallied, and with `verbose` what it
  // showed on the console, the log's echo among it.
  result run_loop(size_t block, bool ahead, bool verbose = false, std::string* shown = nullptr) {
    run_->settings.verbose = verbose;
    fakes.con.out.clear();
    result r = test::run_article_loop(wanted_, types_, block, ahead, verbose);
    if (shown != nullptr) *shown = fakes.con.out;
    run_->settings.verbose = false;
    return r;
  }
  // Both ways must agree on everything, at every vector width: the reader
  // alone, a byte at a time, against the read-ahead.
  void expect_same(size_t block, bool verbose = false) {
    use_simd_width(simd_width::scalar);
    std::string plain_shown;
    const result plain = run_loop(block, false, verbose, &plain_shown);
    test::for_each_width([&](simd_width) {
      std::string shown;
      const result noted = run_loop(block, true, verbose, &shown);
      EXPECT_EQ("", test::difference(plain.out, noted.out));
      EXPECT_EQ(plain.tallies, noted.tallies);
      EXPECT_EQ(plain.log, noted.log);
      EXPECT_EQ("", test::difference(plain_shown, shown));
    });
  }
};

// The read-ahead thread's notes stand in for the reader's own search for
// batch lines and for the header scan's classing of head lines; wherever
// the blocks fall, and whatever the input, the output, the tallies and the
// log must be what the reader gives without them.
TEST_F(ReadAheadTest, NotesChangeNothing) {
  using namespace std::string_literals;
  std::mt19937 rng(15061994);
  want({"a.b", "c.d", "x"});
  // Lines that make a head end early, go on, look like batch lines where a
  // head is scanned, or name other groups.
  static const std::vector<std::string> kOddHeads = {"#! rnews 7:1",
                                                     "#! rnews 9",
                                                     "no colon",
                                                     "",
                                                     " folded first?",
                                                     "Newsgroups: e.f",
                                                     "Newsgroups: c.d,a.b",
                                                     "NEWSGROUPS: x",
                                                     "Subject: x:y:z",
                                                     "\0:\0"s,
                                                     "\tfolded",
                                                     " Newsgroups: a.b",
                                                     "Newsgroups: q.r,c.d\r",
                                                     "Subject: a: x,newsgroups:",
                                                     "Path: a!b\r"};
  auto odd_article = [&] {
    std::string text;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) text += kOddHeads[rng() % kOddHeads.size()] + "\n";
    text += "\nbody\n";
    // Counts true, too short or too long: nothing reads them but the rewrite.
    const long count = static_cast<long>(text.size()) + static_cast<long>(rng() % 3) - 1;
    return "#! rnews " + std::to_string(count) + "\n" + text;
  };
  // Heads about as long as the slot table, some past it, some naming
  // many groups on many lines.
  auto long_article = [&] {
    std::string text;
    const int n = 28 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      const unsigned pick = rng() % 8;
      text += pick == 0  ? kOddHeads[rng() % kOddHeads.size()]
              : pick < 3 ? std::string("Newsgroups: x,a.b")
                         : "X-Line-" + std::to_string(i) + ": v";
      text += "\n";
    }
    text += "\nbody\n";
    return "#! rnews " + std::to_string(text.size()) + "\n" + text;
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::string in;
    const int articles = 1 + static_cast<int>(rng() % 2000);
    for (int i = 0; i < articles; ++i) {
      const unsigned kind = rng() % 12;
      in += kind < 4 ? odd_article() : kind == 4 ? long_article() : random_article(rng);
    }
    write_file("in.bag", in);
    for (const size_t block : {size_t{4096}, size_t{65536}, kFeedReadSize}) {
      SCOPED_TRACE(block);
      // No list; types all ending in ':', with which the read-ahead thread
      // notes heads whole and the header scan classes the lines of the
      // selected ones at their colons; and a list with a type that does
      // not, whose heads are noted line by line through classify_line.
      // Every other round shows the matching detail on the console.
      for (const auto& types : {std::vector<std::string>{},
                                {"subject:", "S:", "From:", "NEWSGROUPS:"},
                                {":"},
                                {"Newsgroups:", "Subject:", "ref"}}) {
        include(types);
        expect_same(block, round % 2 == 1);
      }
    }
  }
}

// The head walk takes the same notes with every vector width as a byte at
// a time, wherever the block ends: heads noted whole, with no header list
// and with types that all end in ':', and heads noted line by line, where
// the block ends in them and with a type that does not end in ':'; and so
// does the header scan's walk over the lines of a head noted whole, which
// agrees with the whole note on where the head ends and which of its lines
// are Newsgroups lines.
TEST_F(ReadAheadTest, NotesAreTheSameAtEveryWidth) {
  std::mt19937 rng(1061994);
  const std::vector<std::string> lists[] = {
      {}, {"subject:", "From:"}, {"Newsgroups:", "Subject:", "ref"}};
  // Room for one block's notes, given to `notes` and kept while they are used.
  auto room_for = [](block_notes& notes) {
    auto room = std::make_unique<uint64_t[]>(kNotesRoom / sizeof(uint64_t));
    place_notes(notes, reinterpret_cast<char*>(room.get()));
    return room;
  };
  auto take_notes = [this](const std::string& in, block_notes& notes) {
    veska::take_notes(run_->types.matcher(), in.data(), in.size(), notes);
  };
  // The lines of each head noted whole as the header scan notes them for a
  // selected article, heads parted by {0, 0}. They must end where the whole
  // note says the head ends, and the Newsgroups lines among them must be
  // the ones it holds.
  auto whole_head_lines = [this](const std::string& in, const block_notes& notes) {
    std::vector<std::pair<uint32_t, uint32_t>> all;
    std::vector<block_notes::line> room(4096);
    for (const block_notes::head& h : notes.heads) {
      if (h.kind != block_notes::head_kind::whole) continue;
      noted_list<block_notes::line> lines;
      lines.place(room.data(), room.size());
      note_head_lines(run_->types.matcher(), in.data(), h.body, h.start, lines);
      EXPECT_FALSE(lines.empty());
      if (lines.empty()) continue;
      EXPECT_EQ(h.body - 1, lines[lines.size() - 1].end);
      EXPECT_EQ(kLineEndsHead, lines[lines.size() - 1].cls);
      std::vector<uint32_t> ng_ends, span_ends;
      uint32_t line_start = h.start;
      for (const block_notes::line& l : lines) {
        if ((l.cls & kLineNewsgroups) != 0) ng_ends.push_back(l.end);
        all.emplace_back(l.end, l.cls);
        // Each header line is classed as the plain classifier classes it.
        const std::string_view line(in.data() + line_start, l.end - line_start);
        if ((l.cls & (kLineEndsHead | kLineFolded)) == 0) {
          EXPECT_EQ(run_->types.matcher().classify(line).included, (l.cls & kLineIncluded) != 0)
              << line;
        }
        line_start = l.end + 1;
      }
      for (size_t i = h.first_span; i < h.first_span + h.span_cnt; ++i) {
        span_ends.push_back(notes.spans[i].end);
      }
      EXPECT_EQ(span_ends, ng_ends) << "the Newsgroups lines of the head at " << h.start;
      all.emplace_back(0, 0);
    }
    return all;
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    include(lists[round % 3]);
    std::string in;
    const int articles = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < articles; ++i) {
      in += random_article(rng);
      // Now and then one whose body quotes a batch line, under a count
      // that checks out or one a byte short.
      if (rng() % 4 == 0) {
        const std::string text = "Newsgroups: a.b\n\nquoted:\n#! rnews 5\nnot an article\n";
        in += "#! rnews " + std::to_string(text.size() - rng() % 2) + "\n" + text;
      }
    }
    // Cut anywhere, as a read may end anywhere.
    in.resize(rng() % (in.size() + 1));
    block_notes plain;
    const auto plain_room = room_for(plain);
    use_simd_width(simd_width::scalar);
    take_notes(in, plain);
    const auto plain_lines = whole_head_lines(in, plain);
    // Every batch line lies in the notes, or inside a body framed by a
    // count that checks out, which the notes say is not searched.
    {
      std::vector<uint32_t> listed(plain.markers.begin(), plain.markers.end());
      size_t f = 0;
      for (size_t at = in.find("\n#! rnews "); at != std::string::npos;
           at = in.find("\n#! rnews ", at + 1)) {
        while (f < plain.framed.size() && plain.framed[f].end <= at) ++f;
        const bool inside = f < plain.framed.size() && plain.framed[f].start < at;
        EXPECT_NE(inside, std::binary_search(listed.begin(), listed.end(), at)) << "at " << at;
      }
      for (const block_notes::span& body : plain.framed) {
        const std::string line =
            in.substr(body.start + 1, in.find('\n', body.start + 1) - body.start - 1);
        const size_t head_end = in.find("\n\n", body.start) + 2;
        EXPECT_EQ(static_cast<int64_t>(body.end + 1),
                  count_end(in.find('\n', body.start + 1) + 1, parse_byte_count(line)));
        EXPECT_LE(head_end, body.end + 1u);
      }
    }
    test::for_each_width([&](simd_width) {
      block_notes fast;
      const auto fast_room = room_for(fast);
      take_notes(in, fast);
      EXPECT_EQ(plain_lines, whole_head_lines(in, fast));
      ASSERT_EQ(plain.markers.size(), fast.markers.size());
      for (size_t m = 0; m < plain.markers.size(); ++m) {
        EXPECT_EQ(plain.markers[m], fast.markers[m]) << "marker " << m;
      }
      ASSERT_EQ(plain.framed.size(), fast.framed.size());
      for (size_t i = 0; i < plain.framed.size(); ++i) {
        EXPECT_EQ(plain.framed[i].start, fast.framed[i].start) << "framed " << i;
        EXPECT_EQ(plain.framed[i].end, fast.framed[i].end) << "framed " << i;
      }
      ASSERT_EQ(plain.heads.size(), fast.heads.size());
      for (size_t h = 0; h < plain.heads.size(); ++h) {
        const block_notes::head& a = plain.heads[h];
        const block_notes::head& b = fast.heads[h];
        EXPECT_EQ(std::make_tuple(a.kind, a.start, a.body, a.keyed_line, a.key, a.first_line,
                                  a.line_cnt, a.first_span, a.span_cnt, a.last_line),
                  std::make_tuple(b.kind, b.start, b.body, b.keyed_line, b.key, b.first_line,
                                  b.line_cnt, b.first_span, b.span_cnt, b.last_line))
            << "head " << h;
      }
      ASSERT_EQ(plain.lines.size(), fast.lines.size());
      for (size_t l = 0; l < plain.lines.size(); ++l) {
        EXPECT_EQ(plain.lines[l].end, fast.lines[l].end) << "line " << l;
        EXPECT_EQ(plain.lines[l].cls, fast.lines[l].cls) << "line " << l;
      }
      ASSERT_EQ(plain.spans.size(), fast.spans.size());
      for (size_t i = 0; i < plain.spans.size(); ++i) {
        EXPECT_EQ(plain.spans[i].start, fast.spans[i].start) << "span " << i;
        EXPECT_EQ(plain.spans[i].end, fast.spans[i].end) << "span " << i;
      }
    });
  }
}

// A line is matched once however often "Newsgroups:" occurs in it, also in
// a head that the read-ahead thread notes whole (a head after the block's
// first batch line), and in one whose lines the header scan then classes
// for a header list.
TEST_F(ReadAheadTest, NewsgroupsTwiceInALineIsMatchedOnce) {
  want({"a.b", "c"});
  for (const char* line :
       {"Newsgroups: a.b,Newsgroups: c",
        "Newsgroups: a.b,newsgroups:,NEWSGROUPS:", "Newsgroups: c,Newsgroups: a.b"}) {
    SCOPED_TRACE(line);
    write_file("in.bag", std::string("#! rnews 2\nX\n#! rnews 38\n") + line + "\n\nbody\n");
    for (const auto& types : {std::vector<std::string>{}, {"Newsgroups:", "Path:"}}) {
      include(types);
      test::for_each_width([&](simd_width) {
        for (const bool ahead : {false, true}) {
          SCOPED_TRACE(std::to_string(types.size()) +
                       " types, read ahead: " + std::to_string(ahead));
          const result r = run_loop(kFeedReadSize, ahead);
          EXPECT_EQ(1, r.tallies[0]) << "articles selected";
          EXPECT_EQ(1, r.tallies[1] + r.tallies[2]) << "entries credited";
        }
      });
    }
  }
}

// A head noted whole whose article is selected, with a header list, has
// its lines classed by the header scan where they lie in the fill. Each
// head of the table, put where a block begins (its first colons too near
// the block's start to look back from, with the long type), in the middle
// of one, ending at a block's last byte, and one byte past it (noted line
// by line), must be written, logged, tallied and shown as the reader alone
// gives it.
TEST_F(ReadAheadTest, SelectedHeadsNotedWholeAreFilteredAsReadAlone) {
  want({"a.b", "c.d", "x"});
  // A boundary of the 4096-byte blocks and of the program's, whose first
  // block is 64 KiB.
  constexpr size_t kBoundary = 65536;
  // An article of exactly `len` bytes that no list selects.
  auto filler = [](size_t len) {
    const std::string head = "Newsgroups: f.g\n\n";
    for (size_t digits = 1;; ++digits) {
      const size_t body = len - (kBatchMarkerLen + digits + 1 + head.size());
      const std::string count = std::to_string(head.size() + body);
      if (count.size() != digits) continue;
      std::string text = "#! rnews " + count + "\n" + head;
      for (size_t i = 0; i < body; ++i) text += i % 64 == 63 || i + 1 == body ? '\n' : 'f';
      return text;
    }
  };
  std::string ng8, many;
  for (int i = 0; i < 7; ++i) ng8 += "Newsgroups: q.r\nPath: p\n";
  for (size_t i = 0; i < article_head::kLineNotesRoom + 50; ++i) {
    many += i % 2 == 0 ? "X-Keep:\n" : "Xd: d\n";
  }
  struct case_t {
    const char* name;
    std::string head;  // its lines, the one that ends it included
  };
  const case_t cases[] = {
      {"selected",
       "Path: a!b!c!d!e!f!g!h!i!j!k!l!m\nNewsgroups: a.b\nSubject: s\nX-Drop: d\n"
       "X-Keep: k\n\n"},
      {"not selected", "Path: p\nNewsgroups: q.r\nSubject: s\n\n"},
      {"every line kept", "Newsgroups: a.b\nSubject: s\n\n"},
      {"folded",
       "Path: p\n folded path\nNewsgroups: a.b\n\tNewsgroups: q.r\nSubject: s\n"
       "  more: x\nX-Drop: d\n folded drop\n\n"},
      {"folded last", "Newsgroups: a.b\nX-Drop: d\n f\n\n"},
      {"blank-led first", " X: y\nNewsgroups: a.b\nPath: p\n\n"},
      {"CR LF", "Path: p\r\nNewsgroups: a.b,c.d\r\nSubject: s\r\nX-Drop: d\r\n\r\n"},
      {"Newsgroups twice, the last selecting", "Newsgroups: q.r\nPath: p\nNewsgroups: c.d\n\n"},
      {"Newsgroups twice, the last not", "Newsgroups: a.b\nPath: p\nNewsgroups: q.r\n\n"},
      {"Newsgroups in a Subject", "Newsgroups: q.r\nSubject: a: x,newsgroups:\nPath: p\n\n"},
      {"ended by a line without a colon", "Newsgroups: a.b\nPath: p\nno colon\n"},
      {"the most Newsgroups lines noted whole", ng8 + "Newsgroups: x\n\n"},
      {"one Newsgroups line more", ng8 + "Newsgroups: q.r\nNewsgroups: x\n\n"},
      {"more lines than the scan notes",
       "Newsgroups: a.b\n" + many + "Newsgroups: c.d\nPath: p\n\n"},
  };
  const std::vector<std::string> lists[] = {
      {"Newsgroups:", "Subject:", "X-Keep:"},
      {"X-" + std::string(37, 'T') + ":", "Newsgroups:", "X-Keep:"}};
  const std::string body = "body\n";
  const std::string after = test::article({"Newsgroups: a.b", "Path: p"});
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string article =
        "#! rnews " + std::to_string(c.head.size() + body.size()) + "\n" + c.head + body;
    const size_t head_end = article.size() - body.size();
    // Bytes before the article: its batch line right after a block's first
    // byte, in the middle, its head ending at the block's end, or past it.
    for (const size_t before :
         {kBoundary + 1, kBoundary + 1000, kBoundary - head_end, kBoundary - head_end + 1}) {
      SCOPED_TRACE("the article at " + std::to_string(before));
      write_file("in.bag", filler(before) + article + after);
      for (const std::vector<std::string>& types : lists) {
        include(types);
        for (const size_t block : {size_t{4096}, kFeedReadSize}) {
          SCOPED_TRACE("block " + std::to_string(block));
          for (const bool verbose : {false, true}) expect_same(block, verbose);
        }
      }
    }
  }
}

// A block dense with tiny articles outgrows what its notes may hold: the
// notes stop, and the reader finds the rest itself.
TEST_F(ReadAheadTest, NotesThatStopShortChangeNothing) {
  want({"a.b"});
  include({"Newsgroups:"});
  std::string in;
  for (int i = 0; in.size() < kFeedReadSize + kFeedReadSize / 2; ++i) {
    in += i % 2 == 0 ? "#! rnews 17\nNewsgroups: a.b\n\n\n" : "#! rnews 2\n\n\n";
  }
  write_file("in.bag", in);
  expect_same(kFeedReadSize);
  EXPECT_GT(run_loop(kFeedReadSize, true).out.size(), in.size() / 2);
}

}  // namespace
}  // namespace veska
