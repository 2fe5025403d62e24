// Runs of the program with one worker, two and as many as it takes: the
// files are filtered side by side, yet the log, the console, the outputs,
// the inputs left and the exit status are the same byte for byte, also
// when a file in the middle of the walk fails the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "helpers.h"

namespace veska {
namespace {

using test::article;
using test::list_dir;
using test::make_dir;
using test::read_file;
using test::run_options;
using test::run_result;
using test::write_file;

// A batch of `n` articles, about a fifth of them to a wanted group, with
// heads of a few lines and bodies of `body` bytes or so.
std::string batch(std::mt19937& rng, int n, size_t body) {
  static const char* const kGroups[] = {"a.b", "x.y", "rec.z", "c.d", "x.y,c.d", "comp.q"};
  std::string b;
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(rng());
    std::string text = "\n";
    for (size_t len = rng() % (2 * body + 1); text.size() < len;) {
      text += "line " + std::to_string(rng()) + " of the body\n";
    }
    b += article({"Path: news.example!not-for-mail", "From: u" + id + "@example.org",
                  std::string("Newsgroups: ") + kGroups[rng() % 6], "Subject: s" + id,
                  "Message-ID: <" + id + "@example.org>", "X-Extra: dropped by the list"},
                 text);
  }
  return b;
}

struct spool_case {
  const char* name;
  std::vector<std::string> options;  // after the three paths
  bool include;                      // with VSK-INCL.TXT
  // Lays the batch files out in in/.
  void (*lay)(std::mt19937& rng);
  // The options of a small tmpfs mounted on out/, or none.
  const char* out_fs = nullptr;
  // The most files the run may have open, or 0 for the usual limit.
  int open_files = 0;
};

void many_small(std::mt19937& rng) {
  for (int i = 0; i < 30; ++i) {
    write_file("in/F" + std::to_string(100 + i) + ".BAG", batch(rng, 12, 300));
  }
}

void big_among_small(std::mt19937& rng) {
  write_file("in/A.BAG", batch(rng, 4000, 600));
  for (int i = 0; i < 8; ++i) write_file("in/B" + std::to_string(i) + ".BAG", batch(rng, 5, 200));
}

void odd_files(std::mt19937& rng) {
  write_file("in/A.BAG", batch(rng, 20, 200));
  write_file("in/B.BAG", "#! rnews");  // skipped as empty
  write_file("in/C.BAG", "no batch line at all\n");
  write_file("in/D.BAG", batch(rng, 30, 100));
  const std::string plain = batch(rng, 40, 300);
  write_file("plain.tmp", plain);
  ASSERT_EQ(0, std::system("(printf '#! gunbatch\\n'; gzip -c -n plain.tmp) > in/E.BAG"));
  write_file("in/F.BAG", batch(rng, 10, 100));
}

// A compressed batch cut short in the middle of the walk: the run ends at
// it, after the files before it, and what the files after it did goes.
void failing_in_the_middle(std::mt19937& rng) {
  for (int i = 0; i < 3; ++i) write_file("in/A" + std::to_string(i) + ".BAG", batch(rng, 30, 300));
  write_file("plain.tmp", batch(rng, 200, 300));
  ASSERT_EQ(0, std::system("gzip -c -n plain.tmp | head -c 3000 > in/B.BAG"));
  for (int i = 0; i < 6; ++i) write_file("in/C" + std::to_string(i) + ".BAG", batch(rng, 60, 900));
}

// Files that log more than a worker holds: every article names more
// groups than are kept, and each name past them is a log line.
void logging_a_great_deal(std::mt19937& rng) {
  std::string names = "Newsgroups: a.b";
  for (int i = 0; i < 74; ++i) names += ",g" + std::to_string(i) + ".x";
  for (int f = 0; f < 4; ++f) {
    std::string b = batch(rng, 10, 100);
    for (int i = 0; i < 4000; ++i) b += article({"Path: p", names, "Subject: s"});
    write_file("in/L" + std::to_string(f) + ".BAG", b);
  }
}

// Files whose outputs fill the output disk in the middle of the walk: one
// at a time, the file that finds no room is the one whose output comes
// when the disk is full, whatever room the outputs after it took meanwhile.
void filling_the_disk(std::mt19937& rng) {
  for (int i = 0; i < 12; ++i)
    write_file("in/F" + std::to_string(10 + i) + ".BAG", batch(rng, 60, 900));
}

const spool_case kCases[] = {
    {"many small files, all headers", {"/Q"}, false, many_small},
    {"many small files, header list", {"/Q"}, true, many_small},
    {"a big file among small ones", {"/Q"}, true, big_among_small},
    {"empty, headless and compressed files", {"/Q"}, true, odd_files},
    {"verbose", {"/Q", "/V"}, true, odd_files},
    {"a file failing in the middle", {"/Q"}, true, failing_in_the_middle},
    {"a file failing in the middle, verbose", {"/Q", "/V"}, false, failing_in_the_middle},
    {"files that log a great deal", {"/Q"}, true, logging_a_great_deal},
    {"files that log a great deal, verbose", {"/Q", "/V"}, true, logging_a_great_deal},
    {"outputs that fill the disk", {"/Q", "/K"}, false, filling_the_disk, "size=160k"},
    // One file at a time needs 9 handles here; the workers, holding the
    // files ahead of the walk open, need more.
    {"few file handles", {"/Q", "/K"}, false, many_small, nullptr, 10},
};

// What a run leaves that can be compared: everything but the time stamps.
struct run_view {
  bool skipped;  // out/ could not be mounted as the case asks
  int status;
  std::string console, errors, log;
  std::map<std::string, std::string> in, out;
};

std::map<std::string, std::string> dir_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : list_dir(dir)) files[name] = read_file(dir + "/" + name);
  return files;
}

run_view view_run(const spool_case& c, int cpus) {
  test::scoped_temp_dir dir;
  make_dir("in");
  make_dir("out");
  std::unique_ptr<test::scoped_tmpfs> fs;
  if (c.out_fs != nullptr) {
    fs = std::make_unique<test::scoped_tmpfs>("out", c.out_fs);
    if (!fs->mounted()) return {true, 0, fs->error(), {}, {}, {}, {}};
  }
  write_file("wanted.txt", test::list_file_text({"a.b", "c.d"}));
  if (c.include) {
    write_file("VSK-INCL.TXT",
               test::list_file_text({"Newsgroups:", "Subject:", "Message-ID:", "Path:", "From:"}));
  }
  std::mt19937 rng(20270102);
  c.lay(rng);
  std::vector<std::string> args = {"in", "out", "wanted.txt"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  run_options o;
  o.cpus = cpus;
  if (c.open_files != 0) {
    o.through = {"/usr/bin/prlimit", "--nofile=" + std::to_string(c.open_files), "--"};
  }
  const run_result r = test::run_veska_with(args, o);
  // The runs are made in directories of their own.
  auto same_dir = [&dir](std::string text) {
    for (size_t at; (at = text.find(dir.path())) != std::string::npos;) {
      text.replace(at, dir.path().size(), "DIR");
    }
    return text;
  };
  return {false,
          r.status,
          same_dir(r.out),
          same_dir(r.err),
          same_dir(test::masked_log()),
          dir_files("in"),
          dir_files("out")};
}

TEST(Workers, OneWorkerOrManyGiveTheSameRun) {
  for (const spool_case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.open_files != 0 && test::kSanitized) {
      std::cout << "  skipped \"" << c.name
                << "\": the sanitizers need file handles of their own\n";
      continue;
    }
    const run_view one = view_run(c, 1);
    if (one.skipped) {
      std::cout << "  skipped \"" << c.name << "\": cannot mount a tmpfs (" << one.console << ")\n";
      continue;
    }
    EXPECT_TRUE(one.status == 1 || one.status == 255) << one.status;
    if (c.out_fs != nullptr) {
      EXPECT_NE(std::string::npos, one.log.find("ERROR: Cannot write")) << "the disk did not fill";
      EXPECT_NE(std::string::npos, one.log.find("F10.BAG deleted.")) << "it filled at once";
    }
    // 0: every processor this test may run on, up to the program's most.
    for (const int cpus : {2, 0}) {
      SCOPED_TRACE("processors " + std::to_string(cpus));
      const run_view many = view_run(c, cpus);
      EXPECT_EQ(one.status, many.status);
      EXPECT_EQ("", test::difference(one.log, many.log)) << "the log";
      EXPECT_EQ("", test::difference(one.console, many.console)) << "the console";
      EXPECT_EQ(one.errors, many.errors);
      EXPECT_EQ(one.in.size(), many.in.size());
      EXPECT_TRUE(one.in == many.in) << "the inputs left";
      ASSERT_EQ(one.out.size(), many.out.size());
      for (const auto& [name, content] : one.out) {
        ASSERT_EQ(1u, many.out.count(name)) << name;
        EXPECT_EQ("", test::difference(content, many.out.at(name))) << name;
      }
    }
  }
}

// A run that fails at a file ends there whatever the workers did past it:
// its outputs are those of the files before it, and no temporary file is
// left of the ones after.
TEST(Workers, FailureEndsTheWalkWhereOneFileAtATimeEndsIt) {
  const spool_case& c = kCases[5];
  const run_view r = view_run(c, 0);
  EXPECT_EQ(255, r.status);
  EXPECT_NE(std::string::npos, r.errors.find("cannot read")) << r.errors;
  for (const auto& [name, content] : r.out) {
    EXPECT_EQ('A', name[0]) << "an output past the failed file: " << name;
  }
  EXPECT_NE(std::string::npos, r.log.find("ERROR: Cannot read")) << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("/C0.BAG")) << "a file after the failed one was logged";
}

}  // namespace
}  // namespace veska
