// Runs of the real program under the fault injector (tests/fault): every
// file system call, memory mapping and thread start of a run made to fail
// in turn, runs killed at many points and finished by a later run, batch
// files changed while they are read or held open for writing, other
// programs racing a run, filtering in place, special files for the lists
// and the log, file size and memory limits, two runs at once, and runs
// started with the standard descriptors closed. What each case shows is
// that no input is ever lost and no output is ever partial.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch.h"
#include "helpers.h"

namespace veska::test {
namespace {

using lines = std::vector<std::string>;
// A directory's regular files by name.
using file_map = std::map<std::string, std::string>;

bool is_temp_name(const std::string& name) { return name.starts_with(".veska-"); }

// The entries of `dir` with the contents of its regular files; other
// entries get a mark in place of contents.
file_map read_dir(const std::string& dir) {
  file_map m;
  for (const auto& name : list_dir(dir)) {
    const std::string p = dir + "/" + name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    m[name] = S_ISREG(st.st_mode) ? read_file(p) : "<not a regular file>";
  }
  return m;
}

// How `got` differs from `want`, file by file; empty when they are equal.
// (Whole maps of big files are never handed to EXPECT_EQ: its line diff
// of two large texts takes quadratic memory.)
std::string dir_difference(const file_map& want, const file_map& got) {
  std::string t;
  for (const auto& [name, content] : want) {
    auto g = got.find(name);
    if (g == got.end()) {
      t += "\n  " + name + " missing";
    } else if (g->second != content) {
      t += "\n  " + name + ": " + difference(content, g->second);
    }
  }
  for (const auto& [name, content] : got) {
    if (!want.contains(name)) t += "\n  " + name + " not expected";
  }
  return t;
}

std::string names_of(const file_map& m) {
  std::string t;
  for (const auto& [name, content] : m) t += (t.empty() ? "" : " ") + name;
  return "{" + t + "}";
}

// ---- The batches ------------------------------------------------------------

const lines kWanted = {"a.b", "c.d"};
const lines kIncluded = {"Newsgroups:", "Subject:", "Message-ID:"};

// A small deterministic generator, the same on every machine.
class lcg {
 public:
  explicit lcg(unsigned seed) : state_(seed * 2654435761u + 1) {}
  unsigned next(unsigned below) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>((state_ >> 33) % below);
  }

 private:
  unsigned long long state_;
};

// `count` articles; about one in `wanted_every` posted to a wanted group
// (none when 0), bodies up to `body_max` bytes.
std::string batch(unsigned seed, int count, unsigned wanted_every, unsigned body_max) {
  static const char* const kWantedGroups[] = {"a.b", "c.d", "x.y,c.d"};
  static const char* const kOtherGroups[] = {"x.y", "rec.z", "c.d.e"};
  lcg rng(seed);
  std::string b;
  for (int i = 0; i < count; ++i) {
    const bool wanted = wanted_every != 0 && rng.next(wanted_every) == 0;
    const std::string group = wanted ? kWantedGroups[rng.next(3)] : kOtherGroups[rng.next(3)];
    const std::string id = std::to_string(seed) + "." + std::to_string(i);
    std::string body = "\n";
    unsigned size = 1 + rng.next(body_max);
    while (body.size() < size) body += "line " + std::to_string(body.size()) + " of " + id + "\n";
    b += article({"Path: news.example!not-for-mail", "From: user" + id + "@example.org",
                  "Newsgroups: " + group, "Subject: article " + id,
                  "Message-ID: <" + id + "@example.org>", "Lines: 3"},
                 body);
  }
  return b;
}

// The batch files of a run and the former outputs already in out/.
struct corpus {
  file_map in;
  file_map out_before;
};

// `bytes` through the shell command `command` (a compressor).
std::string packed(const std::string& command, const std::string& bytes) {
  scoped_temp_dir scratch;
  write_file("plain", bytes);
  EXPECT_EQ(0, std::system((command + " < plain > packed").c_str())) << command;
  return read_file("packed");
}

// Six batch files, a few hundred articles: A needs several reads, C
// yields no article, E is gzipped after its unbatch line and F is bzip2
// (the two ways compressed batches are unpacked), and out/ holds a former
// output of A.
corpus small_corpus() {
  corpus c;
  c.in["A.BAG"] = batch(1, 150, 2, 1500);
  c.in["B.BAG"] = batch(2, 90, 3, 400);
  c.in["C.BAG"] = batch(3, 40, 0, 300);
  c.in["D.BAG"] = batch(4, 30, 2, 200);
  c.in["E.BAG"] = "#! gunbatch\n" + packed("gzip -c -n", batch(5, 30, 2, 200));
  c.in["F.BAG"] = packed("bzip2 -c", batch(6, 30, 2, 200));
  c.out_before["A.BAG"] = "a former output of A.BAG, to be replaced whole\n";
  return c;
}

// Two articles behind batch lines over 1 MiB, one wanted and one not: the
// output takes such a line as it is read and gives it back (the file cut
// back) unless the article is written with it as read.
std::string long_batch_lines() {
  std::string b;
  for (const char* group : {"a.b", "x.y"}) {
    const std::string text =
        "Path: p\nNewsgroups: " + std::string(group) + "\nSubject: long\n\nbody\n";
    b += "#! rnews " + std::string(kMaxLineLen + 100, 'x') + " " + std::to_string(text.size()) +
         "\n" + text;
  }
  return b;
}

// About 3 MB in four files, with a former output of B.
corpus big_corpus() {
  corpus c;
  for (unsigned i = 0; i < 4; ++i) {
    c.in[std::string(1, static_cast<char>('A' + i)) + ".BAG"] = batch(10 + i, 420, 2, 3200);
  }
  c.out_before["B.BAG"] = "a former output of B.BAG\n";
  return c;
}

// ---- The working directory of a run -------------------------------------------

std::string asan_options() {
  const char* old = std::getenv("ASAN_OPTIONS");
  std::string opts = old != nullptr ? old : "";
  // The injector comes before the sanitizer runtime in the load order.
  return "ASAN_OPTIONS=" + opts + (opts.empty() ? "" : ":") + "verify_asan_link_order=0";
}

// in/, out/, the wanted list, VSK-INCL.TXT when asked for, and the log, in
// a fresh temporary directory that is also the working directory.
class bed {
 public:
  bed() : dir_(tmp_.path()) {}

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  // Lays the tree out afresh: the batches, the former outputs, the lists;
  // no log.
  void lay(const corpus& c, bool include) {
    for (const char* sub : {"in", "out", "VESKAMSG.LOG", "VSK-INCL.TXT", "wanted.txt"}) {
      std::filesystem::remove_all(path(sub));
    }
    make_dir(path("in"));
    make_dir(path("out"));
    for (const auto& [name, content] : c.in) write_file(path("in/" + name), content);
    for (const auto& [name, content] : c.out_before) write_file(path("out/" + name), content);
    write_file(path("wanted.txt"), list_file_text(kWanted));
    if (include) write_file(path("VSK-INCL.TXT"), list_file_text(kIncluded));
  }

  run_result run(bool kill, const run_options& opts = {}, const std::string& out = "out") const {
    lines args = {"in", out, "wanted.txt", "/Q"};
    if (kill) args.push_back("/K");
    run_options o = opts;
    if (o.cpus == 0) o.cpus = cpus;
    return run_veska_with(args, o);
  }

  // The processors the runs may run on, as run_options has them: one
  // worker or two filter the files.
  int cpus = 0;

  // The environment that preloads the injector, plus `more`. It tracks
  // `paths` (colon-separated), by default the batch directories and both
  // lists, never the log.
  run_options injected(const lines& more, const std::string& paths = "") const {
    run_options o;
    o.env = {
        std::string("LD_PRELOAD=") + VESKA_FAULT_LIBRARY, asan_options(),
        "VESKA_FAULT_PATHS=" + (paths.empty() ? path("in") + ":" + path("out") + ":" +
                                                    path("wanted.txt") + ":" + path("VSK-INCL.TXT")
                                              : paths)};
    o.env.insert(o.env.end(), more.begin(), more.end());
    return o;
  }

  // The log's messages, without date, time and tag; none when there is
  // no log.
  lines log() const {
    if (!file_exists(path("VESKAMSG.LOG"))) return {};
    return log_messages(path("VESKAMSG.LOG"));
  }

  bool logged(const std::string& msg) const {
    for (const auto& m : log()) {
      if (m == msg) return true;
    }
    return false;
  }

 private:
  scoped_temp_dir tmp_;
  std::string dir_;
};

// The outputs of a fault-free run, and what it left in in/. Filtering in
// place (in/ the output directory too), the two are the same.
struct reference {
  file_map out;
  file_map in_after;
  bool in_place = false;

  // Where the runs write their outputs.
  std::string out_dir() const { return in_place ? "in" : "out"; }
};

reference reference_run(const corpus& c, bool include, bool kill, bool in_place = false) {
  bed b;
  b.lay(c, include);
  run_result r = b.run(kill, {}, in_place ? "in" : "out");
  EXPECT_EQ(1, r.status) << "the fault-free run";
  return {read_dir(b.path(in_place ? "in" : "out")), read_dir(b.path("in")), in_place};
}

std::map<std::string, long> read_counts(const std::string& path) {
  std::map<std::string, long> counts;
  std::istringstream s(read_file(path));
  std::string kind;
  long n;
  while (s >> kind >> n) counts[kind] = n;
  return counts;
}

// The kinds in the injector's order, as its count file lists them.
lines kinds_of(const std::string& path) {
  lines kinds;
  std::istringstream s(read_file(path));
  std::string kind;
  long n;
  while (s >> kind >> n) kinds.push_back(kind);
  return kinds;
}

// ---- What must hold after any run -----------------------------------------------

const std::string kOutOfMemory = "ERROR: Out of memory, cannot continue.  Program terminated.";
// The batch reader's own message, when its buffer cannot be had at start-up.
const std::string kNoBuffer = "Unable to allocate memory for .BAG input buffer...";

struct broken_rule {
  std::string rule;    // which invariant
  std::string detail;  // what was found
};

// Checks the trees after a run that may have been stopped anywhere:
// inputs there with their bytes or legitimately gone, outputs whole or
// absent, no temporary or set-aside file left. With `finished`, the run
// was not killed and its status counts too. Filtering in place, an input
// is there with its bytes or replaced whole by its output, and gone only
// where it has no output.
std::vector<broken_rule> check_run(const bed& b, const corpus& c, const reference& ref, bool kill,
                                   const run_result& r, bool finished) {
  std::vector<broken_rule> broken;
  const file_map in = read_dir(b.path("in"));
  const file_map out = read_dir(b.path(ref.out_dir()));
  const bool completed = finished && r.status == 1 && r.signal == 0;
  if (finished && (r.signal != 0 || (r.status != 1 && r.status != 255))) {
    broken.push_back({"status 1 or 255", "status " + std::to_string(r.status) + ", signal " +
                                             std::to_string(r.signal)});
  }
  const lines msgs = b.log();
  for (const char* dir : {"in", "out"}) {
    for (const auto& [name, content] : read_dir(b.path(dir))) {
      if (!is_temp_name(name)) continue;
      // A temporary file whose removal failed is logged, and a set-aside
      // input that could not be put back; the next run sweeps them.
      const std::string p = b.path(std::string(dir) + "/" + name);
      const std::string unable = "Unable to delete temporary file " + p + ".";
      const bool told = std::any_of(msgs.begin(), msgs.end(), [&](const std::string& m) {
        return m == unable ||
               (m.starts_with("Unable to put back input file ") && m.ends_with(" from " + p + "."));
      });
      if (!told) broken.push_back({"no temporary file left", std::string(dir) + "/" + name});
    }
  }
  for (const auto& [name, original] : c.in) {
    auto now = in.find(name);
    auto want = ref.out.find(name);
    if (now != in.end()) {
      const bool replaced = ref.in_place && want != ref.out.end() && now->second == want->second;
      if (now->second != original && !replaced) {
        broken.push_back({"input kept whole", name + ": " + difference(original, now->second)});
      }
      continue;
    }
    auto got = out.find(name);
    if (!kill && !ref.in_place) {
      broken.push_back({"input kept whole", name + " gone without /K"});
    } else if (want == ref.out.end() && got != out.end()) {
      broken.push_back({"input deleted only once handled", name + " gone, yet an output exists"});
    } else if (want != ref.out.end() && (got == out.end() || got->second != want->second)) {
      broken.push_back(
          {"input deleted only once handled",
           name + " gone, its output " +
               (got == out.end() ? "missing" : difference(want->second, got->second))});
    }
  }
  for (const auto& [name, content] : out) {
    if (is_temp_name(name)) continue;
    auto want = ref.out.find(name);
    auto former = c.out_before.find(name);
    if (want != ref.out.end() && content == want->second) continue;
    if (!completed && former != c.out_before.end() && content == former->second) continue;
    // Filtering in place, a file that is not replaced is its input, kept
    // (and checked above).
    if (ref.in_place && c.in.contains(name)) continue;
    broken.push_back({completed ? "outputs exact" : "outputs whole or untouched",
                      name + ": " +
                          (want != ref.out.end() ? difference(want->second, content)
                                                 : std::string("not in the reference"))});
  }
  if (completed) {
    for (const auto& [name, content] : ref.out) {
      if (!out.contains(name)) {
        broken.push_back({"outputs exact", name + " missing after status 1"});
      }
    }
  }
  if (finished && r.status == 255) {
    // The error line ends the log; only a failure to load the wanted list
    // adds its own closing line after it. Memory that runs out before the
    // log is open is told on the console; memory for the wanted entries
    // names the entry it could not have.
    lines ending = msgs;
    if (!ending.empty() && ending.back() == "Program terminated, no files processed.") {
      ending.pop_back();
    }
    const std::string last = ending.empty() ? "" : ending.back();
    const bool told =
        last.starts_with("ERROR: Cannot ") || last == kOutOfMemory ||
        last.starts_with("Unable to allocate memory for we_want[") ||
        (msgs.empty() && (r.out.ends_with(kOutOfMemory) || r.out.ends_with(kNoBuffer)));
    if (!told) {
      broken.push_back({"status 255 logs its error last", "last line '" + last + "'"});
    }
  }
  return broken;
}

// Memory mapped for a run and its thread are things it can do without:
// failing one changes nothing (the log as `untouched_log`, status 1),
// except for the reader's own buffer, whose want ends the run at start-up
// with its message.
void check_did_without(const run_result& r, const lines& msgs, const lines& untouched_log,
                       std::vector<broken_rule>& broken) {
  if (r.status == 255 && msgs.empty() && r.out.ends_with(kNoBuffer)) return;
  if (r.status != 1 || msgs != untouched_log) {
    broken.push_back({"what the run can do without changes nothing",
                      "status " + std::to_string(r.status) + ", log ending '" +
                          (msgs.empty() ? "" : msgs.back()) + "'"});
  }
}

std::string described(const std::vector<broken_rule>& broken) {
  std::string t;
  for (const auto& b : broken) t += "\n    " + b.rule + ": " + b.detail;
  return t;
}

// ---- The injector itself ------------------------------------------------------------

// The injector does what each setting asks, so that a test that passes
// under it has really met the fault: a failed open or read is the
// program's fatal error, a kill kills, a command runs at its call, and
// interrupted or short transfers make more calls.
TEST(FaultInjector, DoesWhatItIsAsked) {
  corpus c;
  c.in["A.BAG"] = batch(50, 200, 2, 1500);
  bed b;
  b.lay(c, false);
  const std::string counts_file = b.path("counts");
  ASSERT_EQ(1, b.run(false, b.injected({"VESKA_FAULT_COUNTS=" + counts_file})).status);
  const long reads = read_counts(counts_file).at("read");
  ASSERT_GE(reads, 3) << "the wanted list and a batch needing several reads";

  struct injector_case {
    const char* what;
    lines env;
    std::string paths;  // tracked; empty for the usual ones
    int status;         // -1: killed
    std::string last;   // the log's last line starts so
  };
  const injector_case cases[] = {
      {"a failed open of a tracked path",
       {"VESKA_FAULT_CALL=open", "VESKA_FAULT_AT=1", "VESKA_FAULT_MODE=fail"},
       b.path("wanted.txt"),
       255,
       "Program terminated, no files processed."},
      {"a failed read on a descriptor of a tracked path",
       {"VESKA_FAULT_CALL=read", "VESKA_FAULT_AT=1", "VESKA_FAULT_MODE=fail"},
       b.path("in/A.BAG"),
       255,
       "ERROR: Cannot read " + b.path("in/A.BAG")},
      {"a kill",
       {"VESKA_FAULT_CALL=rename", "VESKA_FAULT_AT=1", "VESKA_FAULT_MODE=kill"},
       "",
       -1,
       "Output bag file "},
      {"a command at a call of a directory stream",
       {"VESKA_FAULT_CALL=readdir", "VESKA_FAULT_AT=1", "VESKA_FAULT_MODE=exec",
        "VESKA_FAULT_EXEC=echo ran > '" + b.path("marker") + "'"},
       "",
       1,
       "VESKA was written by"},
      {"untracked calls are left alone",
       {"VESKA_FAULT_CALL=read", "VESKA_FAULT_AT=1", "VESKA_FAULT_MODE=fail"},
       b.path("elsewhere"),
       1,
       "VESKA was written by"},
      // ENOENT: the batch file went before it was opened, and is skipped.
      {"a failure with the error number asked for",
       {"VESKA_FAULT_CALL=open", "VESKA_FAULT_AT=1", "VESKA_FAULT_MODE=fail",
        "VESKA_FAULT_ERRNO=2"},
       b.path("in/A.BAG"),
       1,
       "VESKA was written by"},
  };
  for (const auto& ic : cases) {
    SCOPED_TRACE(ic.what);
    b.lay(c, false);
    run_result r = b.run(false, b.injected(ic.env, ic.paths));
    EXPECT_EQ(ic.status, r.status);
    EXPECT_EQ(ic.status == -1 ? SIGKILL : 0, r.signal);
    const lines msgs = b.log();
    ASSERT_FALSE(msgs.empty());
    EXPECT_TRUE(msgs.back().starts_with(ic.last)) << msgs.back();
  }
  EXPECT_EQ("ran\n", read_file(b.path("marker")));

  // Each tracked transfer interrupted once is made twice; short ones take
  // more reads.
  b.lay(c, false);
  ASSERT_EQ(
      1, b.run(false, b.injected({"VESKA_FAULT_COUNTS=" + counts_file, "VESKA_FAULT_EVERY=eintr"}))
             .status);
  EXPECT_EQ(2 * reads, read_counts(counts_file).at("read"));
  b.lay(c, false);
  ASSERT_EQ(
      1, b.run(false, b.injected({"VESKA_FAULT_COUNTS=" + counts_file, "VESKA_FAULT_EVERY=short"}))
             .status);
  EXPECT_LT(reads, read_counts(counts_file).at("read"));
}

// ---- Every call failing in turn ---------------------------------------------------

struct fault_config {
  const char* name;
  bool kill;
  bool include;
  int cpus;               // processors the run may run on: 1 worker, or 2
  bool in_place = false;  // the output directory is in/ itself
};

void PrintTo(const fault_config& c, std::ostream* os) { *os << c.name; }

class FaultEachCall : public ::testing::TestWithParam<fault_config> {};

// For each kind of call and each of its calls in a run, a fresh tree and
// a run in which that call fails with EIO: the run ends with status 1 and
// exact outputs, or with status 255 and its error logged last, and either
// way loses nothing.
TEST_P(FaultEachCall, NoFailedCallLosesData) {
  const fault_config cfg = GetParam();
  corpus c = small_corpus();
  c.in["G.BAG"] = long_batch_lines();
  const reference ref = reference_run(c, cfg.include, cfg.kill, cfg.in_place);
  ASSERT_EQ(6u, ref.out.size()) << names_of(ref.out);
  // A VSK-INCL.TXT that cannot be opened is no list: every header is kept.
  const reference unfiltered = reference_run(c, false, cfg.kill, cfg.in_place);
  const std::string out_dir = ref.out_dir();

  bed b;
  b.cpus = cfg.cpus;
  b.lay(c, cfg.include);
  const std::string counts_file = b.path("counts");
  run_result r = b.run(cfg.kill, b.injected({"VESKA_FAULT_COUNTS=" + counts_file}), out_dir);
  ASSERT_EQ(1, r.status) << "the counting run";
  ASSERT_EQ("", dir_difference(ref.out, read_dir(b.path(out_dir))))
      << "the injector alone changes the outputs";
  const lines untouched_log = b.log();
  const std::map<std::string, long> counts = read_counts(counts_file);
  ASSERT_FALSE(counts.empty()) << "no counts from the injector";
  // The run meets what it can do without, so that the loop below fails
  // each: with two processors, the threads of the workers or of the
  // read-ahead, and the mappings of the readers' buffers, the read-ahead's
  // blocks or the notes' room, and the table of answers.
  if (cfg.cpus > 1) {
    EXPECT_GE(counts.count("thread") != 0 ? counts.at("thread") : 0, 1);
  }
  EXPECT_GE(counts.at("mmap"), 3);

  std::string points = std::string("fault points [") + cfg.name + "]:";
  std::string failing = std::string("failing points [") + cfg.name + "]:";
  for (const std::string& kind : kinds_of(counts_file)) {
    const long n = counts.at(kind);
    const bool can_do_without = kind == "mmap" || kind == "thread";
    points += " " + kind + "=" + std::to_string(n);
    RecordProperty("points_" + kind, static_cast<int>(n));
    std::map<std::string, int> by_rule;
    int failed = 0;
    for (long at = 1; at <= n; ++at) {
      b.lay(c, cfg.include);
      r = b.run(cfg.kill,
                b.injected({"VESKA_FAULT_CALL=" + kind, "VESKA_FAULT_AT=" + std::to_string(at),
                            "VESKA_FAULT_MODE=fail"}),
                out_dir);
      const lines msgs = b.log();
      const bool list_unopened =
          cfg.include && std::none_of(msgs.begin(), msgs.end(), [](const std::string& m) {
            return m.find(" desired header line types from ") != std::string::npos;
          });
      std::vector<broken_rule> broken =
          check_run(b, c, list_unopened ? unfiltered : ref, cfg.kill, r, true);
      if (can_do_without) check_did_without(r, msgs, untouched_log, broken);
      // A temporary or set-aside file left because its removal failed goes
      // with the next run.
      const auto hidden = [&] {
        std::vector<std::string> names;
        for (const char* dir : {"in", "out"}) {
          for (const auto& [name, content] : read_dir(b.path(dir))) {
            if (is_temp_name(name)) names.push_back(std::string(dir) + "/" + name);
          }
        }
        return names;
      };
      if (!hidden().empty()) {
        b.run(cfg.kill, b.injected({}), out_dir);
        for (const std::string& name : hidden()) {
          broken.push_back({"no temporary file after the next run", name});
        }
      }
      if (broken.empty()) continue;
      ++failed;
      std::set<std::string> rules;
      for (const auto& br : broken) rules.insert(br.rule);
      for (const auto& rule : rules) ++by_rule[rule];
      ADD_FAILURE() << cfg.name << ": " << kind << " call " << at << " of " << n
                    << " failing (status " << r.status << ", log ends '"
                    << (b.log().empty() ? "" : b.log().back()) << "')" << described(broken);
    }
    std::cout << "  [" << cfg.name << "] " << kind << ": " << n << " points tried, " << failed
              << " failing\n";
    if (failed != 0) {
      failing += " " + kind + "=" + std::to_string(failed) + "/" + std::to_string(n) + " (";
      bool first = true;
      for (const auto& [rule, cnt] : by_rule) {
        failing += (first ? "" : "; ") + rule + " " + std::to_string(cnt);
        first = false;
      }
      failing += ")";
    }
  }
  std::cout << points << "\n" << failing << "\n";

  // Reads and writes that each fail once with EINTR and then move only
  // part of what was asked change nothing.
  b.lay(c, cfg.include);
  r = b.run(cfg.kill, b.injected({"VESKA_FAULT_EVERY=both"}), out_dir);
  EXPECT_EQ(1, r.status) << "interrupted and short transfers";
  EXPECT_EQ("", dir_difference(ref.out, read_dir(b.path(out_dir))))
      << "interrupted and short transfers";
  EXPECT_EQ("", dir_difference(ref.in_after, read_dir(b.path("in"))))
      << "interrupted and short transfers";
}

INSTANTIATE_TEST_SUITE_P(Configs, FaultEachCall,
                         ::testing::Values(fault_config{"plain/1", false, false, 1},
                                           fault_config{"plain/2", false, false, 2},
                                           fault_config{"headers/1", false, true, 1},
                                           fault_config{"headers/2", false, true, 2},
                                           fault_config{"kill/1", true, false, 1},
                                           fault_config{"kill/2", true, false, 2},
                                           fault_config{"kill+headers/1", true, true, 1},
                                           fault_config{"kill+headers/2", true, true, 2},
                                           fault_config{"in place/1", true, true, 1, true},
                                           fault_config{"in place/2", true, true, 2, true}),
                         [](const auto& p) {
                           std::string n = p.param.name;
                           for (char& ch : n) {
                             if (ch == '+' || ch == '/' || ch == ' ') ch = '_';
                           }
                           return n;
                         });

// A feed naming more groups than the table of answers holds: once it is
// full, the names it lacks are searched for each time. Each mapping of
// such a run failing in turn, the table's included, changes nothing.
TEST(FaultMemory, AnswerTableFilledMidRunCanFail) {
  std::string feed;
  for (int i = 0; i < 70000; ++i) {
    feed += article({"Newsgroups: g" + std::to_string(i) + ".x,a.b", "Subject: s"});
  }
  corpus c;
  c.in["A.BAG"] = feed;
  const reference ref = reference_run(c, false, false);
  bed b;
  b.lay(c, false);
  const std::string counts_file = b.path("counts");
  ASSERT_EQ(1, b.run(false, b.injected({"VESKA_FAULT_COUNTS=" + counts_file})).status);
  const lines untouched_log = b.log();
  const long n = read_counts(counts_file).at("mmap");
  // The reader's buffer, the blocks, their notes' room and the table.
  ASSERT_GE(n, 4);
  for (long at = 1; at <= n; ++at) {
    SCOPED_TRACE("mmap call " + std::to_string(at) + " of " + std::to_string(n));
    b.lay(c, false);
    const run_result r =
        b.run(false, b.injected({"VESKA_FAULT_CALL=mmap", "VESKA_FAULT_AT=" + std::to_string(at),
                                 "VESKA_FAULT_MODE=fail"}));
    std::vector<broken_rule> broken = check_run(b, c, ref, false, r, true);
    check_did_without(r, b.log(), untouched_log, broken);
    EXPECT_TRUE(broken.empty()) << described(broken);
  }
}

// ---- Killed runs ------------------------------------------------------------------

// A run over a few megabytes, into out/ and filtering in place, killed
// at points spread over its reads, writes, renames (those that set an
// input aside or exchange it with its output too), deletions, syncs,
// closes, looks at names and locks: nothing is lost at the kill, and a
// later run in the same tree finishes the work, leaving no temporary or
// set-aside file behind.
class FaultKill : public ::testing::TestWithParam<fault_config> {};

TEST_P(FaultKill, KilledRunLosesNothingAndALaterRunFinishes) {
  const fault_config cfg = GetParam();
  const corpus c = big_corpus();
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "into out/");
    const reference ref = reference_run(c, true, cfg.kill, in_place);
    ASSERT_EQ(4u, ref.out.size()) << names_of(ref.out);
    if (cfg.kill && !in_place) {
      ASSERT_TRUE(ref.in_after.empty()) << names_of(ref.in_after);
    }
    const std::string out_dir = ref.out_dir();

    bed b;
    b.cpus = cfg.cpus;
    b.lay(c, true);
    const std::string counts_file = b.path("counts");
    ASSERT_EQ(1,
              b.run(cfg.kill, b.injected({"VESKA_FAULT_COUNTS=" + counts_file}), out_dir).status);
    const std::map<std::string, long> counts = read_counts(counts_file);

    std::string points = std::string("kill points") + (in_place ? " in place:" : ":");
    for (const std::string kind :
         {"read", "write", "rename", "renameat2", "unlink", "fsync", "close", "stat", "fcntl"}) {
      const long n = counts.count(kind) != 0 ? counts.at(kind) : 0;
      std::set<long> ats;
      for (long i = 0; i < 8; ++i) ats.insert(1 + i * n / 8);
      if (n == 0) ats.clear();
      points += " " + kind + "=" + std::to_string(ats.size()) + "/" + std::to_string(n);
      for (long at : ats) {
        SCOPED_TRACE(kind + " call " + std::to_string(at) + " of " + std::to_string(n));
        b.lay(c, true);
        run_result r =
            b.run(cfg.kill,
                  b.injected({"VESKA_FAULT_CALL=" + kind, "VESKA_FAULT_AT=" + std::to_string(at),
                              "VESKA_FAULT_MODE=kill"}),
                  out_dir);
        ASSERT_EQ(SIGKILL, r.signal) << "status " << r.status;
        std::vector<broken_rule> broken = check_run(b, c, ref, cfg.kill, r, false);
        // The temporary or set-aside file of the killed run is the later
        // run's to settle.
        std::erase_if(broken,
                      [](const broken_rule& br) { return br.rule == "no temporary file left"; });
        EXPECT_TRUE(broken.empty()) << "after the kill:" << described(broken);

        r = b.run(cfg.kill, {}, out_dir);
        EXPECT_EQ(1, r.status) << "the later run";
        EXPECT_EQ("", dir_difference(ref.out, read_dir(b.path(out_dir)))) << "the later run";
        EXPECT_EQ("", dir_difference(ref.in_after, read_dir(b.path("in")))) << "the later run";
      }
    }
    std::cout << cfg.name << " " << points << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Configs, FaultKill,
                         ::testing::Values(fault_config{"plain/1", false, true, 1},
                                           fault_config{"plain/2", false, true, 2},
                                           fault_config{"kill/1", true, true, 1},
                                           fault_config{"kill/2", true, true, 2}),
                         [](const auto& p) {
                           std::string n = p.param.name;
                           std::replace(n.begin(), n.end(), '/', '_');
                           return n;
                         });

// A temporary file of another run: one that is still being written (its
// writer holds a write lock on it) stays; one left by a run that died is
// removed, and the removal logged.
TEST(FaultKill, StaleTemporaryFileGoesUnlessItsWriterLives) {
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked by a live writer" : "left by a dead run");
    bed b;
    corpus c;
    c.in["A.BAG"] = batch(5, 10, 2, 200);
    b.lay(c, false);
    const std::string stale = b.path("out/.veska-999999-0.tmp");
    write_file(stale, "half an output\n");
    int fd = open(stale.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (locked) {
      ASSERT_EQ(0, fcntl(fd, F_OFD_SETLK, &lk));
    }
    if (!locked) close(fd);

    run_result r = b.run(false);
    if (locked) close(fd);

    EXPECT_EQ(1, r.status);
    const std::string removed = "Stale temporary file " + stale + " removed.";
    if (locked) {
      EXPECT_EQ("half an output\n", read_file(stale));
      EXPECT_FALSE(b.logged(removed));
    } else {
      EXPECT_FALSE(file_exists(stale));
      EXPECT_TRUE(b.logged(removed)) << masked_log(b.path("VESKAMSG.LOG"));
    }
    EXPECT_TRUE(file_exists(b.path("out/A.BAG")));
  }
}

// Another run that starts while an output is closed but not yet renamed into
// place sweeps the output directory for files left behind: the finished
// output is still locked, so it stays, and both runs end normally.
TEST(FaultOverlap, OtherRunsSweepSparesAClosedOutput) {
  bed b;
  corpus c;
  c.in["A.BAG"] = batch(7, 20, 2, 300);
  b.lay(c, false);
  make_dir(b.path("second"));
  make_dir(b.path("second/in"));
  write_file(b.path("second/wanted.txt"), "a.b\n");
  const std::string second = "cd '" + b.path("second") + "' && env -u LD_PRELOAD '" + VESKA_BINARY +
                             "' in '" + b.path("out") + "' wanted.txt /Q >/dev/null 2>&1";
  const run_result r =
      b.run(false, b.injected({"VESKA_FAULT_CALL=rename", "VESKA_FAULT_AT=1",
                               "VESKA_FAULT_MODE=exec", "VESKA_FAULT_EXEC=" + second},
                              b.path("out")));
  EXPECT_EQ(1, r.status) << masked_log(b.path("VESKAMSG.LOG"));
  EXPECT_TRUE(file_exists(b.path("out/A.BAG")));
  ASSERT_TRUE(file_exists(b.path("second/VESKAMSG.LOG"))) << "the second run never ran";
  EXPECT_EQ(std::string::npos,
            read_file(b.path("second/VESKAMSG.LOG")).find("Stale temporary file"));
}

// ---- Batch files changed by others ------------------------------------------------------

// A big batch file changed by another process between two reads of a /K
// run: appended to, or replaced by another file of the same name. The run
// completes, keeps what lies under the input's name, and says why.
TEST(FaultChange, InputChangedWhileReadIsKept) {
  struct change_case {
    const char* what;
    bool append;  // else replaced
  };
  const std::string original = batch(20, 1200, 2, 5500);
  const std::string extra = batch(21, 20, 2, 300);
  const std::string other = batch(22, 15, 2, 300);
  ASSERT_GT(original.size(), 3000000u);
  corpus c;
  c.in["A.BAG"] = original;
  corpus whole;
  whole.in["A.BAG"] = original + extra;
  const std::string ref_original = reference_run(c, true, false).out.at("A.BAG");
  const std::string ref_whole = reference_run(whole, true, false).out.at("A.BAG");

  for (const change_case& cc : {change_case{"appended to", true}, change_case{"replaced", false}}) {
    SCOPED_TRACE(cc.what);
    bed b;
    b.lay(c, true);
    const std::string in_path = b.path("in/A.BAG");
    write_file(b.path("extra"), extra);
    write_file(b.path("other"), other);
    const std::string command = cc.append ? "cat '" + b.path("extra") + "' >> '" + in_path + "'"
                                          : "mv '" + b.path("other") + "' '" + in_path + "'";
    // Only the input's own reads are counted: the command runs just before
    // its second read.
    const run_options o = b.injected({"VESKA_FAULT_CALL=read", "VESKA_FAULT_AT=2",
                                      "VESKA_FAULT_MODE=exec", "VESKA_FAULT_EXEC=" + command},
                                     in_path);

    run_result r = b.run(true, o);

    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(b.logged("Input file " + in_path + " changed while it was read, not deleted."))
        << masked_log(b.path("VESKAMSG.LOG"));
    const std::string out = read_file(b.path("out/A.BAG"));
    if (cc.append) {
      EXPECT_EQ("", difference(original + extra, read_file(in_path))) << "the grown input";
      EXPECT_TRUE(out == ref_original || out == ref_whole)
          << "the output holds neither the articles read nor the whole file: "
          << difference(ref_original, out);
      r = b.run(true);
      EXPECT_EQ(1, r.status) << "the later run";
      EXPECT_EQ("", difference(ref_whole, read_file(b.path("out/A.BAG")))) << "the later run";
      EXPECT_FALSE(file_exists(in_path)) << "the later run";
    } else {
      EXPECT_EQ("", difference(other, read_file(in_path))) << "the replacing file";
      EXPECT_EQ("", difference(ref_original, out)) << "the articles of the replaced file";
    }
  }
}

// A batch file that another process holds open for writing when a /K run
// starts is left as it is for a later run; the other files are handled.
TEST(FaultChange, InputOpenForWritingIsLeftForALaterRun) {
  corpus c;
  c.in["A.BAG"] = batch(30, 20, 2, 300);
  c.in["B.BAG"] = batch(31, 20, 2, 300);
  const reference ref = reference_run(c, false, false);
  bed b;
  b.lay(c, false);
  const std::string a_path = b.path("in/A.BAG");
  int writer = open(a_path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  run_result r = b.run(true);
  close(writer);

  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(
      b.logged("Input file " + a_path + " is open for writing elsewhere, left for a later run."))
      << masked_log(b.path("VESKAMSG.LOG"));
  EXPECT_EQ("", dir_difference((file_map{{"A.BAG", c.in.at("A.BAG")}}), read_dir(b.path("in"))));
  EXPECT_EQ("",
            dir_difference((file_map{{"B.BAG", ref.out.at("B.BAG")}}), read_dir(b.path("out"))));
}

// /K with the input directory as output directory, named the same or
// through a symbolic link: each input is replaced by its filtered form,
// which stays; a file without a wanted article goes as its empty output
// is deleted.
TEST(FaultChange, FilteringInPlaceKeepsTheFilteredForm) {
  corpus c;
  c.in["A.BAG"] = batch(40, 60, 2, 300);
  c.in["B.BAG"] = batch(41, 20, 0, 300);
  const reference ref = reference_run(c, false, false);
  ASSERT_EQ(1u, ref.out.size());
  for (const char* out_arg : {"in", "alias"}) {
    SCOPED_TRACE(out_arg);
    bed b;
    b.lay(c, false);
    ASSERT_EQ(0, symlink("in", b.path("alias").c_str()));

    run_result r = b.run(true, {}, out_arg);

    EXPECT_EQ(1, r.status);
    EXPECT_EQ("",
              dir_difference((file_map{{"A.BAG", ref.out.at("A.BAG")}}), read_dir(b.path("in"))));
    const std::string a_path = b.path("in/A.BAG");
    EXPECT_TRUE(b.logged("Input file " + a_path + " replaced by its output, not deleted."))
        << masked_log(b.path("VESKAMSG.LOG"));
    EXPECT_FALSE(b.logged("Input file " + a_path + " deleted."));
    EXPECT_TRUE(b.logged("Unable to delete input file " + b.path("in/B.BAG") + "."))
        << masked_log(b.path("VESKAMSG.LOG"));
  }
}

// ---- Writers racing the run ----------------------------------------------------------

// The tool that starts the program under limits.
constexpr char kPrlimit[] = "/usr/bin/prlimit";

// Who runs the program: the owner of the batch files (the tests' own user;
// root can take a lease on any file), who can take a read lease on them,
// or another user, who cannot: a user id without an account, given the
// tree of the run. The batch files stay the owner's, writable by all, so
// that the writers a run starts can change them.
struct runner {
  const char* name;
  int uid;  // -1: the tests' own user

  void take(const bed& b) const {
    if (uid < 0) return;
    for (const char* d : {"", "in", "out"}) {
      ASSERT_EQ(0, chown(b.path(d).c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)));
      ASSERT_EQ(0, chmod(b.path(d).c_str(), 0755));
    }
    for (const auto& batch_name : list_dir(b.path("in"))) {
      ASSERT_EQ(0, chmod(b.path("in/" + batch_name).c_str(), 0666));
    }
  }

  // The other user preloads a copy of the injector that it can reach
  // wherever the build tree lies.
  run_options as(run_options o) const {
    if (uid < 0) return o;
    o.through = as_user(static_cast<uid_t>(uid), static_cast<gid_t>(uid));
    for (std::string& e : o.env) {
      if (e.starts_with("LD_PRELOAD=")) e = "LD_PRELOAD=" + reachable_copy(VESKA_FAULT_LIBRARY);
    }
    return o;
  }
};

// Lays `in` out as the bed's batch files, with the bytes `extra` that a
// writer adds beside them, for the runner `ru`.
void lay_for_writer(bed& b, const file_map& in, const std::string& extra, const runner& ru) {
  corpus c;
  c.in = in;
  b.lay(c, false);
  write_file(b.path("extra"), extra);
  ru.take(b);
}

// The runners at hand; `missing` says why there is no other user, where
// none can be made.
std::vector<runner> runners(std::string& missing) {
  std::vector<runner> r = {{"owner", -1}};
  missing = why_no_other_user();
  if (missing.empty()) {
    for (int uid = 61000; uid < 62000; ++uid) {
      if (getpwuid(static_cast<uid_t>(uid)) == nullptr) {
        r.push_back({"other user", uid});
        return r;
      }
    }
    missing = "no free user id";
  }
  std::cout << "  [ SKIPPED ] runs as a user without a lease: " << missing << "\n";
  return r;
}

// What a fault-free run leaves over in/ holding `in`: in/, out/ (empty
// when filtering in place) and the log.
struct outcome {
  file_map in;
  file_map out;
  lines log;
};

outcome clean_run(const file_map& in, bool in_place, bool kill) {
  bed b;
  corpus c;
  c.in = in;
  b.lay(c, false);
  const run_result r = b.run(kill, {}, in_place ? "in" : "out");
  EXPECT_EQ(1, r.status) << "the fault-free run";
  return {read_dir(b.path("in")), in_place ? file_map{} : read_dir(b.path("out")), b.log()};
}

// The number that begins the first line of `log` ending in `tail`
// (" total messages copied.", "/A.BAG."), or -1.
long logged_number(const lines& log, const std::string& tail) {
  for (const auto& m : log) {
    if (m.ends_with(tail)) return std::atol(m.c_str());
  }
  return -1;
}

std::string entry(const file_map& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? "<none>" : it->second;
}

enum class writer {
  appends_after_last_read,   // opens before the rename over the input or the unlink
  appends_during_last_read,  // the file grows past what is read of it
  truncates,                 // the file is cut short while it is read
  swaps_in_fifo,             // after the listing, before the open
};

// Another program changes the first batch file, A, while a run handles it,
// with and without /K, filtering in place and not, run by the owner and
// by another user. Whatever the writer does, every article ends up in an
// output or still in its input, the log says what happened, and a later
// run finishes the work as a run over what the writer left would. Where
// the run holds a lease, the writer that appends after the last read
// opens the file before the run decides and writes only after: the lease
// alone tells of it. Where no lease can be had, the change to the file is
// all there is to go by, so that writer writes at once.
TEST(FaultRace, EveryArticleStaysInAnOutputOrItsInput) {
  const std::string original = batch(60, 500, 2, 2500);
  const std::string other = batch(61, 30, 2, 300);
  const std::string extra = batch(62, 5, 1, 200);  // every article wanted
  const size_t cut = original.size() / 2;
  const file_map start = {{"A.BAG", original}, {"B.BAG", other}};
  const file_map appended = {{"A.BAG", original + extra}, {"B.BAG", other}};
  const file_map cut_short = {{"A.BAG", original.substr(0, cut)}, {"B.BAG", other}};
  std::string missing;
  const std::vector<runner> who = runners(missing);

  long last_read;
  {
    bed b;
    corpus c;
    c.in = start;
    b.lay(c, false);
    const std::string counts_file = b.path("counts");
    ASSERT_EQ(
        1,
        b.run(false, b.injected({"VESKA_FAULT_COUNTS=" + counts_file}, b.path("in/A.BAG"))).status);
    last_read = read_counts(counts_file).at("read");
    ASSERT_GE(last_read, 3) << "A takes several reads";
  }

  const struct {
    const char* what;
    writer w;
  } races[] = {
      {"appends after the last read", writer::appends_after_last_read},
      {"appends during the last read", writer::appends_during_last_read},
      {"truncates", writer::truncates},
      {"swaps in a FIFO", writer::swaps_in_fifo},
  };
  for (const bool in_place : {false, true}) {
    for (const bool kill : {false, true}) {
      const outcome ref = clean_run(start, in_place, kill);
      const outcome ref_appended = clean_run(appended, in_place, kill);
      const outcome ref_cut = clean_run(cut_short, in_place, kill);
      const std::string out_dir = in_place ? "in" : "out";
      for (const runner& ru : who) {
        for (const auto& rc : races) {
          SCOPED_TRACE(std::string(rc.what) + (in_place ? ", in place" : "") +
                       (kill ? ", /K" : "") + ", run by the " + ru.name);
          bed b;
          lay_for_writer(b, start, extra, ru);
          const std::string a = b.path("in/A.BAG");
          const std::string append = "cat '" + b.path("extra") + "' >> '" + a + "'";
          std::string call = "read", paths = a, command = append;
          long at = last_read;
          std::string left = original + extra;  // what A holds once the writer is done
          switch (rc.w) {
            case writer::appends_after_last_read:
              // Before the window in which lease breaks are held off: a
              // writer opening the file then would wait for the lease.
              call = in_place ? "fsync" : "rename";
              paths = b.path(out_dir);
              at = 1;
              command = ru.uid < 0 ? "exec 3>>'" + a + "'; (sleep 0.5; cat '" + b.path("extra") +
                                         "' >&3; touch '" + b.path("done") + "') >/dev/null 2>&1 &"
                                   : append + " && touch '" + b.path("done") + "'";
              break;
            case writer::appends_during_last_read:
              break;
            case writer::truncates:
              at = 2;
              // dd, as truncate(1) opens without waiting and would fail on a
              // file with a lease.
              command = "dd if=/dev/null of='" + a + "' bs=1 seek=" + std::to_string(cut) +
                        " 2>/dev/null";
              left = original.substr(0, cut);
              break;
            case writer::swaps_in_fifo:
              call = "open";
              at = 1;
              command = "mv '" + a + "' '" + b.path("A.moved") + "' && mkfifo '" + a + "'";
              left = "<not a regular file>";
              break;
          }
          run_options o =
              ru.as(b.injected({"VESKA_FAULT_CALL=" + call, "VESKA_FAULT_AT=" + std::to_string(at),
                                "VESKA_FAULT_MODE=exec", "VESKA_FAULT_EXEC=" + command},
                               paths));
          o.timeout_s = 30;

          const run_result r = b.run(kill, o, out_dir);

          ASSERT_FALSE(r.timed_out) << "the run hung";
          if (rc.w == writer::appends_after_last_read) {
            for (int i = 0; i < 1000 && !file_exists(b.path("done")); ++i) usleep(10000);
            ASSERT_TRUE(file_exists(b.path("done"))) << "the writer never wrote";
          }
          const file_map in = read_dir(b.path("in"));
          const file_map out = in_place ? file_map{} : read_dir(b.path("out"));
          const lines log = b.log();
          const std::string shown_log = masked_log(b.path("VESKAMSG.LOG"));
          for (const file_map* m : {&in, &out}) {
            for (const auto& [name, content] : *m) EXPECT_FALSE(is_temp_name(name)) << name;
          }
          EXPECT_EQ("", difference(left, entry(in, "A.BAG"))) << "A as the writer left it";
          const bool changed_logged =
              std::find(log.begin(), log.end(),
                        "Input file " + a + " changed while it was read, not deleted.") !=
              log.end();
          switch (rc.w) {
            case writer::appends_after_last_read:
            case writer::appends_during_last_read:
              EXPECT_EQ(1, r.status) << r.err;
              EXPECT_EQ(kill || in_place, changed_logged) << shown_log;
              if (!in_place) {
                EXPECT_EQ("", difference(ref.out.at("A.BAG"), entry(out, "A.BAG")))
                    << "the output of the articles read";
              } else {
                // What was thrown away is not counted.
                EXPECT_EQ(-1, logged_number(log, "/A.BAG.")) << shown_log;
                EXPECT_EQ(logged_number(ref.log, " total messages copied.") -
                              logged_number(ref.log, "/A.BAG."),
                          logged_number(log, " total messages copied."))
                    << shown_log;
              }
              break;
            case writer::truncates:
              EXPECT_EQ(255, r.status);
              ASSERT_FALSE(log.empty());
              EXPECT_EQ("ERROR: Cannot read " + a + ", cannot continue.  Program terminated.",
                        log.back());
              if (!in_place) {
                EXPECT_FALSE(out.contains("A.BAG")) << "no output put in place";
              }
              break;
            case writer::swaps_in_fifo:
              EXPECT_EQ(1, r.status) << r.err;
              EXPECT_EQ("", difference(original, read_file(b.path("A.moved"))));
              EXPECT_EQ(std::string::npos, shown_log.find(a)) << shown_log;
              EXPECT_EQ("", difference(entry(ref.in, "B.BAG"), entry(in, "B.BAG")));
              EXPECT_EQ("", difference(entry(ref.out, "B.BAG"), entry(out, "B.BAG")));
              break;
          }
          if (rc.w == writer::swaps_in_fifo) continue;

          const outcome& after = rc.w == writer::truncates ? ref_cut : ref_appended;
          const run_result later = b.run(kill, ru.as({}), out_dir);
          EXPECT_EQ(1, later.status) << "the later run";
          EXPECT_EQ("", dir_difference(after.in, read_dir(b.path("in")))) << "the later run";
          if (!in_place) {
            EXPECT_EQ("", dir_difference(after.out, read_dir(b.path("out")))) << "the later run";
          }
        }
      }
    }
  }
}

// Waits up to 10 s for the file at `path`, which a writer started by a
// run makes once it has written; false when it never comes.
bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 1000 && !file_exists(path); ++i) usleep(10000);
  return file_exists(path);
}

// A writer opens the batch file for appending just as the run checks it a
// last time before it goes (with /K, deleted; filtering in place, replaced
// by its output). The run holds lease breaks off there, so the writer's
// open waits for the run's lease, and the writer writes once the run has
// decided. The run takes the file's name away first (sets it aside, or
// exchanges it with the output's) and checks again after: it sees the
// writer, gives the name back, and the writer's article stays in the
// input, and in an output after a later run. Run by another user, who has
// no lease, the writer writes at once and the change tells of it.
TEST(FaultRace, WriterAtTheLastCheckKeepsItsArticle) {
  const std::string original = batch(70, 60, 2, 400);
  const std::string extra = batch(71, 3, 1, 200);  // every article wanted
  const file_map start = {{"A.BAG", original}};
  const file_map appended = {{"A.BAG", original + extra}};
  std::string missing;
  const std::vector<runner> who = runners(missing);
  for (const bool in_place : {false, true}) {
    const outcome ref = clean_run(start, in_place, true);
    const outcome ref_appended = clean_run(appended, in_place, true);
    const std::string out_dir = in_place ? "in" : "out";
    for (const runner& ru : who) {
      SCOPED_TRACE(std::string(in_place ? "in place" : "/K") + ", run by the " + ru.name);
      bed b;
      lay_for_writer(b, start, extra, ru);
      const std::string a = b.path("in/A.BAG");
      const std::string counts_file = b.path("counts");
      ASSERT_EQ(
          1,
          b.run(true, ru.as(b.injected({"VESKA_FAULT_COUNTS=" + counts_file}, a)), out_dir).status);
      // The last look at the file's name is the check before it goes.
      const long last_check = read_counts(counts_file).at("stat");
      lay_for_writer(b, start, extra, ru);
      struct stat st;
      ASSERT_EQ(0, stat(a.c_str(), &st));
      const std::string done = b.path("done"), blocked = b.path("blocked");
      // The owner's writer waits in its open until the run gives up its
      // lease, which shows as being broken meanwhile.
      const std::string command =
          ru.uid < 0 ? "(exec 3>>'" + a + "'; cat '" + b.path("extra") + "' >&3; touch '" + done +
                           "') >/dev/null 2>&1 & i=0; until grep -q 'BREAKING.*:" +
                           std::to_string(st.st_ino) + " ' /proc/locks; do [ $i -ge 500 ] && " +
                           "exit 0; sleep 0.01; i=$((i+1)); done; touch '" + blocked + "'"
                     : "cat '" + b.path("extra") + "' >> '" + a + "' && touch '" + done + "'";
      run_options o =
          ru.as(b.injected({"VESKA_FAULT_CALL=stat", "VESKA_FAULT_AT=" + std::to_string(last_check),
                            "VESKA_FAULT_MODE=exec", "VESKA_FAULT_EXEC=" + command},
                           a));
      o.timeout_s = 30;

      const run_result r = b.run(true, o, out_dir);

      ASSERT_FALSE(r.timed_out) << "the run hung";
      ASSERT_TRUE(wait_for_file(done)) << "the writer never wrote";
      if (ru.uid < 0) {
        EXPECT_TRUE(file_exists(blocked)) << "the writer's open did not wait for the lease";
      }
      EXPECT_EQ(1, r.status) << r.err;
      const file_map in = read_dir(b.path("in"));
      EXPECT_EQ("", difference(original + extra, entry(in, "A.BAG"))) << "the writer's article";
      EXPECT_TRUE(b.logged("Input file " + a + " changed while it was read, not deleted."))
          << masked_log(b.path("VESKAMSG.LOG"));
      if (!in_place) {
        EXPECT_EQ("", difference(entry(ref.out, "A.BAG"), entry(read_dir(b.path("out")), "A.BAG")))
            << "the output of the articles read";
      }
      for (const char* d : {"in", "out"}) {
        for (const auto& [name, content] : read_dir(b.path(d))) {
          EXPECT_FALSE(is_temp_name(name)) << d << "/" << name;
        }
      }

      const run_result later = b.run(true, ru.as({}), out_dir);
      EXPECT_EQ(1, later.status) << "the later run";
      EXPECT_EQ("", dir_difference(ref_appended.in, read_dir(b.path("in")))) << "the later run";
      if (!in_place) {
        EXPECT_EQ("", dir_difference(ref_appended.out, read_dir(b.path("out")))) << "the later run";
      }
    }
  }
}

// A run killed after it set an input aside (/K) or exchanged it with its
// output (filtering in place), before it removed it, leaves the input under
// its set-aside name; a writer who had opened it may write into it after.
// A later run's sweep removes it when it is still the file that was read,
// and otherwise puts it back under its name (in place, exchanging it with
// the output there, which goes), or, where that name holds another file,
// leaves it for a run after, when the name is free. A file held open for
// writing counts as changed. Whatever happens, every article of it ends up
// in an output.
TEST(FaultRace, SetAsideInputOfAKilledRunIsSettled) {
  enum change { nothing, appended, held_open, name_taken };
  struct settle_case {
    const char* what;
    bool in_place;
    change c;
  };
  const settle_case cases[] = {
      {"/K, as it was read", false, nothing},
      {"/K, appended to", false, appended},
      {"/K, held open for writing", false, held_open},
      {"/K, appended to, its name taken meanwhile", false, name_taken},
      {"in place, as it was read", true, nothing},
      {"in place, appended to", true, appended},
      {"in place, held open for writing", true, held_open},
  };
  const std::string original = batch(75, 40, 2, 300);
  const std::string extra = batch(76, 3, 1, 200);  // every article wanted
  const std::string other = batch(77, 10, 1, 200);
  for (const settle_case& sc : cases) {
    SCOPED_TRACE(sc.what);
    const std::string out_dir = sc.in_place ? "in" : "out";
    bed b;
    corpus c;
    c.in["A.BAG"] = original;
    b.lay(c, false);
    // The first removal is the input's, once it is set aside.
    const run_result killed = b.run(
        true, b.injected({"VESKA_FAULT_CALL=unlink", "VESKA_FAULT_AT=1", "VESKA_FAULT_MODE=kill"}),
        out_dir);
    ASSERT_EQ(SIGKILL, killed.signal);
    std::string aside;
    for (const auto& [name, content] : read_dir(b.path("in"))) {
      if (is_temp_name(name)) aside = name;
    }
    ASSERT_TRUE(aside.ends_with("-A.BAG")) << names_of(read_dir(b.path("in")));
    const std::string aside_path = b.path("in/" + aside), a = b.path("in/A.BAG");
    std::string left = original;  // what the input holds once the writer is done
    int writer = -1;
    switch (sc.c) {
      case nothing:
        break;
      case name_taken:
        write_file(a, other);
        [[fallthrough]];
      case appended:
        write_file(b.path("extra"), extra);
        ASSERT_EQ(0,
                  std::system(("cat '" + b.path("extra") + "' >> '" + aside_path + "'").c_str()));
        left = original + extra;
        break;
      case held_open:
        writer = open(aside_path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_LE(0, writer);
        break;
    }

    run_result r = b.run(true, {}, out_dir);
    if (writer >= 0) close(writer);

    EXPECT_EQ(1, r.status);
    const std::string shown_log = masked_log(b.path("VESKAMSG.LOG"));
    const outcome ref = clean_run({{"A.BAG", left}}, sc.in_place, true);
    // The outputs of a run filtering in place are in in/.
    const file_map ref_out = sc.in_place ? ref.in : ref.out;
    if (sc.c == nothing) {
      EXPECT_TRUE(b.logged("Stale temporary file " + aside_path + " removed.")) << shown_log;
      EXPECT_EQ("", dir_difference(ref.in, read_dir(b.path("in"))));
      EXPECT_EQ("", dir_difference(ref_out, read_dir(b.path(out_dir))));
      continue;
    }
    if (sc.c == name_taken) {
      EXPECT_TRUE(b.logged("Unable to put back input file " + a + " from " + aside_path + "."))
          << shown_log;
      EXPECT_EQ("", dir_difference({{aside, left}}, read_dir(b.path("in"))))
          << "the other file of its name handled, the input still set aside";
      r = b.run(true, {}, out_dir);
      EXPECT_EQ(1, r.status);
    }
    EXPECT_TRUE(b.logged("Input file " + a + " put back from " + aside_path + "."))
        << masked_log(b.path("VESKAMSG.LOG"));
    if (sc.in_place && sc.c == held_open) {
      // Back under its name, it was still open for writing when its turn came.
      EXPECT_EQ("", dir_difference({{"A.BAG", original}}, read_dir(b.path("in"))));
    } else if (!sc.in_place) {
      // Put back after the batch files were listed: the next run takes it.
      EXPECT_EQ("", dir_difference({{"A.BAG", left}}, read_dir(b.path("in"))));
    }
    if (!sc.in_place || sc.c == held_open) {
      r = b.run(true, {}, out_dir);
      EXPECT_EQ(1, r.status);
    }
    EXPECT_EQ("", dir_difference(ref.in, read_dir(b.path("in")))) << "every article in an output";
    EXPECT_EQ("", dir_difference(ref_out, read_dir(b.path(out_dir))))
        << "every article in an output";
  }
}

// A file system that cannot exchange two names, or rename only to a free
// one, refuses the call (EINVAL; ENOSYS from a kernel without it): the run
// then deletes or replaces the input as it stands, once it is found
// unchanged, and the result is the same.
TEST(FaultChange, FileSystemWithoutExchangeDeletesAndReplacesAsItStands) {
  corpus c;
  c.in["A.BAG"] = batch(78, 40, 2, 300);
  for (const bool in_place : {false, true}) {
    const reference ref = reference_run(c, false, true, in_place);
    for (const char* err : {"22", "38"}) {
      SCOPED_TRACE(std::string(in_place ? "in place" : "/K") + ", error " + err);
      bed b;
      b.lay(c, false);
      const run_result r =
          b.run(true,
                b.injected({"VESKA_FAULT_CALL=renameat2", "VESKA_FAULT_AT=1",
                            "VESKA_FAULT_MODE=fail", std::string("VESKA_FAULT_ERRNO=") + err}),
                ref.out_dir());
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", dir_difference(ref.out, read_dir(b.path(ref.out_dir()))));
      EXPECT_EQ("", dir_difference(ref.in_after, read_dir(b.path("in"))));
      const std::string a = b.path("in/A.BAG");
      EXPECT_TRUE(b.logged(in_place ? "Input file " + a + " replaced by its output, not deleted."
                                    : "Input file " + a + " deleted."))
          << masked_log(b.path("VESKAMSG.LOG"));
    }
  }
}

// ---- Special files --------------------------------------------------------------------

// The wanted list, VSK-INCL.TXT and the log as a FIFO, /dev/zero (through
// a link) or a directory: each run ends at once, as that kind of file
// calls for. A wanted list that is no regular file cannot be opened; a
// header list that is none is no list; the log may be a character device
// (/dev/null), but nothing else that is not a regular file.
TEST(FaultSpecial, ListsAndLogOfEveryKindEndTheRunAtOnce) {
  enum kind { fifo, dev_zero, dev_null, directory };
  struct special_case {
    std::string file;
    kind k;
    int status;
  };
  const special_case cases[] = {
      {"wanted.txt", fifo, 255},      {"wanted.txt", dev_zero, 255},
      {"wanted.txt", directory, 255}, {"VSK-INCL.TXT", fifo, 1},
      {"VSK-INCL.TXT", dev_zero, 1},  {"VSK-INCL.TXT", directory, 1},
      {"VESKAMSG.LOG", fifo, 255},    {"VESKAMSG.LOG", directory, 255},
      {"VESKAMSG.LOG", dev_zero, 1},  {"VESKAMSG.LOG", dev_null, 1},
  };
  corpus c;
  c.in["A.BAG"] = batch(70, 40, 2, 300);
  const reference filtered = reference_run(c, true, false);
  const reference unfiltered = reference_run(c, false, false);
  for (const special_case& sc : cases) {
    static const char* const kKinds[] = {"a FIFO", "/dev/zero", "/dev/null", "a directory"};
    SCOPED_TRACE(sc.file + " as " + kKinds[sc.k]);
    bed b;
    b.lay(c, true);
    const std::string p = b.path(sc.file);
    std::filesystem::remove_all(p);
    switch (sc.k) {
      case fifo:
        ASSERT_EQ(0, mkfifo(p.c_str(), 0644));
        break;
      case dev_zero:
      case dev_null:
        ASSERT_EQ(0, symlink(sc.k == dev_zero ? "/dev/zero" : "/dev/null", p.c_str()));
        break;
      case directory:
        make_dir(p);
        break;
    }
    run_options o;
    o.timeout_s = 10;

    const run_result r = b.run(false, o);

    ASSERT_FALSE(r.timed_out) << "the run hung";
    EXPECT_EQ(sc.status, r.status) << r.out;
    const file_map out = read_dir(b.path("out"));
    if (sc.file == "wanted.txt") {
      const lines log = b.log();
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ("ERROR: Cannot open " + p + ", cannot continue.  Program terminated.",
                log[log.size() - 2]);
      EXPECT_EQ("Program terminated, no files processed.", log.back());
      EXPECT_TRUE(out.empty()) << names_of(out);
    } else if (sc.file == "VSK-INCL.TXT") {
      EXPECT_EQ("", dir_difference(unfiltered.out, out)) << "every header kept";
      EXPECT_EQ(std::string::npos, r.out.find("Included headers list")) << r.out;
    } else if (sc.status == 255) {
      EXPECT_NE(
          std::string::npos,
          r.out.find("ERROR: Cannot open VESKAMSG.LOG, cannot continue.  Program terminated."))
          << r.out;
      EXPECT_TRUE(out.empty()) << names_of(out);
    } else {
      EXPECT_EQ("", dir_difference(filtered.out, out));
    }
    EXPECT_EQ("", dir_difference(c.in, read_dir(b.path("in")))) << "the input untouched";
  }
}

// ---- Limits ---------------------------------------------------------------------------

// A file size limit (ulimit -f) that an output outgrows: the write fails
// (EFBIG, no signal), the run ends as on any failed write, and nothing is
// lost or left.
TEST(FaultLimit, FileSizeLimitIsAFailedWrite) {
  corpus c;
  c.in["A.BAG"] = batch(80, 400, 2, 1500);
  const reference ref = reference_run(c, false, true);
  ASSERT_GT(ref.out.at("A.BAG").size(), 2u * 65536);
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no " << kPrlimit << " (util-linux)";
  bed b;
  b.lay(c, false);
  run_options o;
  o.through = {kPrlimit, "--fsize=65536", "--"};

  const run_result r = b.run(true, o);

  EXPECT_EQ(0, r.signal);
  EXPECT_EQ(255, r.status);
  ASSERT_FALSE(b.log().empty());
  EXPECT_EQ(
      "ERROR: Cannot write " + b.path("out/A.BAG") + ", cannot continue.  Program terminated.",
      b.log().back());
  const std::vector<broken_rule> broken = check_run(b, c, ref, true, r, true);
  EXPECT_TRUE(broken.empty()) << described(broken);
  EXPECT_EQ("", dir_difference(c.in, read_dir(b.path("in")))) << "the input kept";
}

// A memory limit (ulimit -v) at many sizes around what the run needs,
// from where it goes through down to where the program cannot even be
// loaded: each run goes through, or ends with its ERROR line and status
// 255, no C++ message, no temporary file, and nothing lost.
TEST(FaultLimit, MemoryLimitEndsTheRunWithItsLine) {
  if (kSanitized) GTEST_SKIP() << "no memory limit under AddressSanitizer";
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no " << kPrlimit << " (util-linux)";
  const corpus c = small_corpus();
  const reference ref = reference_run(c, true, true);
  bed b;
  auto run_under = [&](long kib) {
    b.lay(c, true);
    run_options o;
    o.through = {kPrlimit, "--as=" + std::to_string(kib * 1024), "--"};
    return b.run(true, o);
  };
  // The least limit, to 256 KiB, under which the run goes through.
  long fails = 8 * 1024, goes = 1024 * 1024;
  ASSERT_EQ(1, run_under(goes).status);
  while (goes - fails > 256) {
    const long mid = (fails + goes) / 2 / 256 * 256;
    (run_under(mid).status == 1 ? goes : fails) = mid;
  }

  std::map<std::string, int> ends;
  int unloaded = 0;
  for (long kib = goes; kib > 0 && unloaded < 2; kib -= 256) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const run_result r = run_under(kib);
    // Below what the libraries need the loader fails, or dies setting up
    // their thread-local memory, before the program: nothing is printed,
    // not even the banner, the program's first output.
    if ((r.status == 127 || r.signal == SIGSEGV) && r.out.empty()) {
      ++unloaded;
      continue;
    }
    unloaded = 0;
    EXPECT_EQ(0, r.signal);
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) {
      EXPECT_TRUE(line.starts_with("veska: ")) << "a message not the program's: " << r.err;
    }
    const std::vector<broken_rule> broken = check_run(b, c, ref, true, r, true);
    EXPECT_TRUE(broken.empty()) << "status " << r.status << described(broken);
    const lines log = b.log();
    ++ends[r.status == 1 ? "through" : !log.empty() ? log.back() : "told on the console"];
  }
  std::cout << "  memory limits from " << goes << " KiB down, by 256 KiB:";
  for (const auto& [end, n] : ends) std::cout << "\n    " << n << " x " << end;
  std::cout << "\n";
  EXPECT_GT(ends[kOutOfMemory], 0) << "no run ended for want of memory with the log open";
}

// A run that can have no thread to read ahead in (its stack cannot be
// mapped) reads each input directly, with the same outputs.
TEST(FaultLimit, NoThreadToReadAheadReadsDirectly) {
  if (kSanitized) GTEST_SKIP() << "no memory limit under AddressSanitizer";
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no " << kPrlimit << " (util-linux)";
  const corpus c = small_corpus();
  const reference ref = reference_run(c, true, true);
  bed b;
  b.lay(c, true);
  run_options o;
  // A thread's stack is as large as the stack limit, more than the
  // address space allows.
  o.through = {kPrlimit, "--as=" + std::to_string(256 << 20), "--stack=" + std::to_string(1 << 30),
               "--"};

  const run_result r = b.run(true, o);

  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ("", dir_difference(ref.out, read_dir(b.path("out"))));
  EXPECT_EQ("", dir_difference(ref.in_after, read_dir(b.path("in"))));
}

// A compressed stream whose decoder must keep more than 64 MiB of what it
// unpacked (an xz dictionary, a zstd window) is refused as a failed read
// before the memory is taken; one that keeps 64 MiB goes through.
TEST(FaultLimit, StreamsNeedingMoreThan64MiBAreRefused) {
  struct stream_case {
    const char* what;
    const char* command;
    bool refused;
  };
  const stream_case cases[] = {
      {"xz with a 1.5 GiB dictionary", "xz --lzma2=dict=1536MiB -c", true},
      {"xz -9, a 64 MiB dictionary", "xz -9 -c", false},
      {"zstd with a 128 MiB window", "zstd -q --long=27 -c", true},
      {"zstd with a 64 MiB window", "zstd -q --long=26 -c", false},
  };
  corpus plain;
  plain.in["X.BAG"] = batch(90, 20, 2, 300);
  const reference ref = reference_run(plain, false, true);
  for (const stream_case& sc : cases) {
    SCOPED_TRACE(sc.what);
    corpus c;
    c.in["X.BAG"] = packed(sc.command, plain.in.at("X.BAG"));
    bed b;
    b.lay(c, false);

    const run_result r = b.run(true);

    const std::vector<broken_rule> broken = check_run(b, c, ref, true, r, true);
    EXPECT_TRUE(broken.empty()) << described(broken);
    if (sc.refused) {
      EXPECT_EQ(255, r.status);
      ASSERT_FALSE(b.log().empty());
      EXPECT_EQ(
          "ERROR: Cannot read " + b.path("in/X.BAG") + ", cannot continue.  Program terminated.",
          b.log().back());
      EXPECT_EQ("", dir_difference(c.in, read_dir(b.path("in")))) << "the input kept";
      if (!kSanitized) {
        EXPECT_LT(r.max_rss_kb, 64 * 1024) << "peak memory, KiB";
      }
    } else {
      EXPECT_EQ(1, r.status) << r.err;
    }
  }
}

// ---- Runs at once ---------------------------------------------------------------------

// Two /K runs started together over the same spool, as when a periodic
// run outlasts its period: both end normally, and every article is in
// exactly one output, or still in its input.
TEST(FaultOverlap, TwoRunsAtOnceBothEndNormally) {
  corpus c;
  for (unsigned i = 0; i < 8; ++i) {
    c.in[std::string(1, static_cast<char>('A' + i)) + ".BAG"] = batch(100 + i, 60, 2, 800);
  }
  const reference ref = reference_run(c, false, true);
  bed b;
  std::map<std::string, int> statuses;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    b.lay(c, false);
    run_result first, second;
    std::thread other([&] { second = b.run(true); });
    first = b.run(true);
    other.join();

    for (const run_result* r : {&first, &second}) {
      EXPECT_EQ(1, r->status) << "log:\n" << masked_log(b.path("VESKAMSG.LOG"));
      const std::vector<broken_rule> broken = check_run(b, c, ref, true, *r, true);
      EXPECT_TRUE(broken.empty()) << described(broken);
    }
  }
}

// The input and output directories are held from the start: swapped for
// links to other directories while the run goes on (here just before the
// first input's first read, so before any output is created), they still
// give up and receive every file, and the directories the links point to
// stay as they were, although the run's own user planted the links.
TEST(FaultChange, DirectoriesSwappedDuringTheRunKeepTheirFiles) {
  corpus c;
  c.in["A.BAG"] = batch(50, 30, 2, 300);
  c.in["B.BAG"] = batch(51, 30, 2, 300);
  c.out_before["A.BAG"] = "a former output of A.BAG\n";
  const reference ref = reference_run(c, false, true);
  bed b;
  b.lay(c, false);
  make_dir(b.path("decoy-in"));
  make_dir(b.path("decoy-out"));
  const file_map decoy_in = {{"A.BAG", batch(52, 10, 1, 100)}, {"B.BAG", batch(53, 10, 1, 100)}};
  const file_map decoy_out = {{"A.BAG", "the decoy's A.BAG\n"}};
  for (const auto& [name, content] : decoy_in) write_file(b.path("decoy-in/" + name), content);
  for (const auto& [name, content] : decoy_out) write_file(b.path("decoy-out/" + name), content);
  const std::string swap = "cd '" + b.path("") + "' && mv in in.held && ln -s decoy-in in && " +
                           "mv out out.held && ln -s decoy-out out";
  const run_options o = b.injected({"VESKA_FAULT_CALL=read", "VESKA_FAULT_AT=1",
                                    "VESKA_FAULT_MODE=exec", "VESKA_FAULT_EXEC=" + swap},
                                   b.path("in/A.BAG"));

  run_result r = b.run(true, o);

  EXPECT_EQ(1, r.status);
  ASSERT_TRUE(file_exists(b.path("in.held"))) << "the directories were not swapped";
  EXPECT_EQ("", dir_difference(ref.out, read_dir(b.path("out.held"))));
  EXPECT_EQ("", dir_difference(file_map{}, read_dir(b.path("in.held"))));
  EXPECT_EQ("", dir_difference(decoy_in, read_dir(b.path("decoy-in"))));
  EXPECT_EQ("", dir_difference(decoy_out, read_dir(b.path("decoy-out"))));
  for (const char* name : {"A.BAG", "B.BAG"}) {
    EXPECT_TRUE(b.logged("Input file " + b.path("in/") + name + " deleted."))
        << masked_log(b.path("VESKAMSG.LOG"));
  }
}

// A batch file that is another owner's link is checked again on the file
// its open reached: the file it names, swapped for a link to a root-only
// file between the look and the open, is refused all the same, and none
// of that file reaches an output.
TEST(FaultChange, LinkTargetSwappedAtItsOpenIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files to another owner";
  const uid_t other = 65534;
  corpus c;
  c.in["A.BAG"] = batch(60, 10, 1, 200);
  const reference ref = reference_run(c, false, false);
  bed b;
  b.lay(c, false);
  make_dir(b.path("own"));
  make_dir(b.path("vault"));
  ASSERT_EQ(0, chmod(b.path("vault").c_str(), 0700));
  const std::string secret = batch(61, 10, 1, 200);
  write_file(b.path("vault/secret"), secret);
  ASSERT_EQ(0, chmod(b.path("vault/secret").c_str(), 0600));
  const std::string target = b.path("own/X.BAG");
  write_file(target, batch(62, 10, 1, 200));
  const std::string link = b.path("in/X.BAG");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  for (const std::string& p : {b.path("own"), target, link}) {
    if (lchown(p.c_str(), other, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "cannot give " << p << " to user " << other;
    }
  }
  const std::string swap = "mv '" + target + "' '" + target + ".old' && ln -s '" +
                           b.path("vault/secret") + "' '" + target + "'";
  const run_options o = b.injected({"VESKA_FAULT_CALL=open", "VESKA_FAULT_AT=1",
                                    "VESKA_FAULT_MODE=exec", "VESKA_FAULT_EXEC=" + swap},
                                   target);

  run_result r = b.run(false, o);

  EXPECT_EQ(1, r.status);
  ASSERT_TRUE(file_exists(target + ".old")) << "the file was not swapped";
  EXPECT_TRUE(b.logged("Input file " + link + " skipped: a link to another owner's file."))
      << masked_log(b.path("VESKAMSG.LOG"));
  EXPECT_EQ("", dir_difference(ref.out, read_dir(b.path("out"))));
  EXPECT_EQ("", dir_difference({{"secret", secret}}, read_dir(b.path("vault"))));
}

// ---- Closed standard descriptors -----------------------------------------------------

// Started with standard output (or all three standard descriptors)
// closed, the program's console text never lands in the files it opens:
// the log holds log lines only, and the outputs are exact.
TEST(FaultStdio, ClosedStandardDescriptorsLeaveTheLogClean) {
  const std::regex log_line(
      R"(\[[ 0-9]{2}/[ 0-9]{2}/[ 0-9]{2,3} [ 0-9]{2}:[ 0-9]{2}:[ 0-9]{2}\] VESKA: [^\r\n]*\r\n)");
  const corpus c = small_corpus();
  const reference ref = reference_run(c, true, true);
  for (const auto& closed : {std::vector<int>{1}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE(closed.size() == 1 ? ">&-" : "<&- >&- 2>&-");
    bed b;
    b.lay(c, true);
    run_options o;
    o.closed = closed;

    run_result r = run_veska_with({"in", "out", "wanted.txt", "/Q", "/K", "/V"}, o);

    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", dir_difference(ref.out, read_dir(b.path("out"))));
    EXPECT_EQ("", dir_difference(file_map{}, read_dir(b.path("in"))));
    const std::string log = read_file(b.path("VESKAMSG.LOG"));
    std::string strays;
    int stray_cnt = 0;
    size_t i = 0;
    while (i < log.size()) {
      if (log.compare(i, std::string::npos, "\n") == 0) break;  // the end of a normal run
      size_t eol = log.find('\n', i);
      const std::string line = log.substr(i, eol == std::string::npos ? eol : eol - i + 1);
      if (!std::regex_match(line, log_line) && ++stray_cnt <= 5) strays += "\n  '" + line + "'";
      i = eol == std::string::npos ? log.size() : eol + 1;
    }
    EXPECT_EQ(0, stray_cnt) << "lines in the log that are not log lines, the first ones:" << strays;
    EXPECT_TRUE(log.ends_with("\r\n\n")) << "a normal run's end";
    EXPECT_EQ("a.b\nc.d\n", read_file(b.path("wanted.txt"))) << "the wanted list untouched";
    EXPECT_EQ("Newsgroups:\nSubject:\nMessage-ID:\n", read_file(b.path("VSK-INCL.TXT")))
        << "the header list untouched";
  }
}

}  // namespace
}  // namespace veska::test
