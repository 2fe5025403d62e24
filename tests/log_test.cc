/*
 * Checks the run log by its bytes in VESKAMSG.LOG and its echo on the console, and the escaping of
 * outside bytes for display. The log tests share one path: the fixture's settings go to open_log,
 * messages follow, and the file or the fake console's output is compared byte for byte. The open
 * log is state shared by open_log, both writers and close_log, so what a write does depends on the
 * calls before it. Stamps come from the fake clock, which stands at 6/15/94 9:05:03 until a test
 * moves it.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "helpers.h"
#include "settings.h"

namespace veska {
namespace {

using test::read_file;
using test::scoped_fakes;
using test::scoped_temp_dir;

// Google Test builds a new fixture for each test, so a changed clock or a verbose flag does not
// carry over to the next one. Members are destroyed in reverse order, so the directory outlives
// the fakes.
class LogTest : public ::testing::Test {
 protected:
  scoped_temp_dir dir;
  scoped_fakes fakes;
  run_settings settings;  // the run's, as the log reads them
};

TEST_F(LogTest, OpeningLineIsFiftyFourBytesOnTheFixedClock) {
  ASSERT_EQ(1, open_log(settings));
  close_log();
  // 27 bytes of prefix (two 8-byte stamps, brackets, spaces and the tag), 25 of message and 2 for
  // CR LF make 54.
  const std::string line = "[ 6/15/94  9: 5: 3] VESKA: File VESKAMSG.LOG opened.\r\n";
  EXPECT_EQ(54u, line.size());
  // The extra line feed comes from close_log, not from the opening line.
  EXPECT_EQ(line + "\n", read_file("VESKAMSG.LOG"));
}

TEST_F(LogTest, StampsFillWithSpacesAndYearsFrom2000HaveThreeDigits) {
  struct case_t {
    local_time t;
    const char* date;
    const char* time;
  };
  // The year is printed as years since 1900, so 1994 gives 94, 2000 gives 100 and 2026 gives 126.
  // From 2000 on the date can therefore be 9 characters wide instead of 8.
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
  ASSERT_EQ(1, open_log(settings));
  log_msg("");
  close_log();
  // Without overwrite_log a second open keeps the first run's lines and adds its own after them.
  ASSERT_EQ(1, open_log(settings));
  std::string msg199(199, 'x');
  log_msg(msg199);
  log_msg("100% literal %s %d");
  const std::string p = "[ 6/15/94  9: 5: 3] VESKA: ";
  // An empty message still gets its stamp and CR LF. The lone line feed stands only after the
  // first run, because the file is read before the second close_log.
  EXPECT_EQ(p + "File VESKAMSG.LOG opened.\r\n" + p + "\r\n" + "\n" + p +
                "File VESKAMSG.LOG opened.\r\n" + p + msg199 + "\r\n" + p +
                "100% literal %s %d\r\n",
            read_file("VESKAMSG.LOG"));
  close_log();
}

TEST_F(LogTest, LongestMessageIsWrittenWholeInOneLine) {
  fakes.clock.t_ = {2026, 12, 16, 15, 4, 5};
  ASSERT_EQ(1, open_log(settings));
  log_msg(std::string(199, 'm'));
  const std::string log = read_file("VESKAMSG.LOG");
  // The first CR LF ends the opening line, so everything after it is kept; a message split in two
  // would show up here.
  const std::string last = log.substr(log.find("\r\n") + 2);
  // The three-digit year makes the prefix 28 bytes: 28 + 199 + 2 = 229.
  EXPECT_EQ(229u, last.size());
  EXPECT_EQ("[12/16/126 15: 4: 5] VESKA: " + std::string(199, 'm') + "\r\n", last);
  close_log();
}

// The line written without allocating is the line log_msg writes, echo
// included, on any clock, up to a line that fills its buffer exactly; one
// longer is cut before its CR LF, which it keeps.
TEST_F(LogTest, LineWithoutMemoryIsTheSameLine) {
  struct case_t {
    local_time t;
    std::string msg;
  };
  const case_t cases[] = {
      {{1994, 6, 15, 9, 5, 3}, "ERROR: Out of memory, cannot continue.  Program terminated."},
      {{2026, 12, 31, 23, 59, 59}, "100% literal %s %d"},
      {{2000, 1, 1, 0, 0, 0}, ""},
      {{1999, 10, 10, 10, 10, 10}, std::string(199, 'm')},
      {{1994, 6, 15, 9, 5, 3}, std::string(1024 - 27, 'm')},  // 1024 bytes before the CR LF
  };
  settings.verbose = true;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.msg);
    fakes.clock.t_ = c.t;
    ASSERT_EQ(1, open_log(settings));
    // The size after opening marks where the case's own lines start, so the comparisons below skip
    // the opening line.
    const size_t opened = read_file("VESKAMSG.LOG").size();
    fakes.con.out.clear();
    log_msg(c.msg);
    const std::string with = read_file("VESKAMSG.LOG").substr(opened);
    const std::string echo = fakes.con.out;
    // Cleared again so that the second writer's echo is compared alone.
    fakes.con.out.clear();
    EXPECT_TRUE(log_msg_without_memory(c.msg));
    // Both writers append to the same open log, so the same line must stand there twice.
    EXPECT_EQ(with + with, read_file("VESKAMSG.LOG").substr(opened));
    EXPECT_EQ(echo, fakes.con.out);
    close_log();
    unlink("VESKAMSG.LOG");
  }

  fakes.clock.t_ = {1994, 6, 15, 9, 5, 3};
  // With a 27-byte prefix, 1024 - 26 bytes of message is one byte too many and 3000 is far over;
  // both are cut to the same 997 bytes.
  for (const size_t len : {1024 - 26, 3000}) {
    SCOPED_TRACE(len);
    ASSERT_EQ(1, open_log(settings));
    const size_t opened = read_file("VESKAMSG.LOG").size();
    EXPECT_TRUE(log_msg_without_memory(std::string(len, 'x')));
    EXPECT_EQ("[ 6/15/94  9: 5: 3] VESKA: " + std::string(1024 - 27, 'x') + "\r\n",
              read_file("VESKAMSG.LOG").substr(opened));
    close_log();
    unlink("VESKAMSG.LOG");
  }
  // The loop closed the log, so there is nowhere to write and the result is false.
  EXPECT_FALSE(log_msg_without_memory("no log"));
}

TEST_F(LogTest, OverwriteDeletesTheOldLogAndSaysSoEvenWhenThereWasNone) {
  // The second pass removes the log left by the first, so the deletion line is expected with no
  // old file present.
  for (bool old_log : {true, false}) {
    SCOPED_TRACE(old_log);
    if (old_log) {
      test::write_file("VESKAMSG.LOG", "old contents\r\n");
    } else {
      ::unlink("VESKAMSG.LOG");
    }
    settings.overwrite_log = true;
    ASSERT_EQ(1, open_log(settings));
    close_log();
    const std::string p = "[ 6/15/94  9: 5: 3] VESKA: ";
    EXPECT_EQ(p + "Old VESKAMSG.LOG was deleted.\r\n" + p + "File VESKAMSG.LOG opened.\r\n\n",
              read_file("VESKAMSG.LOG"));
  }
}

TEST_F(LogTest, VerboseEchoesTheMessageWithoutDateOrTime) {
  settings.verbose = true;
  ASSERT_EQ(1, open_log(settings));
  log_msg("50% done");
  close_log();
  // Each echo starts with LF CR instead of ending in a line break, and the percent sign passes
  // through as text.
  EXPECT_EQ("\n\rVESKA: File VESKAMSG.LOG opened.\n\rVESKA: 50% done", fakes.con.out);
}

TEST_F(LogTest, LogThatCannotBeOpenedIsReportedOnTheConsole) {
  // A directory in the log's place cannot be opened for writing.
  ASSERT_EQ(0, mkdir("VESKAMSG.LOG", 0755));
  EXPECT_EQ(0, open_log(settings));
  // Error 21 is EISDIR on Linux, which opening a directory for writing gives.
  EXPECT_EQ(
      "ERROR: Cannot open VESKAMSG.LOG, cannot continue.  Program terminated."
      "\r\nVESKA FATAL ERROR! cannot open log file, error 21",
      fakes.con.out);
}

TEST_F(LogTest, FailedWriteIsReportedInsteadOfTheEcho) {
  settings.verbose = true;
  ASSERT_EQ(1, open_log(settings));
  // Drops the echo of the opening line, so only the failure report is left to compare.
  fakes.con.out.clear();
  // A log handle that was closed under us makes every write fail.
  close_log();
  log_msg("lost");
  const std::string line = "[ 6/15/94  9: 5: 3] VESKA: lost\r\n";
  // The report carries the whole line with its CR LF, then its length, here 27 + 4 + 2 = 33, then
  // write's result and the error text.
  EXPECT_EQ("\n\rwrite(lfp," + line + "," + std::to_string(line.size()) +
                ") unsuccessful. (-1, Bad file descriptor)",
            fakes.con.out);
}

// A byte from outside (a file name, a list entry, article text) that a
// terminal would act on is shown as \xHH; the rest stays as it is. Article
// text keeps its CR, so a CR LF line echoes as it stands.
TEST(Escaped, ControlBytesBecomeHexEscapes) {
  using namespace std::string_literals;
  struct case_t {
    const char* what;
    // A std::string rather than a C string, so that the NUL case keeps all three of its bytes.
    std::string raw;
    std::string shown;          // escaped()
    std::string shown_article;  // escaped_article()
  };
  const case_t cases[] = {
      {"a plain name", "NEWS1.BAG", "NEWS1.BAG", "NEWS1.BAG"},
      {"nothing", "", "", ""},
      {"TAB is kept", "x\ty", "x\ty", "x\ty"},
      {"CR is escaped, kept in article text", "#! rnews 40\r", "#! rnews 40\\x0D", "#! rnews 40\r"},
      {"LF", "A\necho INJECTED #\nZ.BAG", "A\\x0Aecho INJECTED #\\x0AZ.BAG",
       "A\\x0Aecho INJECTED #\\x0AZ.BAG"},
      {"ESC, in upper-case hex", "\x1b[2Jcomp.os", "\\x1B[2Jcomp.os", "\\x1B[2Jcomp.os"},
      {"NUL", "a\0b"s, "a\\x00b", "a\\x00b"},
      {"the first and last of the low control bytes", "\x01\x1f", "\\x01\\x1F", "\\x01\\x1F"},
      {"DEL, between printable bytes", " ~\x7f", " ~\\x7F", " ~\\x7F"},
      {"bytes from 0x80 up are kept", "\x80\x9b\xc3\xa9\xff", "\x80\x9b\xc3\xa9\xff",
       "\x80\x9b\xc3\xa9\xff"},
      {"a backslash is kept as it is", "C:\\x41", "C:\\x41", "C:\\x41"},
      {"percent signs are text", "%n%s%d", "%n%s%d", "%n%s%d"},
  };
  // Both functions get the same raw bytes; the expected texts differ only in the CR case.
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.shown, escaped(c.raw));
    EXPECT_EQ(c.shown_article, escaped_article(c.raw));
  }
}

}  // namespace
}  // namespace veska
