#include "log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "helpers.h"
#include "platform/platform.h"
#include "settings.h"

namespace veska {
namespace {

using test::read_file;
using test::scoped_fakes;
using test::scoped_temp_dir;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { settings = run_settings{}; }
  void TearDown() override { settings = run_settings{}; }
  scoped_temp_dir dir;
  scoped_fakes fakes;
};

TEST_F(LogTest, OpeningLineIsFiftyFourBytesOnTheFixedClock) {
  ASSERT_EQ(1, open_log());
  close_log();
  const std::string line = "[ 6/15/94  9: 5: 3] VESKA: File VESKAMSG.LOG opened.\r\n";
  EXPECT_EQ(54u, line.size());
  EXPECT_EQ(line + "\n", read_file("VESKAMSG.LOG"));
}

TEST_F(LogTest, StampsFillWithSpacesAndYearsFrom2000HaveThreeDigits) {
  struct case_t {
    local_time t;
    const char* date;
    const char* time;
  };
  const case_t cases[] = {
      {{1994, 6, 15, 9, 5, 3}, " 6/15/94", " 9: 5: 3"},
      {{2000, 1, 1, 0, 0, 0}, " 1/ 1/100", " 0: 0: 0"},
      {{2026, 12, 31, 23, 59, 59}, "12/31/126", "23:59:59"},
  };
  for (const case_t& c : cases) {
    fakes.clock.t_ = c.t;
    EXPECT_EQ(c.date, date_stamp());
    EXPECT_EQ(c.time, time_stamp());
  }
}

TEST_F(LogTest, LinesAppendAndRunsAreSeparatedByALoneLineFeed) {
  ASSERT_EQ(1, open_log());
  log_msg("");
  close_log();
  ASSERT_EQ(1, open_log());
  std::string msg199(199, 'x');
  log_msg(msg199);
  log_msg("100% literal %s %d");
  const std::string p = "[ 6/15/94  9: 5: 3] VESKA: ";
  EXPECT_EQ(p + "File VESKAMSG.LOG opened.\r\n" + p + "\r\n" + "\n" + p +
                "File VESKAMSG.LOG opened.\r\n" + p + msg199 + "\r\n" + p +
                "100% literal %s %d\r\n",
            read_file("VESKAMSG.LOG"));
  close_log();
}

TEST_F(LogTest, LongestMessageIsWrittenWholeInOneLine) {
  fakes.clock.t_ = {2026, 12, 16, 15, 4, 5};
  ASSERT_EQ(1, open_log());
  log_msg(std::string(199, 'm'));
  const std::string log = read_file("VESKAMSG.LOG");
  const std::string last = log.substr(log.find("\r\n") + 2);
  EXPECT_EQ(229u, last.size());
  EXPECT_EQ("[12/16/126 15: 4: 5] VESKA: " + std::string(199, 'm') + "\r\n", last);
  close_log();
}

TEST_F(LogTest, OverwriteDeletesTheOldLogAndSaysSoEvenWhenThereWasNone) {
  for (bool old_log : {true, false}) {
    SCOPED_TRACE(old_log);
    if (old_log) {
      test::write_file("VESKAMSG.LOG", "old contents\r\n");
    } else {
      ::unlink("VESKAMSG.LOG");
    }
    settings.overwrite_log = true;
    ASSERT_EQ(1, open_log());
    close_log();
    const std::string p = "[ 6/15/94  9: 5: 3] VESKA: ";
    EXPECT_EQ(p + "Old VESKAMSG.LOG was deleted.\r\n" + p + "File VESKAMSG.LOG opened.\r\n\n",
              read_file("VESKAMSG.LOG"));
  }
}

TEST_F(LogTest, VerboseEchoesTheMessageWithoutDateOrTime) {
  settings.verbose = true;
  ASSERT_EQ(1, open_log());
  log_msg("50% done");
  close_log();
  EXPECT_EQ("\n\rVESKA: File VESKAMSG.LOG opened.\n\rVESKA: 50% done", fakes.con.out);
}

TEST_F(LogTest, LogThatCannotBeOpenedIsReportedOnTheConsole) {
  // A directory in the log's place cannot be opened for writing.
  ASSERT_EQ(0, mkdir("VESKAMSG.LOG", 0755));
  EXPECT_EQ(0, open_log());
  EXPECT_EQ(
      "ERROR: Cannot open VESKAMSG.LOG, cannot continue.  Program terminated."
      "\r\nVESKA FATAL ERROR! cannot open log file, error 21",
      fakes.con.out);
}

TEST_F(LogTest, FailedWriteIsReportedInsteadOfTheEcho) {
  settings.verbose = true;
  ASSERT_EQ(1, open_log());
  fakes.con.out.clear();
  // A log handle that was closed under us makes every write fail.
  close_log();
  log_msg("lost");
  const std::string line = "[ 6/15/94  9: 5: 3] VESKA: lost\r\n";
  EXPECT_EQ("\n\rwrite(lfp," + line + "," + std::to_string(line.size()) +
                ") unsuccessful. (-1, Bad file descriptor)",
            fakes.con.out);
}

// Lines logged while held reach the file together at the release, each
// with the time it was logged; in verbose mode nothing is held, so that
// each echo keeps its place.
TEST_F(LogTest, HeldLinesAreWrittenAtTheReleaseWithTheirOwnTimes) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    ::unlink("VESKAMSG.LOG");
    settings.verbose = verbose;
    fakes.clock.t_ = {1994, 6, 15, 9, 5, 3};
    ASSERT_EQ(1, open_log());
    const std::string opened = read_file("VESKAMSG.LOG");
    hold_log();
    log_msg("first");
    fakes.clock.t_ = {1994, 6, 15, 9, 5, 4};
    log_msg("second");
    const std::string lines =
        "[ 6/15/94  9: 5: 3] VESKA: first\r\n[ 6/15/94  9: 5: 4] VESKA: second\r\n";
    EXPECT_EQ(verbose ? opened + lines : opened, read_file("VESKAMSG.LOG"));
    release_log();
    EXPECT_EQ(opened + lines, read_file("VESKAMSG.LOG"));
    // Nothing is held after the release.
    log_msg("third");
    EXPECT_EQ(opened + lines + "[ 6/15/94  9: 5: 4] VESKA: third\r\n", read_file("VESKAMSG.LOG"));
    close_log();
  }
}

// A signal that ends the program while lines are held waits for them to
// be written, then ends it as it would have.
TEST_F(LogTest, SignalWhileHeldEndsTheRunAfterTheHeldLines) {
  ASSERT_EQ(1, open_log());
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    start_session();
    hold_log();
    log_msg("held");
    raise(SIGTERM);
    log_msg("also held");
    release_log();
    _exit(0);  // not reached: the signal ends the process
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  close_log();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
  const std::string p = "[ 6/15/94  9: 5: 3] VESKA: ";
  EXPECT_EQ(p + "File VESKAMSG.LOG opened.\r\n" + p + "held\r\n" + p + "also held\r\n\n",
            read_file("VESKAMSG.LOG"));
}

// Held lines that the file cannot take whole leave the log, and the
// console, as the writes one by one would have: a line the write began is
// done, and each line after it fails by itself.
TEST_F(LogTest, HeldLinesMeetAFullFileAsLinesWrittenOneByOne) {
  const std::string msgs[] = {"one", "two", "three", "four"};
  const std::string opened = "[ 6/15/94  9: 5: 3] VESKA: File VESKAMSG.LOG opened.\r\n";
  const size_t line_len = opened.size() - std::string("File VESKAMSG.LOG opened.").size();
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &old_action));
  struct rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  // The file ends at the start of a line, inside one, or after all.
  for (size_t room : {size_t{0}, line_len + 3 + 5, 2 * line_len + 8, size_t{4096}}) {
    std::string log[2], con[2];
    for (int held = 0; held < 2; ++held) {
      ::unlink("VESKAMSG.LOG");
      ASSERT_EQ(1, open_log());
      fakes.con.out.clear();
      struct rlimit limit = old_limit;
      limit.rlim_cur = opened.size() + room;
      ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
      if (held) hold_log();
      for (const std::string& m : msgs) log_msg(m);
      if (held) release_log();
      ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old_limit));
      close_log();
      log[held] = read_file("VESKAMSG.LOG");
      con[held] = fakes.con.out;
    }
    SCOPED_TRACE(room);
    EXPECT_EQ(log[0], log[1]);
    EXPECT_EQ(con[0], con[1]);
    if (room < 4096) {
      EXPECT_NE(std::string::npos, con[0].find("unsuccessful"));
    }
  }
  sigaction(SIGXFSZ, &old_action, nullptr);
}

}  // namespace
}  // namespace veska
