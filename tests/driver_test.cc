/*
 * Drives the program's entry point and its helpers through fake console, speaker, keys and clock,
 * and checks the exit value, the recorded output, the speaker events and the log file. The plain
 * tests call the option parser and path resolver directly. The fixture tests run the whole program
 * on a small input tree in a temporary directory. The death tests run out of memory in a child
 * process, since that path ends the process, and the parent then looks at the files the child left
 * behind.
 */
#include "driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "batch.h"
#include "helpers.h"
#include "lists.h"
#include "log.h"
#include "platform/platform.h"
#include "read_ahead.h"

namespace veska {
namespace {

using test::masked_log;
using test::scoped_fakes;
using test::scoped_temp_dir;
using test::write_file;

// Options count by position and by exact text. In the fourth case "/Q" is argument 1, so it is not
// read as an option and sounds stay on. "/KV", "-K" and "/K " match nothing, and a second "/K"
// leaves the flag set rather than toggling it. Sounds are on by default only once there are four
// arguments: with three, the expected value is false.
TEST(Driver, OptionsFromTheFourthArgumentOn) {
  struct case_t {
    std::vector<const char*> args;
    // The braced values in the cases fill this struct by position, so they depend on the order of
    // the fields in run_settings.
    run_settings expected;  // kill, verbose, esc, overwrite, sounds
  };
  const case_t cases[] = {
      {{"veska", "in", "out"}, {false, false, false, false, false}},
      {{"veska", "in", "out", "list"}, {false, false, false, false, true}},
      {{"veska", "in", "out", "list", "/q"}, {false, false, false, false, false}},
      {{"veska", "/Q", "/K", "/V"}, {false, false, false, false, true}},
      {{"veska", "in", "out", "list", "/k", "/V", "/c", "/O", "/Q"},
       {true, true, true, true, false}},
      {{"veska", "in", "out", "list", "/KV", "-K", "/K ", "K", "/"},
       {false, false, false, false, true}},
      {{"veska", "in", "out", "list", "/K", "/K"}, {true, false, false, false, true}},
  };
  for (const case_t& c : cases) {
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + "|";
    SCOPED_TRACE(joined);
    run_settings s = parse_options(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(c.expected.kill_input, s.kill_input);
    EXPECT_EQ(c.expected.verbose, s.verbose);
    EXPECT_EQ(c.expected.check_esc, s.check_esc);
    EXPECT_EQ(c.expected.overwrite_log, s.overwrite_log);
    EXPECT_EQ(c.expected.sounds_on, s.sounds_on);
  }
}

// The limit of 80 bytes includes the terminator and applies to the resolved path: a slash and 78
// letters make 79 and fit, one letter more does not. None of the named directories is created
// here, so "in//sub/./x/.." has to resolve from its text alone. Going above the root stays at the
// root.
TEST(Driver, FullPathsAreResolvedAsTextWithinEightyBytes) {
  scoped_temp_dir dir;
  const std::string cwd = dir.path();
  struct {
    std::string arg;
    bool ok;
    std::string expected;
  } cases[] = {
      {"in/", true, cwd + "/in"},
      {"in//sub/./x/..", true, cwd + "/in/sub"},
      {".", true, cwd},
      {"/", true, "/"},
      {"/../..", true, "/"},
      {"//a///b/", true, "/a/b"},
      {"/" + std::string(78, 'a'), true, "/" + std::string(78, 'a')},  // 79 + terminator
      {"/" + std::string(79, 'a'), false, ""},
      {"/" + std::string(79, 'a') + "/..", true, "/"},  // the result counts, not the argument
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string out;
    EXPECT_EQ(c.ok, resolve_arg(c.arg, out));
    // The output string is compared only after a success; its content after a failure is left
    // open.
    if (c.ok) {
      EXPECT_EQ(c.expected, out);
    }
  }
}

// The members are built before SetUp runs, so the relative names there land in the temporary
// directory, and each test starts with an empty "in", an empty "out" and a list of three names.
class DriverRun : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_dir("in");
    test::make_dir("out");
    write_file("wanted.txt", "a.b\nc.d\ne.f\n");
  }
  // Puts the program name in front, so the tests list arguments as a user types them: with "in",
  // "out" and the list given, the first option is argument 4.
  int run(std::vector<const char*> args) {
    args.insert(args.begin(), "veska");
    return veska_main(static_cast<int>(args.size()), args.data());
  }
  scoped_temp_dir dir;
  scoped_fakes fakes;
};

// Two arguments and the program name make a count of 3, one short of what a run needs. The return
// value is 0 here, against 1 for a completed run, and the speaker stays silent.
TEST_F(DriverRun, UsageWithFewerThanThreeArguments) {
  EXPECT_EQ(0, run({"in", "/O"}));
  EXPECT_EQ(
      "\r\nVESKA version 2.0 by the veska developers   Jun 15 1994.\n\r"
      "Free software: copy, change and share it; it comes with no warranty."
      "\r\nCopies messages for specified usenet conferences w/ optional header filtering."
      "{15}\r\n\r\nUsage:\r\nVESKA <indir> <outdir> <desired> [/K] [/V] [/C] [/Q] [/O]"
      "{7}\r\n      where <indir>   = directory with the .BAG files to be processed,"
      "\r\n      where <outdir>  = target directory with the processed .BAG files,"
      "\r\n      where <desired> = file with as many as 1000000 desired conferences,"
      "\r\n      where optional /K kills the input .bag files after each is processed."
      "\r\n      where optional /V provides verbose screen messages while processing."
      "\r\n      where optional /C checks for ESC keypress while processing."
      "\r\n      where optional /Q supresses sound."
      "\r\n      where optional /O overwrites old log file instead of appending."
      "\r\n\r\n      The presence of VSK-INCL.TXT causes exclusion of all header lines"
      "\r\n      not named in it.  Use one header on each line (up to 1024 lines), each"
      "\r\n      ending with a colon."
      "\r\n\r\n     {4}*{7}Note that the usage of /V or /C degrades processing speed.{15}",
      fakes.con.out);
  EXPECT_EQ(
      "VESKA: File VESKAMSG.LOG opened.\r\n"
      "VESKA: Insufficient command line arguments given.  Usage message sent to console.\r\n"
      "VESKA: No files processed, program terminating.\r\n",
      masked_log());
  EXPECT_TRUE(fakes.spk.events.empty());
}

TEST_F(DriverRun, CompletionPlaysTheEndSignalAndTheLogCloseCue) {
  EXPECT_EQ(1, run({"in", "out", "wanted.txt"}));
  std::vector<std::string> round = {"tone 3000", "wait 250"};
  std::vector<std::string> chirp = {"tone 880", "wait 22", "tone 660", "wait 22", "off"};
  std::vector<std::string> expected;
  // Each of the three rounds is one long tone and three chirps. A round waits 250 + 3 * (44 + 500
  // + 1000) = 4882 ms, so the three take 14646 ms.
  for (int r = 0; r < 3; ++r) {
    expected.insert(expected.end(), round.begin(), round.end());
    for (int c = 0; c < 3; ++c) {
      expected.insert(expected.end(), chirp.begin(), chirp.end());
      expected.insert(expected.end(), {"wait 500", "off", "wait 1000"});
    }
  }
  // The first "off" still belongs to the end signal. The rest is the cue for closing the log,
  // whose waits of 100 and 200 ms are the 300 added to the total below.
  expected.insert(expected.end(),
                  {"off", "tone 1500", "tone 1750", "wait 100", "tone 2000", "wait 200", "off"});
  EXPECT_EQ(expected, fakes.spk.events);
  // About 14.6 seconds of end signal and 0.3 of closing cue.
  EXPECT_EQ(3u * (250 + 3 * (44 + 500 + 1000)) + 300, fakes.spk.waited_ms);
  EXPECT_EQ(
      "VESKA: File VESKAMSG.LOG opened.\r\n"
      "VESKA: Read 3 desired conferences from " +
          dir.path() +
          "/wanted.txt\r\n"
          "VESKA: 0 total messages copied.\r\n"
          "VESKA: Program terminated normally.  Good-Bye!\r\n"
          "VESKA: VESKA was written by the veska developers.\r\n\n",
      masked_log());
  const std::string& out = fakes.con.out;
  EXPECT_NE(std::string::npos,
            out.find("\n\rInput .BAG files will not be deleted as processed."
                     "\n\rNot checking for ESC while processing.\n\rSounds are enabled."
                     "\n\rVESKAMSG.LOG will be continued.\n\r"
                     "\r\nProcessing complete.\r\n0 total messages copied."));
}

// The key is already there when the signal starts, so the first tone is switched off with no wait
// after it. The key must also be consumed, and the closing cue still plays in full.
TEST_F(DriverRun, KeyWaitingAtTheEndCutsTheSignalShortAndSaysBye) {
  fakes.keys.keys = {'x'};
  EXPECT_EQ(1, run({"in", "out", "wanted.txt"}));
  EXPECT_EQ(std::vector<std::string>({"tone 3000", "off", "tone 1500", "tone 1750", "wait 100",
                                      "tone 2000", "wait 200", "off"}),
            fakes.spk.events);
  EXPECT_TRUE(fakes.keys.keys.empty());
  EXPECT_NE(std::string::npos,
            fakes.con.out.find("\r\nProcessing complete.\r\nBye!\r\n0 total messages copied."));
}

TEST_F(DriverRun, QuietCompletionTestsForAKeyThreeTimesAndNeverWaits) {
  EXPECT_EQ(1, run({"in", "out", "wanted.txt", "/Q"}));
  // The final "off" is sent even when quiet; no tone comes before it, and the closing cue is left
  // out altogether.
  EXPECT_EQ(std::vector<std::string>({"off"}), fakes.spk.events);
  EXPECT_EQ(0u, fakes.spk.waited_ms);
  EXPECT_EQ(4, fakes.keys.waiting_tests);  // three in the end signal, one before "Bye!"
}

TEST_F(DriverRun, TalliesFollowTheListOrderAndSkipZeroCounts) {
  // The articles arrive as e.f, a.b, e.f, but the tallies must come out in list order: a.b with 1,
  // then e.f with 2, and no line for c.d. Each batch line gives a count of 1 though its article
  // has 19 bytes, and all three must still be found.
  write_file("in/ONE.BAG",
             "#! rnews 1\nNewsgroups: e.f\n\nx\n"
             "#! rnews 1\nNewsgroups: a.b\n\ny\n"
             "#! rnews 1\nNewsgroups: e.f\n\nz\n");
  EXPECT_EQ(1, run({"in", "out", "wanted.txt", "/Q", "/V"}));
  const std::string log = masked_log();
  EXPECT_NE(std::string::npos, log.find("VESKA: 3 total messages copied.\r\n"
                                        "VESKA: 1 messages listing conference a.b\r\n"
                                        "VESKA: 2 messages listing conference e.f\r\n"
                                        "VESKA: Program terminated normally.  Good-Bye!\r\n"))
      << log;
  // With /V the total reaches the console through the log's echo, once.
  const std::string& out = fakes.con.out;
  EXPECT_EQ(out.find("3 total messages copied."), out.rfind("3 total messages copied."));
}

// Prints to standard error, which a death test sees.
class stderr_console final : public console {
 public:
  // Writes straight to the descriptor with no buffer, so the text is out even if the process ends
  // right after, and flush has nothing to do.
  void print(std::string_view text) override {
    if (write(2, text.data(), text.size()) < 0) return;
  }
  void color(int) override {}
  void flush() override {}
};

// Out of memory: the line is logged (printed while no log is open), the
// pending temporary file goes, and the process ends at once with exit
// code -1, whatever it was doing.
TEST(DriverDeathTest, OutOfMemoryEndsTheRunAtOnce) {
  const std::string line = "ERROR: Out of memory, cannot continue.  Program terminated.";
  for (const bool log_open : {false, true}) {
    SCOPED_TRACE(log_open ? "log open" : "no log yet");
    // A fresh directory for each pass, so a log or temporary file from one pass cannot affect the
    // checks of the other.
    scoped_temp_dir dir;
    write_file("temp", "half an output\n");
    // The statement runs in a child process, so the console, clock and pending file set there do
    // not reach the parent. Exit code -1 shows as 255 because only the low eight bits are kept. A
    // failed open_log aborts, which is death by signal and so fails the test. With the log open,
    // the error line goes to the log and standard error holds just the last message.
    EXPECT_EXIT(
        {
          static stderr_console con;
          static test::fake_clock clock({1994, 6, 15, 9, 5, 3});
          set_console(&con);
          set_clock(&clock);
          static const run_settings settings;
          if (log_open && open_log(settings) != 1) std::abort();
          set_pending_temp(kWorkDir, "temp");
          out_of_memory();
        },
        ::testing::ExitedWithCode(255),
        (log_open ? "^" : "^\r\n" + line) + "veska: cannot continue: out of memory\n$");
    // Checked from the parent: the child's changes to the disk outlive it.
    EXPECT_FALSE(test::file_exists("temp"));
    if (log_open) {
      EXPECT_EQ("VESKA: File VESKAMSG.LOG opened.\r\nVESKA: " + line + "\r\n", masked_log());
    } else {
      EXPECT_FALSE(test::file_exists("VESKAMSG.LOG"));
    }
  }
}

// The reading thread that finds no memory ends the run the same way,
// while the main thread waits for its block.
TEST(DriverDeathTest, OutOfMemoryInTheReadingThreadEndsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reports an allocation it cannot make itself";
#else
  // Asks for more memory than any machine has.
  class greedy_source final : public byte_source {
   public:
    // Runs on the reading thread. The request cannot be met, so operator new calls the installed
    // handler, which ends the process; the return is there for the signature. The volatile size
    // keeps the compiler from treating the request as a known constant.
    ssize_t read(char*, size_t) override {
      volatile size_t huge = SIZE_MAX / 4;
      ::operator delete(::operator new(huge));
      return 0;
    }
    bool at_end() override { return false; }
    bool failed() const override { return false; }
  };
  scoped_temp_dir dir;
  write_file("temp", "half an output\n");
  // The thread has to be started inside the statement, because it must live in the child. The
  // handler is installed after the log is open and the temporary file is registered, so both are
  // in place when the allocation fails. The main thread then blocks in read; should it ever come
  // back, the abort turns that into a failure.
  EXPECT_EXIT(
      {
        static test::fake_clock clock({1994, 6, 15, 9, 5, 3});
        set_clock(&clock);
        static const run_settings settings;
        if (open_log(settings) != 1) std::abort();
        set_pending_temp(kWorkDir, "temp");
        std::set_new_handler(out_of_memory);
        static greedy_source greedy;
        static prefetch_source ahead;
        if (!ahead.start(greedy, 4096)) std::abort();
        char block[4096];
        ahead.read(block, sizeof block);
        std::abort();
      },
      ::testing::ExitedWithCode(255), "^veska: cannot continue: out of memory\n$");
  // The cleanup and the log line must be complete even though the thread that did them is not the
  // one that opened the log.
  EXPECT_FALSE(test::file_exists("temp"));
  EXPECT_EQ(
      "VESKA: File VESKAMSG.LOG opened.\r\n"
      "VESKA: ERROR: Out of memory, cannot continue.  Program terminated.\r\n",
      masked_log());
#endif
}

}  // namespace
}  // namespace veska
