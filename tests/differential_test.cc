// The fast paths against the plain one over generated batch files aimed at
// their edges: batch lines and heads across every block boundary at every
// offset near it, blocks with more batch lines and head lines than the
// read-ahead notes hold, heads of about 31 lines and far longer, bodies
// quoting batch lines under counts that check out and counts that do not,
// many Newsgroups lines, "Newsgroups:" twice in a line and in
// folded lines, empty and over-long head lines, CR LF articles, batch
// lines over 1 MiB at the start, in the middle and at the end of the file,
// NUL and high bytes. Every vector width, with and without the read-ahead
// thread, must write, log and tally exactly what the reader alone writes a
// byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "batch.h"
#include "helpers.h"
#include "lists.h"
#include "select.h"
#include "simd.h"

namespace veska {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The smallest block the runs read in: every boundary of the larger blocks,
// and of the read-ahead's first block, is one of its boundaries too.
constexpr size_t kSmallBlock = 4096;
// Offsets before a boundary at which an aimed article begins, in turn.
constexpr size_t kSpread = 80;

class feed_maker {
 public:
  explicit feed_maker(uint32_t seed) : rng_(seed) {}

  // About `size` bytes of batch file, with `long_lines` head lines of over
  // 1 MiB among them, and `long_batches` batch lines of over 1 MiB; with
  // any of those, the file also begins with one and ends with one that has
  // no LF.
  std::string make(size_t size, int long_lines, int long_batches) {
    std::string out;
    if (long_batches > 0) out += long_batch_article(true);
    size_t turn = 0;
    int longs_left = long_lines;
    int batches_left = long_batches;
    bool dense_done = false;
    // Spreads `total` articles of one kind evenly over the file, `left` of
    // them still to come.
    auto spread = [&](int& left, int total, auto&& article) {
      if (left > 0 && out.size() > size * static_cast<size_t>(total - left + 1) /
                                       static_cast<size_t>(total + 1)) {
        out += article(left % 2 == 0);
        --left;
      }
    };
    for (size_t boundary = kSmallBlock; boundary < size; boundary += kSmallBlock) {
      if (!dense_done && out.size() > size / 3) {
        out += dense_stretch();
        dense_done = true;
      }
      spread(longs_left, long_lines, [this](bool kept) { return long_line_article(kept); });
      spread(batches_left, long_batches,
             [this](bool wanted) { return long_batch_article(wanted); });
      if (boundary < out.size()) continue;
      // Now and then a few articles of the menu first, wherever they fall.
      while (rng_() % 4 == 0 && out.size() + 2048 < boundary) out += edge_article();
      const size_t start = boundary - turn++ % kSpread;
      if (start < out.size() + 64) continue;
      out += filler(start - out.size());
      out += edge_article();
    }
    if (long_batches > 0) out += "#! rnews " + std::string(kMaxLineLen + pick(5000), 'E');
    return out;
  }

 private:
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // A batch line with the count of `text`, now and then a wrong one or one
  // with something after it, then `text`.
  std::string batch(const std::string& text) {
    const long count = static_cast<long>(text.size());
    switch (pick(16)) {
      case 0:
        return "#! rnews \n" + text;
      case 1:
        return "#! rnews " + std::to_string(count) + " x\r\n" + text;
      case 2:
        return "#! rnews " + std::to_string(count + 3) + "\n" + text;
      default:
        return "#! rnews " + std::to_string(count) + "\n" + text;
    }
  }

  // An article of exactly `len` bytes (at least 64) whose body ends in a LF.
  // Where no count fits its own line (1013 bytes: a count of 1000 wants a
  // line one byte longer, and 999 one byte shorter), the batch line ends in
  // a blank, which the count does not take.
  static std::string filler(size_t len) {
    const std::string head = "Newsgroups: f.g\nPath: p\n\n";
    for (const std::string blank : {"", " "}) {
      for (size_t count_len = 1; count_len <= 20; ++count_len) {
        const size_t fixed = 9 + count_len + blank.size() + 1 + head.size();
        const size_t body = len - fixed;
        const std::string count = std::to_string(head.size() + body);
        if (count.size() != count_len) continue;
        std::string text = "#! rnews " + count + blank + "\n" + head;
        if (body > 0) text += std::string(body - 1, 'f') + "\n";
        return text;
      }
    }
    ADD_FAILURE() << "no filler of " << len << " bytes";
    return {};
  }

  std::string head_line() {
    using namespace std::string_literals;
    static const std::vector<std::string> kLines = {
        "Path: a!b!c",
        "From: x@y (Z)",
        "Subject: s: t",
        "X-Keep: k",
        "Newsgroups: a.b",
        "Newsgroups: c.d,x.y",
        "NEWSGROUPS: comp.lang",
        "Newsgroups: a.b,Newsgroups: c.d",
        "Newsgroups: e.f, newsgroups: x",
        "Xref: h a.b:1",
        "Message-ID: <1@x>",
        "Summary: newsgroups: a.b",
        "S: s",
        " folded",
        "\tfolded Newsgroups: a.b",
        " Newsgroups: c.d",
        ":",
        "Newsgroups:",
        "X-Bin: \0\x80\xff:\xfe"s,
        "X-Cr: cr\r",
        "path-like: y",
    };
    return kLines[pick(static_cast<uint32_t>(kLines.size()))];
  }

  std::string body() {
    using namespace std::string_literals;
    static const std::vector<std::string> kBody = {
        "text", "#! rnew", "#!  rnews 1",          " #! rnews 5",    "#! RNEWS 3",
        "",     "\r",      "nul \0 and \x80\xff"s, "Newsgroups: a.b"};
    std::string text;
    for (uint32_t i = pick(6); i > 0; --i)
      text += kBody[pick(static_cast<uint32_t>(kBody.size()))] + "\n";
    return text;
  }

  std::string head(size_t lines) {
    std::string text;
    for (size_t i = 0; i < lines; ++i) text += head_line() + "\n";
    return text;
  }

  // An article whose body quotes batch lines, now and then a whole
  // wanted article, with a count that checks out, is one byte off either
  // way, or ends right at a quoted batch line.
  std::string quoting_article() {
    const std::string text = head(1 + pick(3)) + (pick(2) != 0 ? "Newsgroups: a.b\n" : "") + "\n";
    std::string quoted;
    size_t quote_at = 0;  // where the last quoted batch line begins
    for (uint32_t i = 1 + pick(3); i > 0; --i) {
      quoted += body();
      quote_at = text.size() + quoted.size();
      quoted += pick(2) != 0 ? "#! rnews 17\nNewsgroups: a.b\n\n\n" : "#! rnews 3\nx\n";
    }
    const std::string all = text + quoted + body();
    long count = static_cast<long>(all.size());
    switch (pick(5)) {
      case 0:
        ++count;
        break;
      case 1:
        --count;
        break;
      case 2:
        count = static_cast<long>(quote_at);
        break;
      default:
        break;
    }
    return "#! rnews " + std::to_string(count) + "\n" + all;
  }

  // One article from the menu of edges.
  std::string edge_article() {
    switch (pick(10)) {
      case 0: {  // about as long as 31 lines, or far longer, now and then folded
        static const size_t kLens[] = {30, 31, 32, 33, 100, 200};
        if (pick(64) == 0) return batch(head(10000) + "\n" + body());
        return batch(head(kLens[pick(6)]) + "\n" + body());
      }
      case 8:
        return quoting_article();
      case 1: {  // many Newsgroups lines
        std::string text;
        for (uint32_t i = 2 + pick(11); i > 0; --i) {
          text += pick(2) != 0 ? "Newsgroups: x.y,c.d\n" : "Newsgroups: q.r\n";
          if (pick(3) == 0) text += head_line() + "\n";
        }
        return batch(text + "\n" + body());
      }
      case 2:  // an empty head
        return batch("\n" + body());
      case 9: {  // CR LF line ends throughout, the head's end a lone CR
        std::string text;
        for (uint32_t i = pick(8); i > 0; --i) text += head_line() + "\r\n";
        text += pick(2) != 0 ? "Newsgroups: a.b,x\r\n\r\n" : "Newsgroups: c.d\r\n\r\n";
        return batch(text + "body\r\n");
      }
      case 3:  // a head that runs into the next batch line
        return batch(head(1 + pick(4)));
      default:
        return batch(head(pick(12)) + "\n" + body());
    }
  }

  // Batch lines and head lines closer together than the notes of one
  // block can hold.
  std::string dense_stretch() {
    std::string text;
    while (text.size() < 150000) {
      text += pick(2) != 0 ? "#! rnews 2\n\n\n" : "#! rnews 17\nNewsgroups: a.b\n\n\n";
    }
    const std::string many = std::string("#! rnews 101\n") + [] {
      std::string h;
      for (int i = 0; i < 25; ++i) h += "a:\n";
      return h + "Newsgroups: c.d\n\nbody\n";
    }();
    while (text.size() < 300000) text += many;
    return text;
  }

  // A head line of over 1 MiB, of a type kept or not.
  std::string long_line_article(bool kept) {
    const std::string line = (kept ? "X-Keep: " : "Path: ") + std::string(kMaxLineLen + 4321, 'L');
    return batch("Newsgroups: a.b\n" + line + "\n" + head(2) + "\n" + body());
  }

  // An article, wanted or not, whose batch line is over 1 MiB: its count
  // after the padding or before trailing blanks, its head with a line that
  // the lists leave out.
  std::string long_batch_article(bool wanted) {
    const std::string text = std::string(wanted ? "Newsgroups: a.b\n" : "Newsgroups: q.r\n") +
                             "Path: p\n" + head(pick(3)) + "\n" + body();
    const std::string count = std::to_string(text.size());
    const size_t pad = kMaxLineLen + pick(5000);
    const std::string line =
        pick(2) != 0 ? std::string(pad, 'B') + " " + count : count + std::string(pad, ' ');
    return "#! rnews " + line + "\n" + text;
  }

  std::mt19937 rng_;
};

class DifferentialTest : public test::logged_test {
 protected:
  // One generated batch file from `seed`, through every path.
  void check_feed(uint32_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The long batch lines come on top of the rest.
    const int long_batches = 2;
    const size_t size = (kSanitized ? (size_t{1} << 20) : (size_t{3} << 20)) +
                        static_cast<size_t>(long_batches) * kMaxLineLen;
    test::write_file("in.bag", feed_maker(seed).make(size, kSanitized ? 1 : 2, long_batches));
    const std::vector<std::string> wanted = {"a.b", "c.d", "comp.lang.c", "x"};
    const std::vector<size_t> blocks = kSanitized ? std::vector<size_t>{kFeedReadSize}
                                                  : std::vector<size_t>{kSmallBlock, kFeedReadSize};
    // No list (heads noted whole), types all ending in ':' (heads noted
    // whole, the lines of the selected ones matched at their colons by the
    // header scan), and types without one (heads noted line by line,
    // matched over the whole line).
    for (const auto& types : {std::vector<std::string>{},
                              {"Newsgroups:", "Subject:", "X-Keep:", "s:"},
                              {"newsgroups", "path", ":"}}) {
      SCOPED_TRACE("types: " + std::to_string(types.size()));
      use_simd_width(simd_width::scalar);
      const test::loop_result plain = test::run_article_loop(wanted, types, kFeedReadSize, false);
      ASSERT_GT(plain.tallies[0], 100);
      test::for_each_width([&](simd_width) {
        for (const size_t block : blocks) {
          for (const bool ahead : {false, true}) {
            SCOPED_TRACE("block " + std::to_string(block) + (ahead ? ", read ahead" : ""));
            const test::loop_result fast = test::run_article_loop(wanted, types, block, ahead);
            EXPECT_EQ("", test::difference(plain.out, fast.out));
            EXPECT_EQ(plain.tallies, fast.tallies);
            EXPECT_EQ("", test::difference(plain.log, fast.log));
          }
        }
      });
    }
  }
};

// One feed in `make check`; VESKA_DIFFERENTIAL_ROUNDS feeds, each from a
// seed of its own, in the longer run of `make stress`.
TEST_F(DifferentialTest, FastPathsAgreeWithThePlainReader) {
  const char* rounds_text = std::getenv("VESKA_DIFFERENTIAL_ROUNDS");
  const long rounds = rounds_text != nullptr ? std::max(1L, std::atol(rounds_text)) : 1;
  for (long round = 0; round < rounds && !HasFailure(); ++round) {
    check_feed(20261217 + static_cast<uint32_t>(round));
  }
}

// A head of more than kMaxHeadBytes: the lines past the bound are left out
// and logged, alike on every path, and the articles around it come through.
TEST_F(DifferentialTest, HeadPastItsBoundIsCutAlikeOnEveryPath) {
  std::string head = "Newsgroups: a.b\n";
  for (size_t i = 0; head.size() <= kMaxHeadBytes + 100000; ++i) {
    head += (i % 3 == 0 ? "X-Keep: " : "Path: ") + std::string(1000, 'h') + "\n";
    if (i % 7 == 0) head += " folded\n";
  }
  head += "Message-ID: <last@x>\n\nbody\n";
  const std::string around = test::article({"Newsgroups: a.b", "Path: p"});
  test::write_file("in.bag",
                   around + "#! rnews " + std::to_string(head.size()) + "\n" + head + around);
  const std::vector<std::string> wanted = {"a.b"};
  for (const auto& types : {std::vector<std::string>{}, {"Newsgroups:", "X-Keep:"}}) {
    SCOPED_TRACE("types: " + std::to_string(types.size()));
    use_simd_width(simd_width::scalar);
    const test::loop_result plain = test::run_article_loop(wanted, types, kFeedReadSize, false);
    ASSERT_EQ(3, plain.tallies[0]);
    EXPECT_NE(std::string::npos, plain.log.find("ah_cnt exceeded."));
    test::for_each_width([&](simd_width) {
      for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "read directly");
        const test::loop_result fast = test::run_article_loop(wanted, types, kFeedReadSize, ahead);
        EXPECT_TRUE(plain.out == fast.out) << test::difference(plain.out, fast.out);
        EXPECT_EQ(plain.tallies, fast.tallies);
        EXPECT_EQ(plain.log, fast.log);
      }
    });
  }
}

// Lists of the size a news server gives them: the feed's wanted names
// after 2900 others, and its header types at the end of a full list of
// types, some of 64 characters, which the notes look back from each colon
// over. The read-ahead and every vector width must still write, log and
// tally exactly what the reader alone does.
TEST_F(DifferentialTest, FastPathsAgreeWithFullLists) {
  test::write_file("in.bag", feed_maker(20261218).make(size_t{1} << 20, 1, 1));
  std::vector<std::string> wanted;
  for (int i = 0; i < 2900; ++i) wanted.push_back("big8.group" + std::to_string(i) + ".misc");
  for (const char* w : {"a.b", "c.d", "comp.lang.c", "x"}) wanted.emplace_back(w);
  std::vector<std::string> colon_types, loose_types;
  for (int i = 0; colon_types.size() + 4 < static_cast<size_t>(kMaxHt); ++i) {
    std::string t = "X-Filler-" + std::to_string(i) + "-";
    if (i % 5 == 0) t += std::string(kHtRead - 1 - t.size(), 'f');
    colon_types.push_back(t + ":");
    loose_types.push_back(i % 2 == 0 ? t : t + ":");
  }
  for (const char* t : {"Newsgroups:", "Subject:", "X-Keep:", "s:"}) colon_types.emplace_back(t);
  for (const char* t : {"newsgroups", "path", ":"}) loose_types.emplace_back(t);
  for (const auto& types : {colon_types, loose_types}) {
    SCOPED_TRACE("types: " + std::to_string(types.size()));
    use_simd_width(simd_width::scalar);
    const test::loop_result plain = test::run_article_loop(wanted, types, kFeedReadSize, false);
    ASSERT_GT(plain.tallies[0], 100);
    test::for_each_width([&](simd_width) {
      for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "read directly");
        const test::loop_result fast = test::run_article_loop(wanted, types, kFeedReadSize, ahead);
        EXPECT_EQ("", test::difference(plain.out, fast.out));
        EXPECT_EQ(plain.tallies, fast.tallies);
        EXPECT_EQ("", test::difference(plain.log, fast.log));
      }
    });
  }
}

}  // namespace
}  // namespace veska
