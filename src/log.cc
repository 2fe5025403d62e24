#include "log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "format.h"
#include "platform/platform.h"

namespace veska {
namespace {

int lfp = -1;                                // the log's handle from open_log to close_log
// Held around each write of lines, so that the line a thread ends the run
// with (log_last_line_without_memory) is the log's last: no other thread
// writes after it.
std::atomic_flag log_busy = ATOMIC_FLAG_INIT;

ssize_t write_lines(const char* data, size_t len) {
  while (log_busy.test_and_set(std::memory_order_acquire)) pause_in_wait();
  const ssize_t n = write_once(lfp, data, len);
  log_busy.clear(std::memory_order_release);
  return n;
}
const run_settings* run_switches = nullptr;  // the run's settings, from open_log on

constexpr char kDateFormat[] = "%2d/%2d/%2d";  // month, day, year - 1900
constexpr char kTimeFormat[] = "%2d:%2d:%2d";  // hour, minute, second
constexpr char kLineTag[] = "] VESKA: ";       // after "[" date " " time

// Room for a stamp's text: three numbers of up to 11 characters, two
// separators and the terminator.
constexpr size_t kStampRoom = 40;
// Room for what a log line holds besides its message: "[", the two stamps,
// " ", the tag and the CR LF.
constexpr size_t kLeadRoom = 2 * kStampRoom + sizeof kLineTag + 3;

size_t put_stamp(char* buf, const char* fmt, int a, int b, int c) {
  const int n = std::snprintf(buf, kStampRoom, fmt, a, b, c);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), kStampRoom - 1);
}

// The date and the time stamp of `t`, put into the kStampRoom bytes at
// `buf`: their length.
size_t put_date(char* buf, const local_time& t) {
  return put_stamp(buf, kDateFormat, t.month, t.day, t.year - 1900);
}
size_t put_time(char* buf, const local_time& t) {
  return put_stamp(buf, kTimeFormat, t.hour, t.minute, t.second);
}

// The log line "[" date " " time "] VESKA: " msg "\r\n", put into `buf` of
// `room` bytes (at least 2) without allocating: its length. What does not
// fit of the line is cut before its CR LF, which it always keeps.
size_t put_log_line(char* buf, size_t room, std::string_view date, std::string_view time,
                    std::string_view msg) {
  const size_t text_room = room - 2;
  size_t n = 0;
  for (const std::string_view piece : {std::string_view("["), date, std::string_view(" "), time,
                                       std::string_view(kLineTag), msg}) {
    const size_t k = std::min(piece.size(), text_room - n);
    std::memcpy(buf + n, piece.data(), k);
    n += k;
  }
  buf[n++] = '\r';
  buf[n++] = '\n';
  return n;
}

// A stamp's text, put again only when the clock reads otherwise; its room
// is its own.
class stamp {
 public:
  using put_fn = size_t (*)(char*, const local_time&);
  explicit constexpr stamp(put_fn put) : put_(put) {}
  std::string_view of(const local_time& t) {
    if (len_ == 0 || std::memcmp(&t, &at_, sizeof t) != 0) {
      len_ = put_(text_, t);
      at_ = t;
    }
    return {text_, len_};
  }

 private:
  put_fn put_;
  local_time at_{};
  char text_[kStampRoom] = {};
  size_t len_ = 0;
};

// The stamps of log_msg, which runs in the main thread only.
constinit stamp date_text(put_date);
constinit stamp time_text(put_time);

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string escape_controls(std::string_view text, bool keep_cr) {
  auto kept = [keep_cr](unsigned char c) {
    return !is_control(c) || c == '\t' || (keep_cr && c == '\r');
  };
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out += ch;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string escaped(std::string_view outside) { return escape_controls(outside, false); }

std::string escaped_article(std::string_view text) { return escape_controls(text, true); }

void report_failure(std::string_view what, std::string_view why) {
  std::string line = "veska: ";
  line.append(what);
  line += ": ";
  line += escaped(why);
  line += '\n';
  // Nothing more can be done when standard error cannot take it.
  write_all(kStandardError, line.data(), line.size());
}

int open_log(const run_settings& settings) {
  run_switches = &settings;
  bool deleted = false;
  if (settings.overwrite_log) {
    // There may be no old log; the line below is logged all the same.
    remove_file(kWorkDir, kLogName);
    deleted = true;
  }
  lfp = open_log_file(kLogName);
  if (lfp < 0) {
    int err = last_error();
    the_console().print(
        format("ERROR: Cannot open %s, cannot continue.  Program terminated.", kLogName));
    the_console().print(format("\r\nVESKA FATAL ERROR! cannot open log file, error %d", err));
    report_failure(format("cannot open %s", kLogName), error_text(err));
    return 0;
  }
  if (deleted) log_msg("Old VESKAMSG.LOG was deleted.");
  log_msg(format("File %s opened.", kLogName));
  return 1;
}

std::string date_stamp() { return std::string(date_text.of(the_clock().now())); }

std::string time_stamp() { return std::string(time_text.of(the_clock().now())); }

void log_msg(std::string_view msg) {
  // The date is read before the time, as the line shows them.
  const std::string_view date = date_text.of(the_clock().now());
  const std::string_view time = time_text.of(the_clock().now());
  std::string line(kLeadRoom + msg.size(), '\0');
  line.resize(put_log_line(line.data(), line.size(), date, time, msg));
  // One write per line, so the log is whole up to the last line however
  // the run ends; a short write still stored part of it and counts as done.
  ssize_t n = write_lines(line.data(), line.size());
  if (n <= 0) {
    int err = n < 0 ? last_error() : 0;
    std::string why = n < 0 ? std::string(strerror(err)) : std::string("nothing written");
    the_console().print(format("\n\rwrite(lfp,%s,%d) unsuccessful. (%d, %s)", line.c_str(),
                               static_cast<int>(line.size()), static_cast<int>(n), why.c_str()));
    return;
  }
  if (run_switches->verbose) {
    std::string echo = "\n\rVESKA: ";
    echo.append(msg);
    the_console().print(echo);
  }
}

void log_msgs(std::span<const std::string_view> msgs) {
  // Echoed lines go one by one, between whatever else the console shows.
  if (run_switches->verbose || msgs.size() < 2) {
    for (const std::string_view msg : msgs) log_msg(msg);
    return;
  }
  const std::string_view date = date_text.of(the_clock().now());
  const std::string_view time = time_text.of(the_clock().now());
  size_t room = 0;
  for (const std::string_view msg : msgs) room += kLeadRoom + msg.size();
  std::string lines(room, '\0');
  std::vector<size_t> starts;
  starts.reserve(msgs.size());
  size_t used = 0;
  for (const std::string_view msg : msgs) {
    starts.push_back(used);
    used += put_log_line(lines.data() + used, room - used, date, time, msg);
  }
  size_t done = 0;
  while (done < used) {
    const ssize_t n = write_lines(lines.data() + done, used - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A line the writes began is stored, in part at least, as a short write
  // of log_msg's own counts as done.
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (starts[i] >= done) log_msg(msgs[i]);
  }
}

bool log_msg_without_memory(std::string_view msg) {
  if (lfp < 0) return false;
  // Static: the stack of a thread that ran out of memory may be short too.
  // Its own stamps: another thread may be in log_msg meanwhile.
  constexpr size_t kRoom = 1024;  // bytes of the line before its CR LF
  static char line[kRoom + 2];
  static char date[kStampRoom];
  static char time[kStampRoom];
  const local_time t = the_clock().now();
  const std::string_view date_text_now(date, put_date(date, t));
  const std::string_view time_text_now(time, put_time(time, t));
  const size_t n = put_log_line(line, sizeof line, date_text_now, time_text_now, msg);
  write_once(lfp, line, n);
  if (run_switches->verbose) {
    the_console().print("\n\rVESKA: ");
    the_console().print(msg);
  }
  return true;
}

bool log_last_line_without_memory(std::string_view msg) {
  // Taken for good: the process ends after this line.
  while (log_busy.test_and_set(std::memory_order_acquire)) pause_in_wait();
  return log_msg_without_memory(msg);
}

void close_log() {
  write_once(lfp, "\n", 1);
  close_file(lfp);
  lfp = -1;
}

}  // namespace veska
