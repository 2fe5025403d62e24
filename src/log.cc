#include "log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "settings.h"

namespace veska {
namespace {

int lfp = -1;  // the log's handle from open_log to close_log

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

stamp date_text(kDateFormat);
stamp time_text(kTimeFormat);

}  // namespace

int open_log() {
  bool deleted = false;
  if (settings.overwrite_log) {
    // There may be no old log; the line below is logged all the same.
    remove_file(kLogName);
    deleted = true;
  }
  lfp = open_append(kLogName);
  if (lfp < 0) {
    int err = last_error();
    the_console().print(
        format("ERROR: Cannot open %s, cannot continue.  Program terminated.", kLogName));
    the_console().print(format("\r\nVESKA FATAL ERROR! cannot open log file, error %d", err));
    return 0;
  }
  if (deleted) log_msg("Old VESKAMSG.LOG was deleted.");
  log_msg(format("File %s opened.", kLogName));
  return 1;
}

std::string date_stamp() {
  local_time t = the_clock().now();
  return date_text.of(t, t.month, t.day, t.year - 1900);
}

std::string time_stamp() {
  local_time t = the_clock().now();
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
  if (settings.verbose) {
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
  if (settings.verbose) {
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
