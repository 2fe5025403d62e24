// The activity log, VESKAMSG.LOG in the current directory: one time-stamped
// line per event, appended by one write each, echoed on the console in
// verbose mode.
#ifndef VESKA_LOG_H_
#define VESKA_LOG_H_

#include <span>
#include <string>
#include <string_view>

#include "settings.h"

namespace veska {

inline constexpr char kLogName[] = "VESKAMSG.LOG";

// Opens the log (deleting it first with /O) and logs its opening. Returns 1
// when the log is open; 0, after printing why on the console, when not.
// Every line is echoed on the console while `settings` says verbose;
// `settings` must outlive the log.
int open_log(const run_settings& settings);

// Appends one line holding `msg` to the log and, in verbose mode, echoes
// it on the console. A failed write prints a console message instead and
// the run goes on. Call only while the log is open.
void log_msg(std::string_view msg);

// Appends a line for each of `msgs`, in order, as log_msg would one after
// the other, but in one write where it can: the lines of one batch file
// that the walk tells at once. Lines the write did not begin are logged
// one by one, each telling its own failure.
void log_msgs(std::span<const std::string_view> msgs);

// Appends one line holding `msg` as log_msg does, without allocating, for
// the end of a run that has no memory left; a message too long for the
// line is cut short. False when the log is not open.
bool log_msg_without_memory(std::string_view msg);

// The same, as the run's last line: once a line being written meanwhile is
// done, no thread writes the log again. For the end of the process.
bool log_last_line_without_memory(std::string_view msg);

// Writes the lone line feed that ends a normal run's lines and closes the log.
void close_log();

// Text from outside the program (a file name, a path, a list entry) as it
// may be shown in the log or on a terminal: every control byte (0x00-0x1F
// and 0x7F) but TAB is written as "\xHH" with two upper-case hex digits, so
// that no name can forge a line or send a terminal an escape sequence.
// Every other byte, 0x80-0xFF, blanks and backslashes included, stays.
std::string escaped(std::string_view outside);
// The same for article text echoed on the console, which keeps its CR as
// well: a batch line or header line of a CR LF batch ends in one.
std::string escaped_article(std::string_view text);

// Tells on standard error, in one line, why the run cannot go on:
// "veska: " and `what` failed (outside text in it already escaped), ": "
// and `why`, such as the system's text for the error. The log and the
// console say the rest.
void report_failure(std::string_view what, std::string_view why);

// "%2d/%2d/%2d" (month, day, year - 1900) and "%2d:%2d:%2d" of the clock.
std::string date_stamp();
std::string time_stamp();

}  // namespace veska

#endif  // VESKA_LOG_H_
