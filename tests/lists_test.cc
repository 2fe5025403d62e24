#include "lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "log.h"

namespace veska {
namespace {

using test::masked_log;
using test::scoped_fakes;
using test::scoped_temp_dir;
using test::write_file;

TEST(FindNocase, PositionOfFirstOccurrence) {
  using namespace std::string_literals;
  struct {
    std::string text, pattern;
    size_t expected;
  } cases[] = {
      {"comp.lang.c", "comp.lang.c", 1},
      {"comp.lang.c", "COMP.Lang.C", 1},
      {"comp.lang.c", "lang.c", 6},
      {"comp.lang.c", "comp.lang.c.moderated", 0},
      {"Path: x", "Newsgroups:", 0},
      {"X-NEWSGROUPS: a", "newsgroups:", 3},
      {"abc", "", 1},  // an empty pattern is found at once
      {"", "", 0},     // nothing is found in an empty text
      {"", "a", 0},
      {"aaab", "aab", 2},     // a failed partial match does not skip a start
      {"[x]", "{X}", 0},      // only ASCII letters fold: [ and { differ by 32 too
      {"\xc4x", "\xe4X", 0},  // bytes above 127 compare exactly
      {"a\0b:c"s, "b:"s, 3},  // a NUL byte is an ordinary byte
      {"ab", "abc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.pattern);
    EXPECT_EQ(c.expected, find_nocase(c.text, c.pattern));
  }
}

// The search looks at many starts at once; it must still find exactly the
// first start a byte-by-byte comparison finds, for bytes whose case-fold
// neighbours ('@' and '`', '[' and '{') are not letters.
TEST(FindNocase, AgreesWithAComparisonByteByByte) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  auto reference = [&](const std::string& text, const std::string& pat) -> size_t {
    if (text.empty()) return 0;
    for (size_t i = 0; i + pat.size() <= text.size(); ++i) {
      size_t k = 0;
      while (k < pat.size() && fold(text[i + k]) == fold(pat[k])) ++k;
      if (k == pat.size()) return i + 1;
    }
    return 0;
  };
  std::mt19937 rng(15061994);
  static const char kChars[] = "aAbB@`[{\xe1\xc1:";
  auto random_text = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(70);
    const std::string pat = random_text(round % 7 == 0 ? 20 : 4);
    ASSERT_EQ(reference(text, pat), find_nocase(text, pat)) << text << " / " << pat;
  }
}

class ListsTest : public test::logged_test {
 protected:
  std::vector<std::string> wanted() const {
    std::vector<std::string> v;
    for (int i = 0; i < run_->wanted.we_want_cnt; ++i)
      v.emplace_back(run_->wanted.we_want[i]->view());
    return v;
  }
  std::vector<std::string> types() const {
    return {run_->types.ht, run_->types.ht + run_->types.ht_cnt};
  }
};

TEST_F(ListsTest, WantedListIsReadAsTextInReadsOf78Characters) {
  using V = std::vector<std::string>;
  const std::string s78(78, 'a'), s100(100, 'b');
  struct {
    const char* what;
    std::string file;
    V expected;
  } cases[] = {
      {"last line with LF", "a.b\nc.d\n", V{"a.b", "c.d"}},
      {"last line without LF", "a.b\nc.d", V{"a.b", "c.d"}},
      {"CR LF pairs and a stray CR", "a.b\r\nc\r.d\r\n", V{"a.b", "c.d"}},
      {"empty file", "", V{}},
      {"empty line kept", "a.b\n\nc.d\n", V{"a.b", "", "c.d"}},
      {"78 characters then an empty piece", s78 + "\n", V{s78, ""}},
      {"77 characters and LF are one read", std::string(77, 'c') + "\n", V{std::string(77, 'c')}},
      {"100 characters split 78 + 22", s100 + "\n", V{std::string(78, 'b'), std::string(22, 'b')}},
      {"Ctrl-Z ends the list", "a.b\nc.d\x1ag.h\n", V{"a.b", "c.d"}},
      {"kept as read", "  Comp.Lang.C \na.b\na.b\n", V{"  Comp.Lang.C ", "a.b", "a.b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_->wanted.we_want_cnt = 0;
    write_file("wanted.txt", c.file);
    ASSERT_EQ(1, run_->wanted.load_we_want("wanted.txt"));
    EXPECT_EQ(c.expected, wanted());
    for (int i = 0; i < run_->wanted.we_want_cnt; ++i) EXPECT_EQ(0, run_->wanted.we_want[i]->count);
  }
}

// A full list and two lines more, each logged. The lines are short and
// the same but for the last ones, so that a million of them load quickly.
TEST_F(ListsTest, WantedListLogsItsSizeAndEachLineOverTheLimit) {
  std::string file;
  file.reserve(2 * kMaxWeWant + 20);
  for (int i = 0; i < kMaxWeWant - 1; ++i) file += "g\n";
  file += "last\nover1\nover2\n";
  write_file("wanted.txt", file);
  ASSERT_EQ(1, run_->wanted.load_we_want("wanted.txt"));
  EXPECT_EQ(kMaxWeWant, run_->wanted.we_want_cnt);
  EXPECT_EQ("g", run_->wanted.we_want[kMaxWeWant - 2]->view());
  EXPECT_EQ("last", run_->wanted.we_want[kMaxWeWant - 1]->view());
  EXPECT_EQ(kMaxWeWant - 1, run_->wanted.first_wanted("LAST"));
  const std::string limit =
      "VESKA: Too many conferences!  1000000 is the maximum for this version of VESKA.\r\n";
  EXPECT_EQ("VESKA: File VESKAMSG.LOG opened.\r\n" + limit + limit +
                "VESKA: Read 1000000 desired conferences from wanted.txt\r\n",
            masked_log());
}

// A list past the old capacity of 2500 loads whole, with no limit line.
TEST_F(ListsTest, WantedListOf20000LinesLoadsWhole) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) lines.push_back("alt.group" + std::to_string(i));
  write_file("wanted.txt", test::list_file_text(lines));
  ASSERT_EQ(1, run_->wanted.load_we_want("wanted.txt"));
  EXPECT_EQ(lines, wanted());
  EXPECT_EQ(
      "VESKA: File VESKAMSG.LOG opened.\r\n"
      "VESKA: Read 20000 desired conferences from wanted.txt\r\n",
      masked_log());
  EXPECT_EQ(19999, run_->wanted.first_wanted("ALT.GROUP19999"));
}

TEST_F(ListsTest, WantedListThatCannotBeOpenedForUpdateFails) {
  mkdir("a-directory", 0755);
  for (const char* path : {"missing.txt", "a-directory"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(0, run_->wanted.load_we_want(path));
  }
  EXPECT_EQ(
      "VESKA: File VESKAMSG.LOG opened.\r\n"
      "VESKA: ERROR: Cannot open missing.txt, cannot continue.  Program terminated.\r\n"
      "VESKA: Program terminated, no files processed.\r\n"
      "VESKA: ERROR: Cannot open a-directory, cannot continue.  Program terminated.\r\n"
      "VESKA: Program terminated, no files processed.\r\n",
      masked_log());
}

TEST_F(ListsTest, HeaderTypesAreReadInReadsOf64Characters) {
  using V = std::vector<std::string>;
  struct {
    const char* what;
    std::string file;
    V expected;
  } cases[] = {
      {"CR LF pairs", "Subject:\r\nFrom:\r\n", V{"Subject:", "From:"}},
      {"70 characters split 64 + 6", std::string(70, 'h') + "\n",
       V{std::string(64, 'h'), std::string(6, 'h')}},
      {"trailing space kept", "Subject: \n", V{"Subject: "}},
      {"empty file", "", V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_->types.ht_cnt = 0;
    fakes.con.out.clear();
    write_file(kInclName, c.file);
    run_->types.load_ht();
    EXPECT_EQ(c.expected, types());
    EXPECT_EQ("\n\rIncluded headers list: VSK-INCL.TXT", fakes.con.out);
  }
}

TEST_F(ListsTest, MissingHeaderTypesFileIsSilent) {
  run_->types.load_ht();
  EXPECT_EQ(0, run_->types.ht_cnt);
  EXPECT_EQ("", fakes.con.out);
  EXPECT_EQ(1, run_->types.header_included("Path: x!y"));
  EXPECT_EQ("VESKA: File VESKAMSG.LOG opened.\r\n", masked_log());
}

TEST_F(ListsTest, HeaderTypesOverTheLimitAreLoggedOneByOne) {
  std::string file;
  for (int i = 0; i < kMaxHt + 1; ++i) file += "H" + std::to_string(i) + ":\n";
  write_file(kInclName, file);
  run_->types.load_ht();
  EXPECT_EQ(kMaxHt, run_->types.ht_cnt);
  EXPECT_EQ(
      "VESKA: File VESKAMSG.LOG opened.\r\n"
      "VESKA: included Header Types list variable ht_cnt exceeded.\r\n",
      masked_log());
}

// The index must answer exactly what a search of every entry in order
// would: checked against that search on random lists over a small
// alphabet, where names share many substrings.
TEST_F(ListsTest, WantedIndexAgreesWithSearchingEveryEntry) {
  std::mt19937 rng(1994);
  auto random_text = [&rng](size_t max_len) {
    static const char kChars[] = "abAB.c";
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = kChars[rng() % 6];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> entries(1 + rng() % 12);
    for (std::string& e : entries) e = random_text(10);
    test::set_wanted(run_->wanted, entries);
    for (int q = 0; q < 50; ++q) {
      const std::string name = random_text(6);
      ASSERT_EQ(run_->wanted.first_wanted_plain(name), run_->wanted.first_wanted(name))
          << "name '" << name << "' round " << round;
    }
  }
}

// Group names as a news server's list holds them: hierarchy.branch.topic,
// 10 to 60 characters, a few in capitals and a few given twice.
std::vector<std::string> newsgroup_like_names(size_t n, std::mt19937& rng) {
  static const char* const kTops[] = {"alt",  "comp", "rec", "sci", "soc", "misc",
                                      "news", "de",   "fr",  "uk",  "fj",  "microsoft"};
  static const char* const kWords[] = {
      "lang",  "c",     "c++",     "os",       "linux",   "binaries", "pictures", "music",
      "games", "sport", "tv",      "unix",     "admin",   "misc",     "d",        "moderated",
      "help",  "jobs",  "forsale", "math",     "physics", "crypt",    "security", "mail",
      "news",  "a",     "an",      "announce", "x11",     "windows",  "dos",      "public"};
  auto pick = [&rng](const auto& from) { return std::string(from[rng() % std::size(from)]); };
  std::vector<std::string> names;
  while (names.size() < n) {
    if (!names.empty() && rng() % 50 == 0) {
      names.push_back(names[rng() % names.size()]);
      continue;
    }
    std::string name = pick(kTops);
    for (size_t k = 1 + rng() % 4; k > 0; --k) name += "." + pick(kWords);
    if (rng() % 3 == 0) name += std::to_string(rng() % 1000);
    if (name.size() < 10 || name.size() > 60) continue;
    if (rng() % 20 == 0) {
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    names.push_back(name);
  }
  return names;
}

// The fast lookup against the search of every entry, on lists of news
// server size loaded as the program loads them: names that are entries,
// pieces of entries in any case, names that nothing holds.
TEST_F(ListsTest, FastMatchersAgreeAtListSizes) {
  std::mt19937 rng(2900);
  struct {
    size_t entries;
    int probes;  // the plain search of a long list is slow: fewer there
    int threads;  // sorting the index again; the load gives it one a processor
  } cases[] = {{2501, 1500, 1}, {2501, 1500, 3}, {100000, 120, 1}, {100000, 120, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, " + std::to_string(c.threads) + " threads");
    const std::vector<std::string> names = newsgroup_like_names(c.entries, rng);
    write_file("wanted.txt", test::list_file_text(names));
    ASSERT_EQ(1, run_->wanted.load_we_want("wanted.txt"));
    ASSERT_EQ(static_cast<int>(c.entries), run_->wanted.we_want_cnt);
    run_->wanted.index_we_want(c.threads);
    const std::vector<std::string> others = newsgroup_like_names(20, rng);
    for (int q = 0; q < c.probes; ++q) {
      // Late entries most of all: the plain search meets them last.
      const size_t at = c.entries - 1 - static_cast<size_t>(rng() % (q % 2 == 0 ? 50 : c.entries));
      std::string name = names[at];
      switch (q % 5) {
        case 0:
          break;
        case 1: {  // a piece of it, cut anywhere
          const size_t from = rng() % name.size();
          name = name.substr(from, 1 + rng() % (name.size() - from));
          break;
        }
        case 2:  // in the other case
          for (char& ch : name)
            ch = static_cast<char>(std::islower(ch) ? std::toupper(ch) : std::tolower(ch));
          break;
        case 3:  // most likely in no entry
          name = others[rng() % others.size()] + ".none";
          break;
        default:  // an entry and more
          name += rng() % 2 == 0 ? "." : ".moderated";
          break;
      }
      ASSERT_EQ(run_->wanted.first_wanted_plain(name), run_->wanted.first_wanted(name))
          << "name '" << name << "'";
    }
    EXPECT_EQ(run_->wanted.first_wanted_plain(""), run_->wanted.first_wanted(""));
    run_->wanted.we_want_cnt = 0;
  }
}

// The workers share the answers: four threads looking up the same names
// at once, each in an order of its own and more names than the table of
// answers holds, each get what the plain search answers, as the first
// lookup of a name on its own does.
TEST_F(ListsTest, AnswersSharedByThreadsStayRight) {
  std::mt19937 rng(5150);
  const std::vector<std::string> entries = newsgroup_like_names(300, rng);
  test::set_wanted(run_->wanted, entries);
  std::vector<std::string> names;
  for (int i = 0; i < 80000; ++i) {
    // Most in no entry, some of an entry's pieces, in the table's slots
    // wherever their hashes fall.
    names.push_back(i % 4 == 0 ? entries[rng() % entries.size()].substr(0, 3 + rng() % 5)
                               : "x" + std::to_string(i) + ".none");
  }
  std::vector<int> plain;
  for (const std::string& n : names) plain.push_back(run_->wanted.first_wanted_plain(n));
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread a stride of its own through the names (prime to their
      // number, so that it meets each once), then again.
      static constexpr size_t kStrides[] = {1, 3, 7, 9};
      for (int pass = 0; pass < 2; ++pass) {
        got[t].assign(names.size(), -2);
        for (size_t k = 0; k < names.size(); ++k) {
          const size_t i = (k * kStrides[t] + t * 977) % names.size();
          got[t][i] = run_->wanted.first_wanted(names[i]);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) {
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(plain[i], got[t][i]) << "thread " << t << ", name '" << names[i] << "'";
    }
  }
}

TEST_F(ListsTest, HeaderIncludedFindsAnEntryAnywhereInTheLine) {
  struct {
    std::vector<std::string> list;
    const char* line;
    int expected;
  } cases[] = {
      {{"Newsgroups:", "Subject:"}, "Subject: hi", 2},
      {{"Newsgroups:", "Subject:"}, "NEWSGROUPS: a.b", 1},
      {{"Newsgroups:", "Subject:"}, "X-Original-Newsgroups: a.b", 1},
      {{"Newsgroups:", "Subject:"}, "Path: x!y", 0},
      {{"Newsgroups:", "Subject:"}, "", 0},
      {{"Newsgroups"}, "Subject: about newsgroups today", 1},  // no colon: the value matches
      {{"Subject: "}, "Subject:hi", 0},
      {{"Path:", ""}, "From: me", 2},  // an empty entry is in every non-empty line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::set_included(run_->types, c.list);
    EXPECT_EQ(c.expected, run_->types.header_included(c.line));
  }
}

// classify_line answers what header_included and newsgroups_line answer,
// whichever way each type is looked up.
// A line's class gathered from at_colon at each of its colons, as the head
// notes gather it, with the line placed after a LF and reach() bytes.
line_class class_at_colons(const line_matcher& m, const std::string& line) {
  const std::string text = std::string(m.reach(), 'x') + "\n" + line;
  const char* start = text.data() + text.size() - line.size();
  uint32_t seen = m.all_included() ? line_matcher::kIncluded : 0;
  for (size_t at = line.find(':'); at != std::string::npos; at = line.find(':', at + 1)) {
    seen |= m.at_colon(start + at);
  }
  return {(seen & line_matcher::kIncluded) != 0, (seen & line_matcher::kNewsgroups) != 0};
}

TEST(LineMatcher, ClassifiesLikeSearchingEachType) {
  header_types listed;
  using namespace std::string_literals;
  using V = std::vector<std::string>;
  struct {
    V list;
    std::string line;
    bool included, newsgroups;
  } cases[] = {
      {V{}, "", true, false},  // no list: every line, even an empty one
      {V{}, "NEWSGROUPS: a.b", true, true},
      {V{"Subject:"}, "", false, false},
      {V{""}, "", false, false},  // an empty type is in no empty line
      {V{""}, "x", true, false},
      {V{"Newsgroups:"}, "X-Original-newsGroups: a.b", true, true},
      {V{"Newsgroups:"}, "Newsgroups : a.b", false, false},
      {V{"ups:"}, "Newsgroups:", true, true},                      // a suffix of another name
      {V{"News"}, "Subject: news", true, false},                   // no colon: anywhere
      {V{"12:"}, "Date: 1 Dec 12:00", true, false},                // at a later colon
      {V{"Date: "}, "Date:1 Dec", false, false},                   // ends in a blank
      {V{"a:b:"}, "X: a:B: c", true, false},                       // two colons
      {V{"\xe4:"}, "\xc4: x", false, false},                       // bytes above 127 exactly
      {V{"[x]:"}, "{X}: x", false, false},                         // only letters fold
      {V{"a\0:"s}, "A\0: b"s, true, false},                        // NUL is a byte like others
      {V{"From:", "Subject:"}, "Newsgroups: from:a", true, true},  // in the value
      // Types that share the byte before the colon, with the fixed
      // Newsgroups type, four of them and five: the last is found too.
      {V{"Lines:", "References:", "Keywords:"}, "Newsgroups: a.b", false, true},
      {V{"Lines:", "References:", "Keywords:"}, "X-keywords: a", true, false},
      {V{"Lines:", "References:", "Keywords:", "Tags:"}, "TAGS: b", true, false},
      {V{"Lines:", "References:", "Keywords:", "Tags:"}, "Newsgroups: a.b", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.list) + " / " + testing::PrintToString(c.line));
    test::set_included(listed, c.list);
    const line_class got = listed.classify_line(c.line);
    EXPECT_EQ(c.included, got.included);
    EXPECT_EQ(c.newsgroups, got.newsgroups);
    line_matcher scan_only;
    scan_only.build(c.list.data(), static_cast<int>(c.list.size()), false);
    EXPECT_EQ(c.included, scan_only.classify(c.line).included);
    EXPECT_EQ(c.newsgroups, scan_only.classify(c.line).newsgroups);
    const line_matcher& m = listed.matcher();
    if (m.colon_types()) {
      EXPECT_EQ(c.included, class_at_colons(m, c.line).included);
      EXPECT_EQ(c.newsgroups, class_at_colons(m, c.line).newsgroups);
    }
  }
}

// The types looked for in every line are matched beside the list's and
// are never of it: with no list every line is included, whatever they
// are, and one that answers kIncluded is kept by any list.
TEST(LineMatcher, FixedTypesAreNoList) {
  using V = std::vector<std::string>;
  const fixed_type kept_path[] = {{kNewsgroupsName, line_matcher::kNewsgroups},
                                  {"Path:", line_matcher::kIncluded}};
  const fixed_type no_colon[] = {{"Control", line_matcher::kIncluded | line_matcher::kNewsgroups}};
  const struct {
    const char* what;
    std::span<const fixed_type> fixed;
  } sets[] = {
      {"the program's", kFixedTypes},
      {"none", {}},
      {"Path: kept by every list", kept_path},
      {"a type without a colon", no_colon},
  };
  const std::string lines[] = {"",          "Path: a!b",       "NEWSGROUPS: a.b",
                               "X-Path: y", "Control: cancel", "Subject: no control",
                               "no colon"};
  for (const auto& set : sets) {
    for (const V& list : {V{}, V{"Subject:"}, V{"Subject"}}) {
      for (const bool at_colons : {true, false}) {
        SCOPED_TRACE(std::string(set.what) + " / " + testing::PrintToString(list) +
                     (at_colons ? " at colons" : " scanned"));
        line_matcher m;
        m.build(list.data(), static_cast<int>(list.size()), at_colons, set.fixed);
        EXPECT_EQ(list.empty(), m.all_included());
        for (const std::string& line : lines) {
          SCOPED_TRACE(line);
          bool included = list.empty();
          bool newsgroups = false;
          for (const std::string& t : list) included |= find_nocase(line, t) != 0;
          for (const fixed_type& f : set.fixed) {
            if (find_nocase(line, f.name) == 0) continue;
            included |= (f.answer & line_matcher::kIncluded) != 0;
            newsgroups |= (f.answer & line_matcher::kNewsgroups) != 0;
          }
          const line_class got = m.classify(line);
          EXPECT_EQ(included, got.included);
          EXPECT_EQ(newsgroups, got.newsgroups);
          if (m.colon_types()) {
            const std::string text = std::string(m.reach(), 'x') + "\n" + line;
            const char* start = text.data() + text.size() - line.size();
            for (size_t at = line.find(':'); at != std::string::npos; at = line.find(':', at + 1)) {
              const uint32_t here = m.at_colon(start + at);
              EXPECT_EQ((here & line_matcher::kNewsgroups) != 0, m.newsgroups_at_colon(start + at));
            }
            EXPECT_EQ(included, class_at_colons(m, line).included);
            EXPECT_EQ(newsgroups, class_at_colons(m, line).newsgroups);
          }
        }
      }
    }
  }
  // Without VSK-INCL.TXT the run keeps every line, by the plain rule and
  // by the matcher.
  header_types none;
  none.index_ht();
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(1, none.header_included(line));
    EXPECT_TRUE(none.classify_line(line).included);
    EXPECT_EQ(find_nocase(line, kNewsgroupsName) != 0, none.classify_line(line).newsgroups);
  }
}

// The matcher against the plain searches on random lists and lines built
// from pieces that overlap: names in any case, prefixes and suffixes of
// each other, colons, blanks, NULs and bytes above 127.
TEST(LineMatcher, AgreesWithThePlainSearchesOnRandomLines) {
  header_types listed;
  using namespace std::string_literals;
  static const std::vector<std::string> kPieces = {
      "Newsgroups:", "Newsgroups", "groups:",     "s:",    ":",          "News", "X-", "Subject:",
      "From:",       "Path:",      "Message-ID:", "ID",    "a",          "b",    " ",  "\t",
      "\0"s,         "\xe4",       "\xc4",        "\xff:", "[",          "{",    "@",  "`",
      "comp.lang.c", ", ",         "12:30:00",    "::",    "newsgroupS:"};
  std::mt19937 rng(16122026);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto recase = [&](std::string s) {
    for (char& c : s) {
      if (std::isalpha(static_cast<unsigned char>(c)) && pick(3) == 0) c ^= 0x20;
    }
    return s;
  };
  auto random_text = [&](size_t max_len) {
    std::string s;
    const size_t len = pick(max_len + 1);
    while (s.size() < len) s += recase(kPieces[pick(kPieces.size())]);
    return s;
  };
  auto random_type = [&](const std::vector<std::string>& so_far) -> std::string {
    switch (pick(6)) {
      case 0:  // a prefix or a suffix of a type already in the list
        if (!so_far.empty()) {
          const std::string& t = so_far[pick(so_far.size())];
          const size_t cut = pick(t.size() + 1);
          return recase(pick(2) == 0 ? t.substr(0, cut) : t.substr(cut));
        }
        return "";
      case 1:
        return recase(kPieces[pick(kPieces.size())]);
      case 2:
        return random_text(12) + ":";
      default:
        return random_text(8).substr(0, kHtRead);
    }
  };

  const int sizes[] = {0, 1, 8, 32};
  line_matcher at_colons, scan_only;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> types;
    const int cnt = round % 5 < 4 ? sizes[round % 5] : 2 + static_cast<int>(pick(30));
    // Every other list holds long types only, which most lines lack.
    const size_t min_len = round % 2 == 0 ? 0 : 10;
    while (static_cast<int>(types.size()) < cnt) {
      std::string t = random_type(types);
      if (t.size() >= min_len) types.push_back(t);
    }
    test::set_included(listed, types);
    at_colons.build(types.data(), cnt, true);
    scan_only.build(types.data(), cnt, false);
    for (int n = 0; n < 60; ++n) {
      std::string line = random_text(n % 10 == 0 ? 400 : 60);
      // Lines built around a type of the list, to make matches common.
      if (cnt > 0 && n % 3 == 0) {
        line.insert(pick(line.size() + 1), recase(types[pick(types.size())]));
      }
      const bool included = listed.header_included(line) != 0;
      const bool newsgroups = newsgroups_line(line);
      std::vector<uint32_t> colons;
      for (size_t at = line.find(':'); at != std::string::npos; at = line.find(':', at + 1)) {
        colons.push_back(static_cast<uint32_t>(at));
      }
      for (const line_matcher* m : {&at_colons, &scan_only}) {
        for (const line_class got : {m->classify(line), m->classify(line, colons)}) {
          ASSERT_EQ(included, got.included) << testing::PrintToString(types) << " / "
                                            << testing::PrintToString(line) << " round " << round;
          ASSERT_EQ(newsgroups, got.newsgroups) << testing::PrintToString(line);
        }
      }
      // Short types are matched at each colon, looking back across the
      // line's start into the line before it, which a LF ends.
      if (at_colons.colon_types() && !colons.empty()) {
        const std::string before = std::string(at_colons.reach(), 'x') + "Newsgroups: Subject:\n";
        const std::string text = before + line;
        uint32_t seen = at_colons.all_included() ? line_matcher::kIncluded : 0;
        for (const uint32_t c : colons) {
          const char* colon = text.data() + before.size() + c;
          const uint32_t here = at_colons.at_colon(colon);
          ASSERT_EQ((here & line_matcher::kNewsgroups) != 0, at_colons.newsgroups_at_colon(colon))
              << testing::PrintToString(line);
          seen |= here;
        }
        ASSERT_EQ(included, (seen & line_matcher::kIncluded) != 0)
            << testing::PrintToString(types) << " / " << testing::PrintToString(line);
        ASSERT_EQ(newsgroups, (seen & line_matcher::kNewsgroups) != 0)
            << testing::PrintToString(line);
      }
      ASSERT_EQ(included, listed.classify_line(line).included);
    }
  }
}

// Types longer than the 16 bytes compared at once, looked up at a colon:
// their first bytes decide too, and never match across the line's start.
TEST(LineMatcher, LongTypesAtColons) {
  header_types listed;
  const std::vector<std::string> types = {
      "Disposition-Notification-To:", "X-Moderator-Contact:", "Path:"};
  line_matcher m;
  m.build(types.data(), static_cast<int>(types.size()));
  ASSERT_TRUE(m.colon_types());
  ASSERT_EQ(27u, m.reach());
  test::set_included(listed, types);
  const std::string lines[] = {"Disposition-Notification-To: a@b",
                               "X-Disposition-Notification-To: a@b",
                               "DISPOSITION-notification-to:",
                               "isposition-Notification-To: a@b",
                               "Xisposition-Notification-To: a@b",
                               "Disposition_Notification-To: a@b",
                               "Notification-To: a@b",
                               "X-Moderator-Contact: a@b",
                               "Y-Moderator-Contact: a@b",
                               "Path: a!b"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The line after another that ends just as a long type's first bytes.
    const std::string text = std::string(m.reach(), 'x') + "Disposition-\n" + line;
    const char* start = text.data() + text.size() - line.size();
    uint32_t seen = 0;
    for (size_t at = line.find(':'); at != std::string::npos; at = line.find(':', at + 1)) {
      seen |= m.at_colon(start + at);
    }
    const bool included = listed.header_included(line) != 0;
    EXPECT_EQ(included, (seen & line_matcher::kIncluded) != 0);
    EXPECT_EQ(included, m.classify(line).included);
  }
}

// Lists past the old capacity of 32 types, up to a full one: real header
// names, made-up ones, types of 64 characters (the longest a read gives)
// and types without a colon, which match anywhere in a line.
TEST(LineMatcher, AgreesAtListSizes) {
  static const char* const kNames[] = {
      "From:",        "Subject:", "Date:",     "Message-ID:",   "References:",
      "Path:",        "Xref:",    "Lines:",    "Organization:", "Reply-To:",
      "Followup-To:", "Sender:",  "Approved:", "Keywords:"};
  std::mt19937 rng(40);
  auto flip_case = [&rng](std::string t) {
    for (char& c : t) {
      if (std::isalpha(static_cast<unsigned char>(c)) && rng() % 3 == 0) c ^= 0x20;
    }
    return t;
  };
  for (const auto& [cnt, all_colons] :
       {std::pair{33, false}, {200, false}, {kMaxHt, false}, {kMaxHt, true}}) {
    SCOPED_TRACE(std::to_string(cnt) + (all_colons ? " types ending in ':'" : " types"));
    std::vector<std::string> types;
    while (static_cast<int>(types.size()) < cnt) {
      const int n = static_cast<int>(types.size());
      std::string t = "X-Made-Up-" + std::to_string(n) + ":";
      switch (n % 7) {
        case 0:  // 64 characters, ending in a colon
          t = "X-Long-" + std::to_string(n) + "-";
          t += std::string(kHtRead - 1 - t.size(), 'q') + ":";
          break;
        case 1:  // no colon: found in values too
          t = "word" + std::to_string(n);
          break;
        case 2:  // 64 characters without a colon
          t = std::string(kHtRead - 6, 'z') + std::to_string(100000 + n);
          break;
        case 3:
          t = kNames[static_cast<size_t>(n / 7) % std::size(kNames)];
          break;
      }
      if (all_colons && t.back() != ':') t.back() = ':';
      types.push_back(flip_case(t));
    }
    header_types listed;
    test::set_included(listed, types);
    line_matcher scan_only;
    scan_only.build(types.data(), cnt, false);
    const line_matcher& at_colons = listed.matcher();
    ASSERT_EQ(all_colons, at_colons.colon_types());
    // The last type of the list as well as ones before it.
    for (int n = 0; n < 600; ++n) {
      const std::string& t =
          types[n % 3 == 0 ? types.size() - 1 - rng() % 3 : rng() % types.size()];
      std::string line;
      switch (n % 4) {
        case 0:  // a line of that type
          line = flip_case(t) + " value";
          break;
        case 1:  // that type in another line's value
          line = "Comments: about " + flip_case(t);
          break;
        case 2:  // a type cut short by a byte
          line = t.substr(1) + " x";
          break;
        default:  // likely no type
          line = "X-Other-" + std::to_string(n) + ": Newsgroups: a.b";
          break;
      }
      const bool included = listed.header_included(line) != 0;
      const bool newsgroups = newsgroups_line(line);
      for (const line_class got : {listed.classify_line(line), scan_only.classify(line)}) {
        ASSERT_EQ(included, got.included) << line;
        ASSERT_EQ(newsgroups, got.newsgroups) << line;
      }
      if (all_colons) {
        // Each colon of the line looked up alone, a line before it.
        const std::string text = std::string(at_colons.reach(), 'x') + "\n" + line;
        const char* start = text.data() + text.size() - line.size();
        uint32_t seen = 0;
        for (size_t at = line.find(':'); at != std::string::npos; at = line.find(':', at + 1)) {
          seen |= at_colons.at_colon(start + at);
        }
        ASSERT_EQ(included, (seen & line_matcher::kIncluded) != 0) << line;
        ASSERT_EQ(newsgroups, (seen & line_matcher::kNewsgroups) != 0) << line;
      }
    }
  }
}

// A line of 1 MiB: full of colons for the walk back, with the types at its
// far end or nowhere.
TEST(LineMatcher, AgreesOnALineOf1MiB) {
  header_types listed;
  const std::vector<std::string> types = {
      "From:", "Path:", "Subject:", "X-Long-Name:", "References:", "a:a:", "no colon", ""};
  std::string colons;
  for (size_t i = 0; colons.size() < (1u << 20); ++i) colons += i % 7 == 0 ? "x-long-a:" : "a:";
  const std::string lines[] = {colons, colons + "NewsGroups:", colons + "no COLON",
                               std::string(1u << 20, 'z') + "path:"};
  for (size_t cnt : {size_t{0}, size_t{1}, size_t{5}, types.size() - 1, types.size()}) {
    line_matcher at_colons, scan_only;
    at_colons.build(types.data(), static_cast<int>(cnt), true);
    scan_only.build(types.data(), static_cast<int>(cnt), false);
    test::set_included(listed, {types.begin(), types.begin() + static_cast<std::ptrdiff_t>(cnt)});
    for (const std::string& line : lines) {
      SCOPED_TRACE(std::to_string(cnt) + " types, line ending " + line.substr(line.size() - 12));
      const bool included = listed.header_included(line) != 0;
      const bool newsgroups = newsgroups_line(line);
      for (const line_matcher* m : {&at_colons, &scan_only}) {
        EXPECT_EQ(included, m->classify(line).included);
        EXPECT_EQ(newsgroups, m->classify(line).newsgroups);
      }
    }
  }
}

}  // namespace
}  // namespace veska
