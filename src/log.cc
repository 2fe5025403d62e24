#include "log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "format.h"
#include "platform/platform.h"

namespace veska {
namespace {

int lfp = -1;                                // the log's handle from open_log to close_log
const run_settings* run_switches = nullptr;  // the run's settings, from open_log on

// A stamp's text, formatted again only when the clock reads otherwise.
class stamp {
 public:
  explicit stamp(const char* fmt) : fmt_(fmt) {}
  const std::string& of(const local_time& t, int a, int b, int c) {
    if (text_.empty() || std::memcmp(&t, &at_, sizeof t) != 0) {
      text_ = format(fmt_, a, b, c);
      at_ = t;
    }
    return text_;
  }

 private:
  const char* fmt_;
  local_time at_{};
  std::string text_;
};

constexpr char kDateFormat[] = "%2d/%2d/%2d";  // month, day, year - 1900
constexpr char kTimeFormat[] = "%2d:%2d:%2d";  // hour, minute, second
constexpr char kLineTag[] = "] VESKA: ";       // after "[" date " " time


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

std::string date_stamp() {
  local_time t = the_clock().now();
  static stamp date_text(kDateFormat);  // made at the first stamp
  return date_text.of(t, t.month, t.day, t.year - 1900);
}

std::string time_stamp() {
  local_time t = the_clock().now();
  static stamp time_text(kTimeFormat);
  return time_text.of(t, t.hour, t.minute, t.second);
}

void log_msg(std::string_view msg) {
  // The date is read before the time, as the line shows them.
  std::string date = date_stamp();
  std::string time = time_stamp();
  std::string line = "[" + date + " " + time + kLineTag;
  line.append(msg);
  line += "\r\n";
  // One write per line, so the log is whole up to the last line however
  // the run ends; a short write still stored part of it and counts as done.
  ssize_t n = write_once(lfp, line.data(), line.size());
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

bool log_msg_without_memory(std::string_view msg) {
  if (lfp < 0) return false;
  // Static: the stack of a thread that ran out of memory may be short too.
  constexpr size_t kRoom = 1024;  // bytes of the line before its CR LF
  static char line[kRoom + 2];
  const local_time t = the_clock().now();
  size_t n = 0;
  // Each piece goes after the last, as much of it as fits; its terminator
  // lands where the next piece, or the CR LF, goes.
  auto add = [&](int wrote) {
    if (wrote > 0) n += std::min(static_cast<size_t>(wrote), kRoom - n);
  };
  add(std::snprintf(line, kRoom + 1, "["));
  add(std::snprintf(line + n, kRoom + 1 - n, kDateFormat, t.month, t.day, t.year - 1900));
  add(std::snprintf(line + n, kRoom + 1 - n, " "));
  add(std::snprintf(line + n, kRoom + 1 - n, kTimeFormat, t.hour, t.minute, t.second));
  add(std::snprintf(line + n, kRoom + 1 - n, "%s%.*s", kLineTag, static_cast<int>(msg.size()),
                    msg.data()));
  line[n++] = '\r';
  line[n++] = '\n';
  write_once(lfp, line, n);
  if (run_switches->verbose) {
    the_console().print("\n\rVESKA: ");
    the_console().print(msg);
  }
  return true;
}

void close_log() {
  write_once(lfp, "\n", 1);
  close_file(lfp);
  lfp = -1;
}

}  // namespace veska
