// Runs of the real program over small batch trees: the walk over the input
// directory and its log, article selection, head filtering with true byte
// counts, the ways a run fails, and ESC typed on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers.h"

namespace veska::test {
namespace {

using namespace std::string_literals;

using lines = std::vector<std::string>;
// Files of a directory: name and content.
using files = std::vector<std::pair<std::string, std::string>>;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The rest of an article (empty line and body) that brings its count to
// `count` after `head`.
std::string rest_for(const lines& head, size_t count) {
  // The sum counts each head line with its line feed plus the empty line. For Path: x!y,
  // Newsgroups: a.b and Subject: hi that is 1 + 10 + 16 + 12 = 39, so a count of 100 leaves 60
  // letters and the closing line feed. The count must be at least used + 1, or the unsigned
  // subtraction below wraps round to a huge length.
  size_t used = 1;  // the empty line
  for (const auto& l : head) used += l.size() + 1;
  return "\n" + std::string(count - used - 1, 'b') + "\n";
}

// The articles of a batch, each from its batch line up to the next one.
std::vector<std::string> split_batch(const std::string& batch) {
  std::vector<std::string> arts;
  size_t start = 0;
  while (start < batch.size()) {
    // The search includes the line feed before the marker, so a marker in the middle of a line
    // does not split. The line feed stays with the article it ends, which also moves end at least
    // one byte past start, so the loop terminates. A body line that itself starts with the marker
    // would be taken for a new article.
    size_t next = batch.find("\n#! rnews ", start);
    size_t end = next == std::string::npos ? batch.size() : next + 1;
    arts.push_back(batch.substr(start, end - start));
    start = end;
  }
  return arts;
}

// Checks every batch line's count against the bytes that follow its line
// feed up to the next batch line; one line per fault, empty when all hold.
std::string count_faults(const std::string& batch) {
  // An empty batch has no articles and so gives no fault; callers compare the output's content as
  // well, because this check alone would pass an output that lost everything.
  std::string faults;
  int i = 0;
  for (const auto& a : split_batch(batch)) {
    ++i;
    size_t lf = a.find('\n');
    // The prefix test guarantees that a line feed, if found, lies at position 9 or later, which
    // keeps the length lf - 9 below from wrapping.
    if (a.rfind("#! rnews ", 0) != 0 || lf == std::string::npos) {
      faults += "article " + std::to_string(i) + ": no batch line\n";
      continue;
    }
    // The count is compared as text from column 9 to the line feed, so a CR, a trailing blank or a
    // leading zero is a fault even when the number itself is right.
    std::string count = a.substr(9, lf - 9);
    std::string actual = std::to_string(a.size() - lf - 1);
    if (count != actual) {
      faults += "article " + std::to_string(i) + ": count '" + count + "', bytes " + actual + "\n";
    }
  }
  return faults;
}

// A directory's entries with the contents of its regular files, as one
// text for comparison.
std::string dir_text(const std::string& dir) {
  std::string t;
  for (const auto& name : list_dir(dir)) {
    std::string p = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link shows up as not a regular file. A test that
    // expects a file's content here therefore also proves that the program created a real file and
    // not a link.
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      t += "[" + name + "]\n" + read_file(p) + "\n";
    } else {
      t += "[" + name + "] (not a regular file)\n";
    }
  }
  return t;
}

// The same text for regular files with the given contents.
std::string files_text(files f) {
  // The list is taken by value, so sorting leaves the caller's table alone. It lets cases name
  // their files in any order, while the text comes out in byte order of the names, to be compared
  // with what dir_text gives.
  std::sort(f.begin(), f.end());
  std::string t;
  for (const auto& [name, content] : f) t += "[" + name + "]\n" + content + "\n";
  return t;
}

// A run's working directory: in/, out/, the wanted list and, when asked
// for, VSK-INCL.TXT; the log lands here too.
class tree {
 public:
  // The working directory is read after tmp_ has been constructed, because members are initialised
  // in the order of their declaration. The relative names used here and the full paths from path()
  // then mean the same place.
  tree() : dir_(std::filesystem::current_path().string()) {
    make_dir("in");
    make_dir("out");
    wanted({"a.b"});
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  void wanted(const lines& names) { write_file("wanted.txt", list_file_text(names)); }
  void include(const lines& types) { write_file("VSK-INCL.TXT", list_file_text(types)); }
  // The subdirectory is relative to the working directory and has to exist already; the
  // constructor makes in and out, and a test that wants another one makes or mounts it first.
  void put(const std::string& sub, const files& f) {
    for (const auto& [name, content] : f) write_file(sub + "/" + name, content);
  }

  run_result run(const lines& opts = {}, const std::string& in = "in",
                 const std::string& out = "out") {
    // The program is given relative names, while the tests expect full paths in its log; that is
    // why expected lines go through text(). Each run made here has /Q in front of the options of
    // the case.
    lines args = {in, out, "wanted.txt", "/Q"};
    args.insert(args.end(), opts.begin(), opts.end());
    return run_veska(args);
  }

  // `l` as lines of text, with {in}, {out}, {full} and {dir} standing for
  // the full paths of this tree.
  std::string text(const lines& l) const {
    std::string t;
    for (const auto& line : l) t += expand(line) + "\n";
    return t;
  }

  // The log's messages, without date, time and tag.
  lines log() const { return log_messages(); }

  // What the walk logged.
  std::string walk() const { return walk_text(log()); }

  // The completion's tallies: the total line and the conference lines.
  std::string tallies() const {
    // Collecting starts with the total line itself and stops before the farewell line. A run that
    // ended early has no total line in its log and gives an empty text, so comparing the tallies
    // also shows that the run reached its completion.
    std::string t;
    bool in_tallies = false;
    for (const auto& m : log()) {
      if (m.ends_with(" total messages copied.")) in_tallies = true;
      if (m == "Program terminated normally.  Good-Bye!") break;
      if (in_tallies) t += m + "\n";
    }
    return t;
  }

 private:
  std::string expand(std::string s) const {
    // A line such as Input file {in}/A.BAG opened. becomes one with this tree's own directory in
    // it, so the tables can be written before any tree exists.
    const std::pair<std::string, std::string> subs[] = {
        {"{in}", path("in")}, {"{out}", path("out")}, {"{full}", path("full")}, {"{dir}", dir_}};
    for (const auto& [key, value] : subs) {
      // The next search starts behind the inserted value, so a path that happened to contain a key
      // could not make the loop run forever.
      for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
        s.replace(at, key.size(), value);
      }
    }
    return s;
  }

  // Must stay declared before dir_, whose initialiser reads the current directory; members are
  // also destroyed in reverse order, so this one goes last.
  scoped_temp_dir tmp_;
  std::string dir_;
};

// Articles for the walk: two wanted ones, one not wanted, and files too
// short to hold an article.
const std::string kSel = article({"Newsgroups: a.b", "Subject: one"});
const std::string kSel2 = article({"Newsgroups: a.b", "Subject: two"});
const std::string kNone = article({"Newsgroups: x.y", "Subject: other"});
// The marker and its blank are 9 bytes, and the next constant adds one digit to make 10. The two
// stand on either side of the length at which the walk stops skipping a file as empty.
const std::string kNine = "#! rnews ";
const std::string kTen = "#! rnews 1";
// Longer than 10 bytes, so it gets past the length test and is opened, but nothing in it begins an
// article.
const std::string kNoBatch = "no batch line in this file\n";

// ---- The worked examples ---------------------------------------------------

TEST(Filter, WorkedExampleRewritesCountAndShowsMatchDetail) {
  tree t;
  t.include({"Newsgroups:", "Subject:"});
  const lines head = {"Path: x!y", "Newsgroups: a.b", "Subject: hi"};
  const std::string rest = rest_for(head, 100);
  const std::string in = article(head, rest);
  // Confirms that the article builder really counted 100 bytes before the program is judged on it.
  // The 13 characters are 9 for the marker, 3 digits and the line feed.
  ASSERT_EQ("#! rnews 100\n", in.substr(0, 13));
  t.put("in", {{"A.BAG", in}});

  run_result r = t.run({"/V"});

  // A run that reaches its normal completion exits with 1 in these tests; one ended by ESC exits
  // with 0 and one stopped by a fatal error with 255.
  EXPECT_EQ(1, r.status);
  // Path: x!y and its line feed are 10 bytes, so the count falls from 100 to 90. The empty line
  // and the body must follow unchanged.
  EXPECT_EQ("#! rnews 90\nNewsgroups: a.b\nSubject: hi\n" + rest, read_file(t.path("out/A.BAG")));
  EXPECT_TRUE(contains(r.out,
                       "\r\n  #! rnews 100 Newsgroups: a.b = a.b <--match!"
                       "\r\nMessage byte count adjusted from 100 bytes to 90 bytes."))
      << r.out;
  EXPECT_FALSE(contains(r.out, "\x1b")) << "colours on a console that is not a terminal";
}

TEST(Filter, RoadOfOneArticle) {
  tree t;
  // The article names comp.os.msdos, which is shorter than the wanted entry. It is selected
  // because its name lies inside comp.os.msdos.programmer, and the tally further down names the
  // wanted entry, not the article's group.
  t.wanted({"alt.x", "comp.os.msdos.programmer"});
  t.include({"Newsgroups:", "Subject:", "From:", "Message-ID:"});
  // Path and Organization are 20 bytes each with their line feeds.
  const lines head = {"Path: a!b!c!d!e!f!g", "From: u@h",  "Newsgroups: comp.os.msdos",
                      "Organization: ab cd", "Subject: s", "Message-ID: <1@h>"};
  const std::string rest = rest_for(head, 512);
  const std::string first = article(head, rest);
  ASSERT_EQ("#! rnews 512\n", first.substr(0, 13));
  // This article is in no wanted group, so it must leave no trace in the output, and the totals
  // must stay at one message.
  const std::string second = article({"Newsgroups: rec.y"}, "\nnot wanted\n");
  t.put("in", {{"NEWS1.BAG", first + second}});

  run_result r = t.run();

  EXPECT_EQ(1, r.status);
  // Two lines of 20 bytes are left out, so 512 becomes 472. The kept lines stand in the order of
  // the article's head, which differs from the order of the types in VSK-INCL.TXT.
  EXPECT_EQ(
      "#! rnews 472\nFrom: u@h\nNewsgroups: comp.os.msdos\nSubject: s\nMessage-ID: <1@h>\n" + rest,
      read_file(t.path("out/NEWS1.BAG")));
  EXPECT_EQ(t.text({"Input file {in}/NEWS1.BAG opened.", "Output bag file {out}/NEWS1.BAG opened.",
                    "Input & output files NEWS1.BAG closed.",
                    "1 messages written to output file {out}/NEWS1.BAG."}),
            t.walk());
  // The entry alt.x matched nothing and gets no line: conferences without messages are left out of
  // the tallies.
  EXPECT_EQ(t.text({"1 total messages copied.",
                    "1 messages listing conference comp.os.msdos.programmer"}),
            t.tallies());
  EXPECT_FALSE(contains(r.out, "<--match!")) << "match detail without /V";
  EXPECT_FALSE(contains(r.out, "adjusted")) << "count detail without /V";
}

// ---- The walk -------------------------------------------------------------

TEST(Filter, WalkLogsEachFileInOrder) {
  struct walk_case {
    const char* what;
    files in;
    files out_before;
    lines opts;
    lines walk;
    files out_after;
    // An empty directory has to be written files{} in the table. A bare {} would make the optional
    // nullopt, and the case would then demand that the inputs are still there.
    std::optional<files> in_after;  // nullopt: unchanged
    int total;
  };
  // Far longer than the output that replaces it, so a program that wrote over the former file
  // without cutting it would leave a tail of this text behind and fail the comparison.
  const std::string old_output(5000, 'o');
  const walk_case cases[] = {
      {"a file with articles",
       {{"A.BAG", kSel + kNone + kSel2}},
       {},
       {},
       {"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
        "Input & output files A.BAG closed.", "2 messages written to output file {out}/A.BAG."},
       {{"A.BAG", kSel + kSel2}},
       std::nullopt,
       2},
      {"a file of 9 bytes is skipped, one of 10 is read",
       {{"A.BAG", kNine}, {"B.BAG", kTen}},
       {},
       {},
       {"Input file {in}/A.BAG skipped because empty.", "Input file {in}/B.BAG opened.",
        "Output bag file {out}/B.BAG opened.", "Input & output files B.BAG closed.",
        "Empty output file {out}/B.BAG deleted."},
       {},
       std::nullopt,
       0},
      {"a file without batch line",
       {{"A.BAG", kNoBatch}},
       {},
       {},
       {"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
        "Input & output files A.BAG closed.", "Empty output file {out}/A.BAG deleted."},
       {},
       std::nullopt,
       0},
      {"/K deletes every input, a skipped one too",
       {{"A.BAG", kSel}, {"B.BAG", kNine}, {"C.BAG", kNoBatch}},
       {},
       {"/K"},
       {"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
        "Input & output files A.BAG closed.", "1 messages written to output file {out}/A.BAG.",
        "Input file {in}/A.BAG deleted.", "Input file {in}/B.BAG skipped because empty.",
        "Input file {in}/B.BAG deleted.", "Input file {in}/C.BAG opened.",
        "Output bag file {out}/C.BAG opened.", "Input & output files C.BAG closed.",
        "Empty output file {out}/C.BAG deleted.", "Input file {in}/C.BAG deleted."},
       {{"A.BAG", kSel}},
       files{},
       1},
      {"a longer former output is replaced whole",
       {{"A.BAG", kSel}},
       {{"A.BAG", old_output}, {"B.BAG", "untouched\n"}},
       {},
       {"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
        "Input & output files A.BAG closed.", "1 messages written to output file {out}/A.BAG."},
       {{"A.BAG", kSel}, {"B.BAG", "untouched\n"}},
       std::nullopt,
       1},
      {"a former output is deleted when nothing is selected",
       {{"A.BAG", kNone}},
       {{"A.BAG", old_output}},
       {},
       {"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
        "Input & output files A.BAG closed.", "Empty output file {out}/A.BAG deleted."},
       {},
       std::nullopt,
       0},
      {"names are handled in byte order",
       {{"b.BAG", kNine},
        {"B.BAG", kNine},
        {"a.BAG", kNine},
        {"_.BAG", kNine},
        {"1.BAG", kNine},
        {"~.BAG", kNine}},
       {},
       {},
       {"Input file {in}/1.BAG skipped because empty.",
        "Input file {in}/B.BAG skipped because empty.",
        "Input file {in}/_.BAG skipped because empty.",
        "Input file {in}/a.BAG skipped because empty.",
        "Input file {in}/b.BAG skipped because empty.",
        "Input file {in}/~.BAG skipped because empty."},
       {},
       std::nullopt,
       0},
      {"only names ending in .bag in any case, hidden ones left alone",
       {{"lower.bag", kSel},
        {"Mixed.BaG", kNine},
        {"X.TXT", kSel},
        {"Y.BAGS", kSel},
        {"BAG", kSel},
        {"Z.BAG.old", kSel},
        {"ZBAG", kSel},
        {".H.BAG", kSel},
        {".BAG", kSel}},
       {},
       {"/K"},
       {"Input file {in}/Mixed.BaG skipped because empty.", "Input file {in}/Mixed.BaG deleted.",
        "Input file {in}/lower.bag opened.", "Output bag file {out}/lower.bag opened.",
        "Input & output files lower.bag closed.",
        "1 messages written to output file {out}/lower.bag.", "Input file {in}/lower.bag deleted."},
       {{"lower.bag", kSel}},
       files{{"X.TXT", kSel},
             {"Y.BAGS", kSel},
             {"BAG", kSel},
             {"Z.BAG.old", kSel},
             {"ZBAG", kSel},
             {".H.BAG", kSel},
             {".BAG", kSel}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree t;
    t.put("in", c.in);
    t.put("out", c.out_before);

    run_result r = t.run(c.opts);

    EXPECT_EQ(1, r.status);
    EXPECT_EQ(t.text(c.walk), t.walk());
    // Just the first line of the tallies is compared here, the total; the conference lines have
    // tests of their own. The substr keeps the line feed, because text() ends its line with one.
    EXPECT_EQ(t.text({std::to_string(c.total) + " total messages copied."}),
              t.tallies().substr(0, t.tallies().find('\n') + 1));
    // The whole directory is compared, so besides a wrong content this also catches a leftover
    // temporary file or an output that should have been deleted.
    EXPECT_EQ(files_text(c.out_after), dir_text(t.path("out")));
    EXPECT_EQ(files_text(c.in_after.value_or(c.in)), dir_text(t.path("in")));
  }
}

TEST(Filter, WalkPassesOverDirectoriesFifosAndHiddenDirectories) {
  tree t;
  // The name fits the pattern but belongs to a directory. Neither it nor the batch file inside may
  // appear in the log, which shows that the walk does not descend.
  make_dir(t.path("in/D.BAG"));
  write_file(t.path("in/D.BAG/E.BAG"), kSel);
  make_dir(t.path("in/.hid"));
  write_file(t.path("in/.hid/H.BAG"), kSel);
  make_dir(t.path("elsewhere"));
  write_file(t.path("elsewhere/real"), kSel);
  // Link targets are resolved from the directory that holds the link, hence the leading ../
  // although the test itself works one level higher. This link leads to a regular file and is read
  // like one; the next leads to a directory and is passed over.
  ASSERT_EQ(0, symlink("../elsewhere/real", t.path("in/L.BAG").c_str()));
  ASSERT_EQ(0, symlink("../elsewhere", t.path("in/M.BAG").c_str()));
  ASSERT_EQ(0, mkfifo(t.path("in/F.BAG").c_str(), 0644));
  // Held open for reading and writing, so that a program that opens the
  // FIFO by mistake finds it empty rather than waiting forever.
  int fifo = open(t.path("in/F.BAG").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0);

  run_result r = t.run();
  // The descriptor must stay open until the run is over, since it is what keeps a mistaken open of
  // the FIFO from blocking.
  close(fifo);

  EXPECT_EQ(1, r.status);
  EXPECT_EQ(t.text({"Input file {in}/L.BAG opened.", "Output bag file {out}/L.BAG opened.",
                    "Input & output files L.BAG closed.",
                    "1 messages written to output file {out}/L.BAG."}),
            t.walk());
  // The output for the link has the content of the file it points to and is itself a regular file,
  // as dir_text would mark a link differently.
  EXPECT_EQ(files_text({{"L.BAG", kSel}}), dir_text(t.path("out")));
}

TEST(Filter, MissingInputDirectoryFindsNoFile) {
  // One name does not exist and the other is a regular file. Both are treated like a directory
  // without batch files: the run completes normally with a total of zero instead of failing.
  for (const char* in : {"nothere", "afile"}) {
    SCOPED_TRACE(in);
    tree t;
    write_file(t.path("afile"), kSel);

    run_result r = t.run({}, in);

    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", t.walk());
    EXPECT_EQ("0 total messages copied.\n", t.tallies());
    EXPECT_EQ("", dir_text(t.path("out")));
  }
}

TEST(Filter, InputDirectoryAsOutputDirectory) {
  struct same_dir_case {
    const char* what;
    const char* out;  // the output directory, another path to in/
    lines opts;
    lines walk;
    files after;
  };
  // A holds one wanted article among others; B holds none.
  const std::string a_in = kNone + kSel + kNone;
  // With /K, A.BAG is not deleted, because the name now holds its filtered form. B.BAG selected
  // nothing, so removing its empty output already removed the input, and the deletion for /K finds
  // nothing to delete.
  const lines replaced = {"Input file {in}/A.BAG opened.",
                          "Output bag file {in}/A.BAG opened.",
                          "Input & output files A.BAG closed.",
                          "1 messages written to output file {in}/A.BAG.",
                          "Input file {in}/A.BAG replaced by its output, not deleted.",
                          "Input file {in}/B.BAG opened.",
                          "Output bag file {in}/B.BAG opened.",
                          "Input & output files B.BAG closed.",
                          "Empty output file {in}/B.BAG deleted.",
                          "Unable to delete input file {in}/B.BAG."};
  // Through the link the log shows the output path as it was given, so the lines about the output
  // change to alias. Those about the input keep {in}, and A.BAG must still be recognised as
  // replaced, although the two path texts differ.
  lines replaced_via_alias = replaced;
  for (auto& l : replaced_via_alias) {
    if (l.rfind("Output bag file", 0) == 0 || l.rfind("1 messages", 0) == 0 ||
        l.rfind("Empty output", 0) == 0) {
      // The 4 is the length of {in}. Each of the chosen lines holds it once, so replacing the
      // first occurrence is enough.
      l.replace(l.find("{in}"), 4, "{dir}/alias");
    }
  }
  const same_dir_case cases[] = {
      {"each input is replaced by its filtered form or deleted",
       "in",
       {},
       {"Input file {in}/A.BAG opened.", "Output bag file {in}/A.BAG opened.",
        "Input & output files A.BAG closed.", "1 messages written to output file {in}/A.BAG.",
        "Input file {in}/B.BAG opened.", "Output bag file {in}/B.BAG opened.",
        "Input & output files B.BAG closed.", "Empty output file {in}/B.BAG deleted."},
       {{"A.BAG", kSel}}},
      {"with /K the filtered form stays and the deleted one cannot go twice",
       "in",
       {"/K"},
       replaced,
       {{"A.BAG", kSel}}},
      {"the same directory through a symbolic link",
       "alias",
       {"/K"},
       replaced_via_alias,
       {{"A.BAG", kSel}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree t;
    t.put("in", {{"A.BAG", a_in}, {"B.BAG", kNone}});
    // Made for every case, though one uses it. Both names are relative to the tree's directory, so
    // alias is another path to the same in directory.
    ASSERT_EQ(0, symlink("in", "alias"));

    run_result r = t.run(c.opts, "in", c.out);

    EXPECT_EQ(1, r.status);
    EXPECT_EQ(t.text(c.walk), t.walk());
    // The kept file holds the wanted article without its unwanted neighbours, and B.BAG is gone.
    // No other name may remain, as the whole directory is compared.
    EXPECT_EQ(files_text(c.after), dir_text(t.path("in")));
  }
}

TEST(Filter, TalliesFollowTheWantedListAcrossFiles) {
  tree t;
  // Deliberately not in alphabetical order and with one entry that no article names. The expected
  // tallies list c.c before a.a, which is the order of this list and not that of the names or of
  // the first matches, and b.b does not appear.
  t.wanted({"c.c", "a.a", "b.b"});
  const std::string a1 = article({"Newsgroups: a.a"});
  const std::string c1 = article({"Newsgroups: c.c"});
  const std::string x1 = article({"Newsgroups: x.x"});
  const std::string a2 = article({"Newsgroups: a.a", "Subject: 2"});
  // B opens with an article without Newsgroups line right after A ended
  // with a wanted one.
  const std::string no_groups = article({"Subject: a.a"});
  t.put("in", {{"A.BAG", x1 + a1 + c1}, {"B.BAG", no_groups + a2}});

  run_result r = t.run();

  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      t.text({"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
              "Input & output files A.BAG closed.",
              "2 messages written to output file {out}/A.BAG.", "Input file {in}/B.BAG opened.",
              "Output bag file {out}/B.BAG opened.", "Input & output files B.BAG closed.",
              "1 messages written to output file {out}/B.BAG."}),
      t.walk());
  // A.BAG gives one message for a.a and one for c.c, B.BAG a second one for a.a. The counts add up
  // over the whole run, while the walk's lines give 2 and 1 per file.
  EXPECT_EQ(t.text({"3 total messages copied.", "1 messages listing conference c.c",
                    "2 messages listing conference a.a"}),
            t.tallies());
  EXPECT_EQ(files_text({{"A.BAG", a1 + c1}, {"B.BAG", a2}}), dir_text(t.path("out")));
}

// Lists past the sizes they were once cut at (2500 entries, 32 header
// types): the 2900th wanted entry selects its article, and the 40th
// header type keeps its line.
TEST(Filter, ListsPastTheirOldSizesSelectAndKeep) {
  tree t;
  lines wanted;
  // An article's name matches when it lies inside a wanted name, so the entries need an end that
  // keeps them apart. With .x behind the number, big8.group2900.x lies inside exactly one of the
  // 3000 entries.
  for (int i = 1; i <= 3000; ++i) wanted.push_back("big8.group" + std::to_string(i) + ".x");
  t.wanted(wanted);
  lines types;
  // The loop makes 39 types that match no line of the article; X-Kept: becomes the 40th.
  for (int i = 1; i < 40; ++i) types.push_back("X-Type-" + std::to_string(i) + ":");
  types.push_back("X-Kept:");
  t.include(types);
  const std::string selected =
      article({"Path: a!b", "Newsgroups: big8.group2900.x", "X-Kept: yes", "Subject: s"});
  t.put("in", {{"A.BAG", article({"Newsgroups: other.group"}) + selected}});

  run_result r = t.run();

  EXPECT_EQ(1, r.status);
  // Newsgroups: is not among the included types, so that line is dropped from the output although
  // it selected the article. Selection reads the head as it came in, before any line is left out.
  EXPECT_EQ(files_text({{"A.BAG", article({"X-Kept: yes"})}}), dir_text(t.path("out")));
  EXPECT_EQ(t.text({"1 total messages copied.", "1 messages listing conference big8.group2900.x"}),
            t.tallies());
  const lines log = t.log();
  // The counts in the log show that the lists were read whole, which the output alone would not
  // prove for the entries behind the ones used.
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(),
                                 "Read 3000 desired conferences from " + t.path("wanted.txt")));
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(),
                                 "Read 40 desired header line types from VSK-INCL.TXT"));
}

// ---- Matching -------------------------------------------------------------

TEST(Filter, NewsgroupsMatchRules) {
  struct match_case {
    const char* what;
    lines wanted;
    // Matching starts after 12 characters, the length of Newsgroups: with its blank. For
    // Newsgroups:alt.x, which lacks the blank, this eats the a and leaves lt.x, which lies inside
    // the wanted bolt.x.
    lines head;            // the one article's head lines
    const char* credited;  // the entry credited, or nullptr
    // Counts matching lines, not articles: two matching Newsgroups lines in one article give 2,
    // although the article is written once.
    int msgs;              // matches counted
    // Kept apart from msgs because a later line can take back the selection after a match was
    // tallied, leaving a count of 1 and nothing written.
    bool written;          // the article is in the output
    int exceeded;          // "'Newsgroups:' list exceeded." lines
  };
  // Each of the 63 names is followed by a comma, so whatever a case appends begins as the 64th
  // name. Appending a.b fills the last slot; appending n64.x,a.b,a.b fills it with n64.x and drops
  // two names, each with its own log line.
  std::string names63;
  for (int i = 1; i <= 63; ++i) names63 += "n" + std::to_string(i) + ".x,";
  // With 100 characters this is past the limit of 79 for one name. Behind the 63 others it still
  // occupies slot 64, so the a.b after it is dropped.
  const std::string long_name(100, 'x');
  // Guards against a long name being cut short and then matched: 78 or fewer x would be found
  // inside this entry, and the match would be credited here instead of to a.b.
  const std::string wanted78(78, 'x');
  // clang-format off
  const match_case cases[] = {
      {"the article's name inside the wanted name",
       {"comp.lang.c"}, {"Newsgroups: comp.lang"}, "comp.lang.c", 1, true, 0},
      {"the article's name at the end of the wanted name",
       {"comp.lang.c"}, {"Newsgroups: lang.c"}, "comp.lang.c", 1, true, 0},
      {"the wanted name inside the article's name does not match",
       {"comp.lang"}, {"Newsgroups: comp.lang.c"}, nullptr, 0, false, 0},
      {"a longer article name does not match",
       {"comp.lang.c"}, {"Newsgroups: comp.lang.c.moderated"}, nullptr, 0, false, 0},
      {"case is ignored, in the line's name too",
       {"comp.lang.c"}, {"NEWSGROUPS: COMP.Lang.C"}, "comp.lang.c", 1, true, 0},
      {"a later wanted entry is credited",
       {"alt.x", "comp.lang.c"}, {"Newsgroups: comp.lang.c"}, "comp.lang.c", 1, true, 0},
      {"the article's first name is tried against the whole list first",
       {"c.d", "a.b"}, {"Newsgroups: a.b,c.d"}, "a.b", 1, true, 0},
      {"a blank after a comma stays in the name",
       {"alt.y"}, {"Newsgroups: alt.x, alt.y"}, nullptr, 0, false, 0},
      {"a name with its leading blank matches a wanted name with the blank",
       {"my alt.y"}, {"Newsgroups: x.x, alt.y"}, "my alt.y", 1, true, 0},
      {"an empty list matches the first entry that is not empty",
       {"", "q.r", "s.t"}, {"Newsgroups: "}, "q.r", 1, true, 0},
      {"a comma at the end gives an empty name",
       {"q.r"}, {"Newsgroups: x.y,"}, "q.r", 1, true, 0},
      {"a bare Newsgroups: line has one empty name",
       {"q.r"}, {"NewsGroups:"}, "q.r", 1, true, 0},
      {"the first 12 characters are skipped whatever they hold",
       {"bolt.x"}, {"Newsgroups:alt.x"}, "bolt.x", 1, true, 0},
      {"an empty wanted entry matches nothing",
       {""}, {"Newsgroups: a.b"}, nullptr, 0, false, 0},
      {"a CR before the LF stays in the last name",
       {"a.b"}, {"Newsgroups: a.b\r"}, nullptr, 0, false, 0},
      {"Followup-To is no Newsgroups line",
       {"alt.x"}, {"Followup-To: alt.x"}, nullptr, 0, false, 0},
      {"no Newsgroups line, no selection",
       {"a.b"}, {"Subject: a.b"}, nullptr, 0, false, 0},
      {"a later line holding newsgroups: decides, the tallies stay",
       {"alt.x"}, {"Newsgroups: alt.x", "Subject: Re: newsgroups: help"}, "alt.x", 1, false, 0},
      {"the same line before the Newsgroups line",
       {"alt.x"}, {"Subject: Re: newsgroups: help", "Newsgroups: alt.x"}, "alt.x", 1, true, 0},
      {"each matching Newsgroups line is counted",
       {"alt.x"}, {"Newsgroups: alt.x", "Newsgroups: alt.x"}, "alt.x", 2, true, 0},
      {"64 names are all tried",
       {"a.b"}, {"Newsgroups: " + names63 + "a.b"}, "a.b", 1, true, 0},
      {"names past the 64th are dropped, each with a line",
       {"a.b"}, {"Newsgroups: " + names63 + "n64.x,a.b,a.b"}, nullptr, 0, false, 2},
      {"a name over 79 characters takes its slot",
       {"a.b"}, {"Newsgroups: " + names63 + long_name + ",a.b"}, nullptr, 0, false, 1},
      {"a name over 79 characters matches nothing, the next name still does",
       {wanted78, "a.b"}, {"Newsgroups: " + long_name + ",a.b"}, "a.b", 1, true, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree t;
    t.wanted(c.wanted);
    const std::string in = article(c.head);
    t.put("in", {{"A.BAG", in}});

    run_result r = t.run();

    EXPECT_EQ(1, r.status);
    lines walk = {"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened."};
    // The lines about dropped names are logged while the file is being worked on, between the
    // opening of the output and the closing of both files.
    for (int i = 0; i < c.exceeded; ++i) walk.push_back("'Newsgroups:' list exceeded.");
    walk.push_back("Input & output files A.BAG closed.");
    // The program goes by the number of matches and not by the bytes written. An article that was
    // matched and then unselected is still reported as a message written, and its empty output
    // file stays.
    walk.push_back(c.msgs != 0
                       ? std::to_string(c.msgs) + " messages written to output file {out}/A.BAG."
                       : "Empty output file {out}/A.BAG deleted.");
    EXPECT_EQ(t.text(walk), t.walk());
    lines tallies = {std::to_string(c.msgs) + " total messages copied."};
    // The credited entry takes all matches of the case, so its count equals the total.
    if (c.credited != nullptr) {
      tallies.push_back(std::to_string(c.msgs) + " messages listing conference " + c.credited);
    }
    EXPECT_EQ(t.text(tallies), t.tallies());
    // A match counted for an article that a later line unselects leaves
    // the output in place, empty.
    if (c.written) {
      // There is no VSK-INCL.TXT in this tree, so a selected article has to come out byte for byte
      // as it went in.
      EXPECT_EQ(files_text({{"A.BAG", in}}), dir_text(t.path("out")));
    } else if (c.msgs != 0) {
      EXPECT_EQ(files_text({{"A.BAG", ""}}), dir_text(t.path("out")));
    } else {
      EXPECT_EQ("", dir_text(t.path("out")));
    }
  }
}

// ---- Heads and counts -----------------------------------------------------

// Heads of any number of lines are written whole (or filtered) with a true
// count; none of their lines is lost past a fixed number of slots.
TEST(Filter, LongHeadsKeepEveryLineWithTrueCount) {
  struct size_case {
    const char* what;
    int lines;       // head lines in all
    int ng_at;       // position of the Newsgroups line, from 1
    // Without a list each line is kept; with one, the Newsgroups line and the odd numbered lines
    // are kept.
    bool filtered;   // with an included header types list
    bool cont_last;  // the last line continues the one before
  };
  const size_case cases[] = {
      {"31 lines", 31, 1, false, false},
      {"32 lines", 32, 1, false, false},
      {"40 lines", 40, 1, false, false},
      {"40 lines filtered", 40, 1, true, false},
      {"a Newsgroups line as the 33rd selects", 33, 33, true, false},
      {"a continuation as the 31st line shares its header's fate", 31, 1, true, true},
      {"a continuation as the 32nd line is kept", 32, 1, false, true},
      {"100 lines filtered", 100, 50, true, true},
      {"1000 lines", 1000, 999, false, false},
  };
  // X-Keep has neither number nor colon, so the one type covers X-Keep-1, X-Keep-3 and so on, and
  // the X-Drop lines match neither type.
  const lines types = {"Newsgroups:", "X-Keep"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree t;
    if (c.filtered) t.include(types);
    lines head;
    lines kept;
    // Carries the fate of the previous line to a continuation. It starts as false, but no case
    // makes its first line a continuation.
    bool prev_kept = false;
    for (int i = 1; i <= c.lines; ++i) {
      std::string line;
      bool included;
      // Tested before the odd and even rule, so the Newsgroups line is kept at an even position
      // too, such as the 50th of 100.
      if (i == c.ng_at) {
        line = "Newsgroups: a.b";
        included = true;
      } else if (c.cont_last && i == c.lines) {
        line = "\tfolded onto line " + std::to_string(i - 1);
        // In the filtered case of 31 lines the continuation follows X-Drop-30 and is left out with
        // it. In the filtered case of 100 lines it follows X-Keep-99 and is kept.
        included = prev_kept;
      } else {
        line = (i % 2 != 0 ? "X-Keep-" : "X-Drop-") + std::to_string(i) + ": v";
        included = !c.filtered || i % 2 != 0;
      }
      head.push_back(line);
      if (included) kept.push_back(line);
      prev_kept = included;
    }
    const std::string in = article(head);
    // Built from the kept lines by the same helper as the input, so it carries the count that
    // belongs to the shorter article.
    const std::string want = article(kept);
    t.put("in", {{"A.BAG", in}});

    run_result r = t.run({"/V"});

    EXPECT_EQ(1, r.status);
    lines walk = {"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened."};
    walk.push_back("Input & output files A.BAG closed.");
    walk.push_back("1 messages written to output file {out}/A.BAG.");
    EXPECT_EQ(t.text(walk), t.walk());
    const std::string out = read_file(t.path("out/A.BAG"));
    EXPECT_EQ(want, out);
    // Checks the count against the bytes actually written, independently of the helper that built
    // the expected text.
    EXPECT_EQ("", count_faults(out));
    // Equal sizes mean that no line was left out, and then the adjustment message must be absent
    // even with /V.
    if (want.size() != in.size()) {
      // Size minus the position of the first line feed minus 1 gives the bytes behind the batch
      // line, which is what a batch count covers.
      const std::string adjusted = "\r\nMessage byte count adjusted from " +
                                   std::to_string(in.size() - in.find('\n') - 1) + " bytes to " +
                                   std::to_string(want.size() - want.find('\n') - 1) + " bytes.";
      EXPECT_TRUE(contains(r.out, adjusted)) << r.out;
    } else {
      EXPECT_FALSE(contains(r.out, "Message byte count adjusted")) << r.out;
    }
  }
}

TEST(Filter, FoldedHeadersFollowTheirHeaderLine) {
  struct fold_case {
    const char* what;
    lines head;
    // Everything behind the head as the program should see it. In some cases it begins with a line
    // that ends the head early, so header-like lines in it are body and must be neither matched
    // nor filtered.
    std::string rest;
    std::optional<lines> kept;  // nullopt: the article is not selected
  };
  const fold_case cases[] = {
      {"a header left out takes its continuations with it",
       {"Path: x", "References: <a@b>", "\t<c@d>", "  <e@f>", "Newsgroups: a.b", "Subject: s"},
       "\nbody\n",
       lines{"Newsgroups: a.b", "Subject: s"}},
      {"a header kept keeps its continuation right after it",
       {"Subject: long", " continued here", "Path: x", "Newsgroups: a.b"},
       "\nbody\n",
       lines{"Subject: long", " continued here", "Newsgroups: a.b"}},
      {"a continuation is not tested against the included types",
       {"Path: x", " Subject: looks included", "Newsgroups: a.b"},
       "\nbody\n",
       lines{"Newsgroups: a.b"}},
      {"a continuation is no Newsgroups line",
       {"Newsgroups: x.y", "\tNewsgroups: a.b"},
       "\nbody\n",
       std::nullopt},
      {"a blank-led line with a colon right after the batch line is a header",
       {" X-Odd: y", "Newsgroups: a.b"},
       "\nbody\n",
       lines{"Newsgroups: a.b"}},
      {"a blank-led line without colon right after the batch line ends the head",
       {},
       " no colon here\nNewsgroups: a.b\n\nbody\n",
       std::nullopt},
      {"a line without colon or lead blank ends the head, the rest is body",
       {"Newsgroups: a.b", "Path: x"},
       "junk\nSubject: s\n\nbody\n",
       lines{"Newsgroups: a.b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree t;
    // Both types are set for all cases, so Path and References lines go, and so does a
    // continuation that looks like a Subject line but hangs on a Path line.
    t.include({"Newsgroups:", "Subject:"});
    t.put("in", {{"A.BAG", article(c.head, c.rest)}});

    run_result r = t.run();

    EXPECT_EQ(1, r.status);
    if (c.kept) {
      const std::string out = read_file(t.path("out/A.BAG"));
      // The same rest is expected behind the kept lines. In the case with junk, Subject: s belongs
      // to the body and stays there for that reason, not because its type is included.
      EXPECT_EQ(article(*c.kept, c.rest), out);
      EXPECT_EQ("", count_faults(out));
    } else {
      EXPECT_EQ("", dir_text(t.path("out")));
    }
  }
}

TEST(Filter, HeadBytesAreKept) {
  struct bytes_case {
    const char* what;
    bool filtered;  // included types Newsgroups: and Subject:
    // A rewritten count is the stated one less the bytes left out, not a new count of the article.
    // Dropping Path: x and its CR LF takes 9 from 38 and gives 29; where no number is stated,
    // dropping 10 bytes gives -10. Literals with NUL bytes carry the s suffix, since without it
    // the string would stop at the first NUL.
    std::string in;
    // When the input ends inside the head, the output still gets the missing line feed and the
    // empty line. The stated count is left as it was, because no line was dropped.
    std::string out;
  };
  const bytes_case cases[] = {
      {"CR LF lines keep their CR, a rewritten batch line loses it", true,
       "#! rnews 38\r\nPath: x\r\nNewsgroups: a.b,c.d\r\n\r\nbody\r\n",
       "#! rnews 29\nNewsgroups: a.b,c.d\r\n\r\nbody\r\n"},
      {"nothing left out: the batch line's CR stays", false,
       "#! rnews 38\r\nPath: x\r\nNewsgroups: a.b,c.d\r\n\r\nbody\r\n",
       "#! rnews 38\r\nPath: x\r\nNewsgroups: a.b,c.d\r\n\r\nbody\r\n"},
      {"nothing left out: trailing blanks and text after the count stay", false,
       "#! rnews 30   x  \nPath: x\nNewsgroups: a.b\n\nbody\n",
       "#! rnews 30   x  \nPath: x\nNewsgroups: a.b\n\nbody\n"},
      {"rewritten: trailing blanks are gone", true,
       "#! rnews 32   \nPath: x!y\nNewsgroups: a.b\n\nbody\n",
       "#! rnews 22\nNewsgroups: a.b\n\nbody\n"},
      {"no count and lines left out give a negative count", true,
       "#! rnews \nPath: x!y\nNewsgroups: a.b\n\nbody\n",
       "#! rnews -10\nNewsgroups: a.b\n\nbody\n"},
      {"NUL bytes: searched past, counted and written whole", true,
       "#! rnews 51\nX-Tag\0Subject: y\nX\0Y: v\nNewsgroups: x\0y,a.b\n\nbo\0dy\n"s,
       "#! rnews 44\nX-Tag\0Subject: y\nNewsgroups: x\0y,a.b\n\nbo\0dy\n"s},
      {"the input ends inside the head", false, "#! rnews 40\nNewsgroups: a.b\nSubject: x",
       "#! rnews 40\nNewsgroups: a.b\nSubject: x\n\n"},
      {"the input ends after the head's last line", false, "#! rnews 40\nNewsgroups: a.b\n",
       "#! rnews 40\nNewsgroups: a.b\n\n"},
      {"no type list: the article is written byte for byte", false,
       "#! rnews 55\nPath: x\nReferences: <a@b>\n <c@d>\nNewsgroups: a.b\n\nbody\n",
       "#! rnews 55\nPath: x\nReferences: <a@b>\n <c@d>\nNewsgroups: a.b\n\nbody\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree t;
    if (c.filtered) t.include({"Newsgroups:", "Subject:"});
    t.put("in", {{"A.BAG", c.in}});

    run_result r = t.run();

    EXPECT_EQ(1, r.status);
    // The bytes are compared directly and count_faults is not used, as several cases carry a count
    // that does not fit the article on purpose.
    EXPECT_EQ(c.out, read_file(t.path("out/A.BAG")));
  }
}

TEST(Filter, EndOfInputRightAfterBatchLineIsLogged) {
  struct eof_case {
    const char* what;
    std::string in;
    // The line appears when a batch line with nothing behind it follows at least one article. A
    // file that consists of a batch line alone gives none, and neither does an input that breaks
    // off inside a head.
    lines logged;  // between the output's opening and the closing line
    // Articles copied, which is also the number in the end of file line. An article that was
    // passed over before the last batch line does not raise it.
    int msgs;
  };
  const eof_case cases[] = {
      {"a batch line and LF after a copied article",
       kSel + kSel2 + "#! rnews 7\n",
       {"EOF on input .BAG file {in}/A.BAG.  2 messages copied."},
       2},
      {"a batch line without LF at the end",
       kSel + "#! rnews 7",
       {"EOF on input .BAG file {in}/A.BAG.  1 messages copied."},
       1},
      {"a batch line after an article passed over",
       kSel + kNone + "#! rnews 7\n",
       {"EOF on input .BAG file {in}/A.BAG.  1 messages copied."},
       1},
      {"no article copied",
       kNone + "#! rnews 7\n",
       {"EOF on input .BAG file {in}/A.BAG.  0 messages copied."},
       0},
      {"the last article runs to the end", kSel + kNone, {}, 1},
      {"a file of one batch line, 10 bytes", kTen, {}, 0},
      {"a file of one batch line and its LF", kTen + "\n", {}, 0},
      {"the input ends inside a head", "#! rnews 40\nNewsgroups: a.b\nSubject: x", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree t;
    t.put("in", {{"A.BAG", c.in}});

    run_result r = t.run();

    EXPECT_EQ(1, r.status);
    lines walk = {"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened."};
    walk.insert(walk.end(), c.logged.begin(), c.logged.end());
    walk.push_back("Input & output files A.BAG closed.");
    walk.push_back(c.msgs != 0
                       ? std::to_string(c.msgs) + " messages written to output file {out}/A.BAG."
                       : "Empty output file {out}/A.BAG deleted.");
    EXPECT_EQ(t.text(walk), t.walk());
  }
}

// ---- Failures ---------------------------------------------------------------

TEST(Filter, FullDiskStopsRunAndLosesNothing) {
  struct disk_case {
    const char* what;
    files in;
    files out_before;
    lines opts;
    lines walk;
    files out_after;
    std::optional<files> in_after;  // nullopt: unchanged
  };
  // About 200,000 bytes against the 64 KiB of the mounted file system, so the article cannot fit,
  // whatever else is stored there. It is a selected article, so the program has to try to write
  // it.
  const std::string big = article({"Newsgroups: a.b"}, "\n" + std::string(200000, 'x') + "\n");
  const disk_case cases[] = {
      {"nothing stays under the output name",
       {{"A.BAG", big}},
       {},
       {},
       {"Input file {in}/A.BAG opened.", "Output bag file {full}/A.BAG opened.",
        "ERROR: Cannot write {full}/A.BAG, cannot continue.  Program terminated."},
       {},
       std::nullopt},
      {"a former output stays as it was, the input stays despite /K",
       {{"A.BAG", big}},
       {{"A.BAG", "former\n"}},
       {"/K"},
       {"Input file {in}/A.BAG opened.", "Output bag file {full}/A.BAG opened.",
        "ERROR: Cannot write {full}/A.BAG, cannot continue.  Program terminated."},
       {{"A.BAG", "former\n"}},
       std::nullopt},
      {"an output finished before stays whole",
       {{"A.BAG", kSel}, {"B.BAG", big}},
       {},
       {"/K"},
       {"Input file {in}/A.BAG opened.", "Output bag file {full}/A.BAG opened.",
        "Input & output files A.BAG closed.", "1 messages written to output file {full}/A.BAG.",
        "Input file {in}/A.BAG deleted.", "Input file {in}/B.BAG opened.",
        "Output bag file {full}/B.BAG opened.",
        "ERROR: Cannot write {full}/B.BAG, cannot continue.  Program terminated."},
       {{"A.BAG", kSel}},
       files{{"B.BAG", big}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree t;
    // Mounted before any file is put into full, which would otherwise be hidden under the mount.
    // Being declared after t, it is also destroyed before the tree that contains the mount point.
    scoped_tmpfs fs(t.path("full"), "size=64k");
    if (!fs.mounted()) {
      // Skipping returns from the test, so the remaining cases are not tried either; they would
      // need the same mount.
      GTEST_SKIP() << "cannot mount a small tmpfs (" << fs.error()
                   << "); the full disk is not shown";
    }
    t.put("in", c.in);
    t.put("full", c.out_before);

    run_result r = t.run(c.opts, "in", "full");

    EXPECT_EQ(255, r.status);
    EXPECT_EQ(t.text(c.walk), t.walk());
    // Nothing may be logged after the error, in particular no tallies and no farewell line.
    EXPECT_EQ(t.text({c.walk.back()}), t.log().back() + "\n") << "the error ends the log";
    // The comparison covers the whole directory, so a half-written temporary file left on the full
    // disk would fail it as well.
    EXPECT_EQ(files_text(c.out_after), dir_text(t.path("full")));
    EXPECT_EQ(files_text(c.in_after.value_or(c.in)), dir_text(t.path("in")));
  }
}

TEST(Filter, MissingOutputDirectoryEndsRun) {
  tree t;
  t.put("in", {{"A.BAG", kSel}});

  run_result r = t.run({"/K"}, "in", "nope");

  EXPECT_EQ(255, r.status);
  // The output is reported as failing to open, so the usual line about the opened output is
  // absent. With a taken name, tested further down, the opening succeeds and the error comes
  // later.
  EXPECT_EQ(t.text({"Input file {in}/A.BAG opened.",
                    "ERROR: Cannot open {dir}/nope/A.BAG, cannot continue.  Program terminated."}),
            t.walk());
  // /K was given, but an input whose output could not be produced must survive.
  EXPECT_EQ(files_text({{"A.BAG", kSel}}), dir_text(t.path("in")));
}

TEST(Filter, FormerOutputThatCannotGoIsReported) {
  tree t;
  // The article is not wanted, so the output ends up empty and the program has to remove whatever
  // stands under its name.
  t.put("in", {{"A.BAG", kNone}});
  // A name taken by a directory with content cannot be deleted.
  make_dir(t.path("out/A.BAG"));
  write_file(t.path("out/A.BAG/keep"), "x");

  run_result r = t.run({"/K"});

  // Failing to remove an empty output is reported but is not fatal: the run completes, and /K
  // still deletes the input because nothing was selected from it.
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      t.text({"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
              "Input & output files A.BAG closed.",
              "Unable to delete empty output file {out}/A.BAG.", "Input file {in}/A.BAG deleted."}),
      t.walk());
  EXPECT_EQ("[A.BAG] (not a regular file)\n", dir_text(t.path("out")));
}

TEST(Filter, OutputNameTakenByADirectoryEndsRunAndKeepsTheInput) {
  tree t;
  // Here the article is wanted, so its output must take the name of the directory. That cannot
  // work and ends the run, where the empty output of the test before merely brought a message.
  t.put("in", {{"A.BAG", kSel}});
  make_dir(t.path("out/A.BAG"));

  run_result r = t.run({"/K"});

  EXPECT_EQ(255, r.status);
  EXPECT_EQ(t.text({"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
                    "ERROR: Cannot write {out}/A.BAG, cannot continue.  Program terminated."}),
            t.walk());
  EXPECT_EQ("[A.BAG] (not a regular file)\n", dir_text(t.path("out")));
  EXPECT_EQ(files_text({{"A.BAG", kSel}}), dir_text(t.path("in")));
}

// ---- ESC on the terminal --------------------------------------------------

struct tty_result {
  // Stays false when the terminal, the pipe, the typing or the fork fails; callers then skip their
  // test and print error.
  bool started = false;  // a pseudo-terminal was had and the program ran
  std::string error;     // why not
  int status = -1;       // exit status, -1 when ended by a signal
  int signal = 0;        // the signal that ended it
  std::string out;       // standard output and error
  std::string left;      // typed bytes still waiting on the terminal afterwards
  struct termios before {};
  struct termios after {};
};

// Runs build/veska with a fresh pseudo-terminal as its controlling
// terminal and a pipe as standard output and error. `early` is typed
// before the program starts. `late`, when given, is typed once
// `late_after` bytes of output wait unread in the pipe; until then the
// pipe is not read, so a program that writes much stops there. At that
// point `late_signal`, when given, is sent as well, and `at_pause` runs
// first.
tty_result run_on_tty(const lines& args, const std::string& early, const std::string& late = "",
                      int late_after = 0, int late_signal = 0,
                      const std::function<void()>& at_pause = {}, bool one_cpu = false) {
  // Each early return leaves started false with the reason in error. Both ends of the terminal
  // stay open in the parent until the end, because the slave is used once more after the program
  // is gone.
  tty_result r;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    r.error = std::string("openpty: ") + std::strerror(errno);
    return r;
  }
  // Taken before the program can touch the terminal, as the reference for expect_mode_restored.
  tcgetattr(slave, &r.before);
  int pipefd[2];
  // Close-on-exec applies to these two descriptors but not to the copies dup2 makes of them. After
  // execv the program holds the pipe just as its standard output and error, so the reader gets its
  // end of file when the program is gone.
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  // A known capacity: the program stops once this much waits unread.
  fcntl(pipefd[0], F_SETPIPE_SZ, 65536);
  // The bytes wait in the terminal's input queue until the program reads them, so they count as
  // keys typed ahead.
  if (!early.empty() && write(master, early.data(), early.size()) < 0) {
    r.error = std::string("typing: ") + std::strerror(errno);
    return r;
  }

  std::string prog = VESKA_BINARY;
  // execv wants writable character pointers, so argv points into these copies and into prog.
  // Neither may change between here and the exec, or the pointers would dangle.
  std::vector<std::string> copies(args);
  std::vector<char*> argv = {prog.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    r.error = std::string("fork: ") + std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    close(master);
    // As a shell starts a foreground job: a background test run may have
    // left these ignored, and the program keeps what it inherits.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Starts a new session, makes the slave its controlling terminal and puts it on descriptors 0,
    // 1 and 2. The dup2 calls must come after it, or it would overwrite them; standard input stays
    // on the terminal. The child leaves with _exit so that the copied test process runs no exit
    // handlers.
    if (login_tty(slave) != 0) _exit(126);
    // On one processor the program has one worker: each file is opened in
    // its turn, after the files before it are done.
    cpu_set_t own;
    if (one_cpu && sched_getaffinity(0, sizeof own, &own) == 0) {
      // Takes the lowest processor this process may use; a fixed number could lie outside the
      // allowed set and be refused. The setting survives execv, so the program starts with it.
      cpu_set_t first;
      CPU_ZERO(&first);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &own)) {
          CPU_SET(cpu, &first);
          break;
        }
      }
      if (sched_setaffinity(0, sizeof first, &first) != 0) _exit(125);
    }
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  r.started = true;
  // As long as the parent held a writing end, the read loop below would never see the end of the
  // output.
  close(pipefd[1]);

  int st = 0;
  bool reaped = false;
  // With nothing to do at the pause the pipe is drained at once, and the program is not held up.
  if (!late.empty() || late_signal != 0 || at_pause) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      int queued = 0;
      // FIONREAD tells how many bytes wait in the pipe without taking them out. Reading them
      // instead would make room and let the program run on.
      ioctl(pipefd[0], FIONREAD, &queued);
      // The 20 seconds keep a program that writes too little and does not exit from hanging the
      // test. The late steps below are then carried out all the same.
      if (queued >= late_after || std::chrono::steady_clock::now() > deadline) break;
      // If the program ends early, this call collects its status and the pid is free for reuse.
      // The flag prevents a second wait for it and a signal sent to an unrelated process.
      if (waitpid(pid, &st, WNOHANG) == pid) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The three steps run before the pipe is read, so a program with more output than the pipe
    // holds cannot have finished yet. The change made by at_pause is in place before a key or
    // signal arrives.
    if (at_pause) at_pause();
    if (!late.empty() && write(master, late.data(), late.size()) < 0) {
      r.error = std::string("typing late: ") + std::strerror(errno);
    }
    if (late_signal != 0 && !reaped) kill(pid, late_signal);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output, which comes when all copies of the writing end are closed; an
    // interrupted read has been retried above.
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  // Repeats just when a signal interrupted the wait. If the polling loop has already collected the
  // status, st holds it and no wait is made.
  while (!reaped && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  // Must be read before the mode is changed below, or the comparison with before would see this
  // function's own settings.
  tcgetattr(master, &r.after);
  // What the program left unread would go to the shell after it: take it
  // from the terminal, in key mode so that no line end is needed.
  struct termios keys = r.after;
  keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // With both values zero a read returns at once with whatever is there, even nothing. Otherwise
  // an empty queue, which is what the tests hope for, would block here.
  keys.c_cc[VMIN] = 0;
  keys.c_cc[VTIME] = 0;
  // TCSANOW changes the mode and keeps the waiting input; the flushing variant would throw away
  // the very bytes to be checked.
  if (tcsetattr(slave, TCSANOW, &keys) == 0) {
    ssize_t n = read(slave, buf, sizeof buf);
    if (n > 0) r.left.assign(buf, static_cast<size_t>(n));
  }
  close(slave);
  close(master);
  return r;
}

void expect_mode_restored(const tty_result& r) {
  // These two make sure that the terminal began in line mode with echo. If it had not, equal flags
  // before and after would prove little.
  EXPECT_NE(0u, r.before.c_lflag & ICANON);
  EXPECT_NE(0u, r.before.c_lflag & ECHO);
  EXPECT_EQ(r.before.c_lflag, r.after.c_lflag) << "terminal line mode not restored";
  // Reading single keys usually means setting these two as well, so comparing the flags alone
  // would not show a complete restore.
  EXPECT_EQ(r.before.c_cc[VMIN], r.after.c_cc[VMIN]);
  EXPECT_EQ(r.before.c_cc[VTIME], r.after.c_cc[VTIME]);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Keys typed before the run: with /C the walk tests for a key before the
// first file and the article loop after each head, one key per test; the
// keys left at the end are the completion's, which reads one for "Bye!".
TEST(Filter, KeysTypedAhead) {
  // The two early ends differ in what they leave: before the first file no output exists, while
  // after the first head A.BAG exists but is empty.
  enum class ends { normally, before_the_first_file, after_the_first_head };
  struct key_case {
    const char* what;
    // For x followed by ESC with /C, the test before the first file takes the x and the one after
    // the first head takes the ESC. The three bytes of an arrow key count as one key, so an ESC
    // behind them is found at that second test too.
    std::string keys;
    lines opts;
    ends end;
    // With /C a single key is used up before the first file, so none is left for the completion.
    // Without /C nothing reads the keys until then, and even ESC serves as an ordinary key.
    bool bye;  // a key was still waiting at the completion
  };
  const key_case cases[] = {
      {"ESC with /C ends the run before the first file",
       "\x1b",
       {"/C"},
       ends::before_the_first_file,
       false},
      {"another key with /C is consumed and changes nothing", "x", {"/C"}, ends::normally, false},
      {"ESC without /C is not read by the walk", "\x1b", {}, ends::normally, true},
      // An arrow key sends ESC and more bytes at once: one key, not ESC.
      {"an arrow key with /C is one other key", "\x1b[A", {"/C"}, ends::normally, false},
      {"a key typed ahead of ESC with /C is read first",
       "x\x1b",
       {"/C"},
       ends::after_the_first_head,
       false},
      {"an arrow key typed ahead of ESC with /C is read first",
       "\x1bOA\x1b",
       {"/C"},
       ends::after_the_first_head,
       false},
      {"of two keys without /C one is read for Bye, the other dropped",
       "xy",
       {},
       ends::normally,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree t;
    // Two files, so that a run that went on after an ignored key shows it by finishing both.
    const files in = {{"A.BAG", kSel}, {"B.BAG", kSel2}};
    t.put("in", in);
    lines args = {"in", "out", "wanted.txt", "/Q"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());

    tty_result r = run_on_tty(args, c.keys);
    if (!r.started) GTEST_SKIP() << "cannot run on a pseudo-terminal: " << r.error;

    EXPECT_EQ(c.end == ends::normally ? 1 : 0, r.status);
    expect_mode_restored(r);
    // The completion must also take the keys it does not need, as in the case with two keys of
    // which one is read for Bye.
    EXPECT_EQ("", r.left) << "typed keys left for the shell";
    EXPECT_EQ(files_text(in), dir_text(t.path("in")));
    if (c.end != ends::normally) {
      if (c.end == ends::before_the_first_file) {
        EXPECT_EQ("Program terminated by user.\n", t.walk());
        EXPECT_EQ("", dir_text(t.path("out")));
      } else {
        EXPECT_EQ(t.text({"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
                          "Program terminated by user."}),
                  t.walk());
        // ESC is seen after the head was read but before the article is written, so the output has
        // its name and no content.
        EXPECT_EQ(files_text({{"A.BAG", ""}}), dir_text(t.path("out")));
      }
      EXPECT_TRUE(masked_log().ends_with("\r\nVESKA: Program terminated by user.\r\n"))
          << masked_log();
      EXPECT_TRUE(r.out.ends_with("\n\rVESKA: Program terminated by user.")) << r.out;
      // With /Q the other messages go to the log alone, so the console must show the program's tag
      // once, in the closing line.
      EXPECT_EQ(1u, count_of(r.out, "VESKA: ")) << "only the last line is echoed\n" << r.out;
    } else {
      EXPECT_EQ(
          t.text({"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
                  "Input & output files A.BAG closed.",
                  "1 messages written to output file {out}/A.BAG.", "Input file {in}/B.BAG opened.",
                  "Output bag file {out}/B.BAG opened.", "Input & output files B.BAG closed.",
                  "1 messages written to output file {out}/B.BAG."}),
          t.walk());
      EXPECT_EQ(files_text({{"A.BAG", kSel}, {"B.BAG", kSel2}}), dir_text(t.path("out")));
      EXPECT_EQ(c.bye ? 1u : 0u, count_of(r.out, "\r\nBye!")) << r.out;
    }
  }
}

// A file with enough articles that the match detail on the console
// outgrows an unread pipe many times over: run with /V, the program stops
// in the middle of the file until its output is read.
std::string many_articles() {
  // Each article brings a match line and an adjustment line of roughly 100 bytes together, about
  // 600,000 bytes in all against a pipe of 65,536. The running number in Subject and body makes
  // each article distinct, so a lost or repeated one shows up.
  std::string in;
  for (int i = 0; i < 6000; ++i) {
    in += article({"Path: p!q", "Newsgroups: a.b", "Subject: " + std::to_string(i)},
                  "\nbody " + std::to_string(i) + "\n");
  }
  return in;
}

// What a complete run writes for `in`.
std::string complete_output(const std::string& in) {
  // Uses a tree of its own, which is gone on return, and the result of the run is not checked
  // here. Callers rely on the content: an output that could not be written would differ from what
  // they expect.
  tree t;
  t.include({"Newsgroups:", "Subject:"});
  t.put("in", {{"A.BAG", in}});
  t.run();
  return read_file(t.path("out/A.BAG"));
}

TEST(Filter, EscAfterAnArticleHeadKeepsTheArticlesWrittenBefore) {
  const std::string in = many_articles();
  const std::string whole = complete_output(in);
  // Checks the reference itself before anything is compared with it: the first article must be
  // there with its Path line removed and its count set anew.
  ASSERT_EQ(article({"Newsgroups: a.b", "Subject: 0"}, "\nbody 0\n"), split_batch(whole).at(0));
  tree t;
  t.include({"Newsgroups:", "Subject:"});
  t.put("in", {{"A.BAG", in}});

  // The ESC is typed once 16384 bytes wait in the pipe. That is past the first articles and well
  // below the pipe's capacity, so the mark is reached even though nobody reads.
  tty_result r = run_on_tty({"in", "out", "wanted.txt", "/Q", "/C", "/V", "/K"}, "", "\x1b", 16384);
  if (!r.started) GTEST_SKIP() << "cannot run on a pseudo-terminal: " << r.error;

  EXPECT_EQ("", r.error);
  EXPECT_EQ(0, r.status);
  expect_mode_restored(r);
  EXPECT_EQ(t.text({"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
                    "Program terminated by user."}),
            t.walk());
  EXPECT_TRUE(masked_log().ends_with("\r\nVESKA: Program terminated by user.\r\n"));
  EXPECT_EQ(lines{"A.BAG"}, list_dir(t.path("in")));
  EXPECT_EQ("", difference(in, read_file(t.path("in/A.BAG")))) << "input kept despite /K";
  ASSERT_EQ(lines{"A.BAG"}, list_dir(t.path("out")));
  const std::string out = read_file(t.path("out/A.BAG"));
  // The articles before the one at which ESC was seen, whole, and nothing
  // of that one.
  EXPECT_GE(split_batch(out).size(), 2u) << "articles written before the ESC";
  // A shorter output proves that the ESC took effect within the file; the program could otherwise
  // have finished and passed the next check with a complete output.
  EXPECT_LT(out.size(), whole.size()) << "ESC seen only after the file";
  // The output must be an exact beginning of the complete one, so no article before the stop is
  // missing, changed or out of order.
  EXPECT_EQ("", difference(whole.substr(0, out.size()), out));
  // Where the short output stops, the complete one must go on with a batch line. A cut inside a
  // head or body would show other text here.
  EXPECT_EQ("#! rnews ", whole.substr(out.size(), 9)) << "output ends inside an article";
}

// Filtering in place, the articles written before ESC cannot take the
// input's place: those not yet read would be lost. The input stays whole.
TEST(Filter, EscFilteringInPlaceKeepsTheInputWhole) {
  tree t;
  t.include({"Newsgroups:", "Subject:"});
  const std::string in = many_articles();
  t.put("in", {{"A.BAG", in}});

  // Input and output directory are the same, and /K is not given. Replacing A.BAG with the
  // articles written so far would be the only way to lose the rest.
  tty_result r = run_on_tty({"in", "in", "wanted.txt", "/Q", "/C", "/V"}, "", "\x1b", 16384);
  if (!r.started) GTEST_SKIP() << "cannot run on a pseudo-terminal: " << r.error;

  EXPECT_EQ(0, r.status);
  expect_mode_restored(r);
  EXPECT_EQ(t.text({"Input file {in}/A.BAG opened.", "Output bag file {in}/A.BAG opened.",
                    "Program terminated by user."}),
            t.walk());
  // The one name shows that the partly written output was removed and did not stay beside the
  // input.
  EXPECT_EQ(lines{"A.BAG"}, list_dir(t.path("in")));
  EXPECT_EQ("", difference(in, read_file(t.path("in/A.BAG"))));
}

TEST(Filter, TerminationSignalLeavesNoTemporaryFile) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    tree t;
    t.include({"Newsgroups:", "Subject:"});
    const std::string in = many_articles();
    t.put("in", {{"A.BAG", in}});
    // A former output under the same name, so the test can tell that an interrupted run leaves it
    // as it was and does not replace it with a part.
    t.put("out", {{"A.BAG", "former\n"}});

    // No key is typed and /C is not given, so the signal alone ends the run; it is sent while the
    // program is still inside the file.
    tty_result r = run_on_tty({"in", "out", "wanted.txt", "/Q", "/V", "/K"}, "", "", 16384, sig);
    if (!r.started) GTEST_SKIP() << "cannot run on a pseudo-terminal: " << r.error;

    // The program must end by the signal itself and not with an exit status of its own, while
    // still restoring the terminal and removing its temporary file.
    EXPECT_EQ(sig, r.signal);
    expect_mode_restored(r);
    // The log stops after the opening lines: neither a closing line nor a message about
    // termination is expected.
    EXPECT_EQ(t.text({"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened."}),
              t.walk());
    // Cut to 200 characters to keep a failure message short if a large partial output were left.
    // The expected text is far shorter than that, so anything extra still shows.
    EXPECT_EQ(files_text({{"A.BAG", "former\n"}}), dir_text(t.path("out")).substr(0, 200));
    EXPECT_EQ(lines{"A.BAG"}, list_dir(t.path("in")));
    EXPECT_EQ("", difference(in, read_file(t.path("in/A.BAG"))));
  }
}

// A read that fails (here: the second input turned into a directory after
// the names were taken, which opens but cannot be read) ends the run: the
// finished output stays, the failing input and its former output stay as
// they were, and no temporary file is left.
// A batch file that is no longer a regular file when its turn comes is
// passed over, as the listing passes over one: it is never read, so a
// directory or a FIFO put in its place cannot fail or hold up the run. (With
// one worker, whose files come in turn; more workers may open a file
// before the files ahead of it are done, and FaultChange and the spool
// comparison hold them to losing nothing.)
TEST(Filter, BatchFileTurnedIntoADirectoryIsPassedOver) {
  tree t;
  t.include({"Newsgroups:", "Subject:"});
  const std::string in = many_articles();
  t.put("in", {{"A.BAG", in}, {"B.BAG", kSel}});
  t.put("out", {{"B.BAG", "former\n"}});

  // Called at the pause, while the program is held up inside A.BAG with B.BAG still to come. The
  // name stays in the directory, but what it stands for has changed since the names were taken.
  auto turn_into_directory = [&] {
    std::filesystem::remove(t.path("in/B.BAG"));
    make_dir(t.path("in/B.BAG"));
  };
  tty_result r = run_on_tty({"in", "out", "wanted.txt", "/Q", "/V", "/K"}, "", "", 16384, 0,
                            turn_into_directory, true);
  if (!r.started) GTEST_SKIP() << "cannot run on a pseudo-terminal: " << r.error;

  EXPECT_EQ(1, r.status);
  expect_mode_restored(r);
  // B.BAG does not appear at all, neither as opened nor as skipped, and the run completes normally
  // although a name it had listed is no longer a file.
  EXPECT_EQ(t.text({"Input file {in}/A.BAG opened.", "Output bag file {out}/A.BAG opened.",
                    "Input & output files A.BAG closed.",
                    "6000 messages written to output file {out}/A.BAG.",
                    "Input file {in}/A.BAG deleted."}),
            t.walk());
  EXPECT_EQ(lines({"A.BAG", "B.BAG"}), list_dir(t.path("out")));
  // The reference is produced in a second tree after the log has been examined; the output of this
  // tree is read through its full path.
  EXPECT_EQ("", difference(complete_output(in), read_file(t.path("out/A.BAG"))));
  EXPECT_EQ("former\n", read_file(t.path("out/B.BAG")));
  // /K has deleted A.BAG after its output was finished, while the directory that took the place of
  // B.BAG is left alone.
  EXPECT_EQ(lines{"B.BAG"}, list_dir(t.path("in")));
}

}  // namespace
}  // namespace veska::test
