// Start-up, usage and fatal ends, seen as a user sees them: the program's
// standard output, exit status and log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "helpers.h"

namespace veska {
namespace {

using test::masked_log;
using test::run_veska;
using test::scoped_temp_dir;
using test::write_file;

// There is no line break at the end, so whatever the program prints next follows directly: a
// "\n\r" before the settings report, but "ERROR:" on the same line when the log cannot be opened.
const char kBanner[] =
    "\r\nVESKA version 2.0 by the veska developers   Jun 15 1994.\n\r"
    "Free software: copy, change and share it; it comes with no warranty."
    "\r\nCopies messages for specified usenet conferences w/ optional header filtering.";

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_dir("in");
    test::make_dir("out");
    write_file("wanted.txt", "a.b\n");
  }
  // A member is built before SetUp runs, so the relative names created there land in this
  // directory; gtest makes a new fixture object, and so a new directory, for each test.
  scoped_temp_dir dir;
};

TEST_F(Startup, ReportsPathsIncludeListAndSettings) {
  write_file("VSK-INCL.TXT", "Subject:\nNewsgroups:\n");
  // The trailing slash of "in/" and the leading "./" of "./out" must both be gone from the
  // reported full paths, and the lower-case switches must be accepted.
  auto r = run_veska({"in/", "./out", "wanted.txt", "/q", "/k", "/c"});
  // Status 1 is the normal end, even with nothing copied; the usage text ends with 0 and fatal
  // ends with 255.
  EXPECT_EQ(1, r.status);
  const std::string& d = dir.path();
  // The whole text is compared, so spacing counts: the three full paths are each followed by a
  // space, while the include list is shown by its bare name without one.
  EXPECT_EQ(std::string(kBanner) + "\n\r      Input directory: " + d + "/in " +
                "\n\r     Output directory: " + d + "/out " + "\n\r    Desired subs list: " + d +
                "/wanted.txt " +
                "\n\rIncluded headers list: VSK-INCL.TXT"
                "\n\rInput .BAG files will be deleted as processed."
                "\n\rChecking for ESC while processing."
                "\n\rSounds are disabled."
                "\n\rVESKAMSG.LOG will be continued."
                "\n\r"
                "\r\nProcessing complete.\r\n0 total messages copied.",
            r.out);
  EXPECT_EQ("", r.err);
  // The counts come from the files written above: two header lines in VSK-INCL.TXT and one
  // conference in wanted.txt.
  EXPECT_EQ(
      "VESKA: File VESKAMSG.LOG opened.\r\n"
      "VESKA: Read 2 desired header line types from VSK-INCL.TXT\r\n"
      "VESKA: Read 1 desired conferences from " +
          d +
          "/wanted.txt\r\n"
          "VESKA: 0 total messages copied.\r\n"
          "VESKA: Program terminated normally.  Good-Bye!\r\n"
          "VESKA: VESKA was written by the veska developers.\r\n\n",
      masked_log());
}

TEST_F(Startup, EmptyIncludeListPrintsItsLineButLogsNothing) {
  write_file("VSK-INCL.TXT", "");
  auto r = run_veska({"in", "out", "wanted.txt", "/Q"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\n\rIncluded headers list: VSK-INCL.TXT"));
  EXPECT_EQ(std::string::npos, masked_log().find("header line types"));
}

TEST_F(Startup, UsageContinuesTheLogEvenWithOverwrite) {
  write_file("VESKAMSG.LOG", "earlier run\r\n\n");
  // Zero, one and two arguments all fall short. The first element spells out its type because the
  // bare braced lists give the compiler nothing to deduce it from.
  for (auto args : {std::vector<std::string>{}, {"in"}, {"in", "/O"}}) {
    auto r = run_veska(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find(kBanner));
    EXPECT_NE(std::string::npos, r.out.find("\r\n\r\nUsage:\r\nVESKA <indir>"));
    EXPECT_EQ(std::string::npos, r.out.find("Insufficient"));  // not verbose: not echoed
    EXPECT_EQ(std::string::npos, r.out.find("\x1b["));         // no colours when redirected
  }
  const std::string run =
      "VESKA: File VESKAMSG.LOG opened.\r\n"
      "VESKA: Insufficient command line arguments given.  Usage message sent to console.\r\n"
      "VESKA: No files processed, program terminating.\r\n";
  // The log is not removed between runs, so the old text followed by three identical blocks shows
  // that each run appended, including the last one with /O.
  EXPECT_EQ("earlier run\r\n\n" + run + run + run, masked_log());
}

// Each fatal end logs why in the program's own words, and writes one line
// to standard error with the system's reason; standard output stays the
// report it always was.
TEST_F(Startup, FatalEndsExitWith255) {
  // The slash plus 79 letters makes 80 characters, one over the limit. Being absolute already, its
  // length does not depend on where the temporary directory is.
  const std::string long_arg = "/" + std::string(79, 'd');
  test::make_dir("bad");
  // These two bytes are the gzip signature, but the filler after them is no valid gzip data, so
  // the file is taken as compressed and then fails to unpack.
  write_file("bad/X.BAG", std::string("\x1f\x8b") + std::string(30, 'x'));
  write_file("not-a-dir", "");
  test::make_dir("one");
  write_file("one/A.BAG", "#! rnews 18\nNewsgroups: a.b\n\nx\n");
  const std::string& d = dir.path();
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string log_tail;
    std::string err;
  } cases[] = {
      {"input path too long",
       {long_arg, "out", "wanted.txt", "/Q"},
       "VESKA: Unable to obtain full path of " + long_arg + "\r\n",
       "veska: cannot form the full path of " + long_arg + ": longer than 79 characters\n"},
      {"output path too long",
       {"in", long_arg, "wanted.txt", "/Q"},
       "VESKA: Unable to obtain full path of " + long_arg + "\r\n",
       "veska: cannot form the full path of " + long_arg + ": longer than 79 characters\n"},
      {"list path too long",
       {"in", "out", long_arg, "/Q"},
       "VESKA: Unable to obtain full path of " + long_arg + "\r\n",
       "veska: cannot form the full path of " + long_arg + ": longer than 79 characters\n"},
      {"list missing",
       {"in", "out", "nothing.txt", "/Q"},
       "VESKA: ERROR: Cannot open " + d +
           "/nothing.txt, cannot continue.  Program terminated.\r\n"
           "VESKA: Program terminated, no files processed.\r\n",
       "veska: cannot open " + d + "/nothing.txt: No such file or directory\n"},
      {"list not a regular file",
       {"in", "out", "in", "/Q"},
       "VESKA: ERROR: Cannot open " + d +
           "/in, cannot continue.  Program terminated.\r\n"
           "VESKA: Program terminated, no files processed.\r\n",
       "veska: cannot open " + d + "/in: not a regular file\n"},
      {"input that cannot be unpacked",
       {"bad", "out", "wanted.txt", "/Q"},
       "VESKA: ERROR: Cannot read " + d + "/bad/X.BAG, cannot continue.  Program terminated.\r\n",
       "veska: cannot read " + d + "/bad/X.BAG: its compressed data cannot be unpacked\n"},
      {"output directory that is a file",
       {"one", "not-a-dir", "wanted.txt", "/Q"},
       "VESKA: ERROR: Cannot open " + d +
           "/not-a-dir/A.BAG, cannot continue.  Program terminated.\r\n",
       "veska: cannot open " + d + "/not-a-dir/A.BAG: Not a directory\n"},
  };
  for (const auto& c : cases) {
    // A fresh log for each case keeps an earlier case's lines from satisfying the checks below.
    // The result is ignored, as the first case has no log to remove.
    SCOPED_TRACE(c.what);
    ::unlink("VESKAMSG.LOG");
    auto r = run_veska(c.args);
    EXPECT_EQ(255, r.status);
    const std::string log = masked_log();
    // Without this guard a log shorter than the expected tail would make the unsigned subtraction
    // below wrap, and substr would throw instead of reporting a failure.
    ASSERT_GE(log.size(), c.log_tail.size());
    EXPECT_EQ(c.log_tail, log.substr(log.size() - c.log_tail.size()));
    EXPECT_EQ(std::string::npos, log.find("Good-Bye"));
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(0u, r.out.find(kBanner));
    // The search is case-sensitive: the lower-case prefix belongs to standard error alone.
    EXPECT_EQ(std::string::npos, r.out.find("veska:"));
  }
}

TEST_F(Startup, LogThatCannotBeOpenedEndsTheRunBeforeAnythingElse) {
  // A directory under the log's name makes opening it for writing fail even for root, which
  // permission bits would not. The reason is EISDIR, the 21 in the expected output.
  ASSERT_EQ(0, mkdir("VESKAMSG.LOG", 0755));
  auto r = run_veska({"in", "out", "wanted.txt", "/Q"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(std::string(kBanner) +
                "ERROR: Cannot open VESKAMSG.LOG, cannot continue.  Program terminated."
                "\r\nVESKA FATAL ERROR! cannot open log file, error 21",
            r.out);
  EXPECT_EQ("veska: cannot open VESKAMSG.LOG: Is a directory\n", r.err);
}

TEST_F(Startup, ConsoleReaderGoingAwayDoesNotEndTheRun) {
  std::string batch;
  // Each round adds 31 bytes, so the batch is 62,000 bytes; every message is in a.b, the wanted
  // conference, so all of them should be copied.
  for (int i = 0; i < 2000; ++i) batch += "#! rnews 18\nNewsgroups: a.b\n\nx\n";
  write_file("in/A.BAG", batch);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // With no read end left, a write to the pipe raises SIGPIPE, which kills a process by default,
  // or fails with EPIPE if the signal is ignored. The run has to survive this.
  close(fds[0]);  // nobody reads the console
  auto r = run_veska({"in", "out", "wanted.txt", "/V", "/Q"}, fds[1]);
  close(fds[1]);
  EXPECT_EQ(1, r.status);
  const std::string out = test::read_file("out/A.BAG");
  EXPECT_EQ(batch.size(), out.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from dumping both long strings; the size check
  // before it already gives useful numbers.
  EXPECT_TRUE(batch == out) << "the output differs from the input";
  EXPECT_EQ(std::vector<std::string>({"A.BAG"}), test::list_dir("out"));
  EXPECT_NE(std::string::npos, masked_log().find("VESKA: 2000 total messages copied.\r\n"));
}

}  // namespace
}  // namespace veska
