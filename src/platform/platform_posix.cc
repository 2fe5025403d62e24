// The Linux services behind platform.h: POSIX files and directories, the
// controlling terminal as keyboard, the console tone ioctl as speaker,
// local time as clock and standard output as console.
#include <dirent.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace veska {
namespace {

// ---- Terminal state shared with the signal handler ------------------------

int tty_fd = -1;           // the controlling terminal, or -1
bool tty_raw = false;      // we changed its mode
struct termios tty_saved;  // its mode before we changed it
bool session_started = false;

// The temporary output file to remove on a signal: a fixed buffer, since
// the handler may not allocate.
char pending_temp[4096];
volatile sig_atomic_t have_pending_temp = 0;

bool tty_in_foreground() {
  if (tty_fd < 0) return false;
  pid_t fg = tcgetpgrp(tty_fd);
  return fg != -1 && fg == getpgrp();
}

void restore_tty() {
  if (tty_raw) {
    tcsetattr(tty_fd, TCSANOW, &tty_saved);
    tty_raw = false;
  }
}

void speaker_silence() {
  if (tty_fd >= 0) ioctl(tty_fd, KIOCSOUND, 0);
}

void make_tty_raw() {
  struct termios raw = tty_saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(tty_fd, TCSANOW, &raw) == 0) tty_raw = true;
}

volatile sig_atomic_t tty_wanted_raw = 0;  // the run keeps the terminal in key mode

// Ctrl-Z: hand the shell its terminal back as it was, then stop.
extern "C" void on_stop_signal(int) {
  int saved_errno = errno;
  restore_tty();
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);  // delivered, stopping us, once this handler returns
  errno = saved_errno;
}

// Resumed: take key mode back if we are in the foreground again.
extern "C" void on_continue_signal(int) {
  int saved_errno = errno;
  signal(SIGTSTP, on_stop_signal);
  if (tty_wanted_raw && !tty_raw && tty_in_foreground()) make_tty_raw();
  errno = saved_errno;
}

extern "C" void on_fatal_signal(int sig) {
  if (have_pending_temp) unlink(pending_temp);
  speaker_silence();
  restore_tty();
  signal(sig, SIG_DFL);
  raise(sig);
}

// ---- The real services ----------------------------------------------------

class system_clock final : public clock_source {
 public:
  local_time now() override {
    time_t t = time(nullptr);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) std::memset(&tm, 0, sizeof tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }
};

// Keys come from the controlling terminal, never standard input, and only
// while the program owns the terminal's foreground: in the background, from
// cron or without a terminal, no key is ever waiting.
class tty_keyboard final : public keyboard {
 public:
  bool key_waiting() override {
    if (!tty_raw || !tty_in_foreground()) return false;
    struct pollfd p = {tty_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

  int read_key() override {
    if (!key_waiting()) return -1;
    unsigned char keys[16];
    ssize_t n = read(tty_fd, keys, sizeof keys);
    if (n <= 0) return -1;
    // A lone ESC is the ESC key; ESC followed at once by more bytes is a
    // function or arrow key's sequence, taken whole as one other key.
    if (keys[0] == kEscKey && n > 1) return 0;
    return keys[0];
  }
};

// The console's tone generator, where the terminal is a Linux virtual
// console; silent elsewhere. The waits happen either way.
class console_speaker final : public speaker {
 public:
  void tone(unsigned hz) override {
    if (tty_fd >= 0 && hz > 0) ioctl(tty_fd, KIOCSOUND, 1193180 / hz);
  }
  void off() override { speaker_silence(); }
  void wait_ms(unsigned ms) override {
    the_console().flush();
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
};

// Standard output, byte for byte; colours as ANSI sequences only when it is
// a terminal, so redirected output holds the texts alone.
class stdout_console final : public console {
 public:
  void print(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
  void color(int c) override {
    if (!use_colors()) return;
    // PC colour numbers to ANSI: the PC's RGB bit order is BGR.
    static const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int code = (c & 8) != 0 ? 90 + ansi[c & 7] : 30 + ansi[c & 7];
    std::fprintf(stdout, "\x1b[%dm", code);
    colored_ = true;
  }
  void flush() override {
    if (colored_ && ending_) {
      std::fputs("\x1b[0m", stdout);
      colored_ = false;
    }
    std::fflush(stdout);
  }
  void set_ending() { ending_ = true; }

 private:
  bool use_colors() {
    if (colors_ < 0) colors_ = isatty(STDOUT_FILENO) ? 1 : 0;
    return colors_ == 1;
  }
  int colors_ = -1;
  bool colored_ = false;
  bool ending_ = false;
};

// Ready before any constructor of the program runs, so that the batch
// reader's start-up message about memory can already be printed.
constinit system_clock real_clock;
constinit tty_keyboard real_keyboard;
constinit console_speaker real_speaker;
constinit stdout_console real_console;

constinit clock_source* cur_clock = &real_clock;
constinit keyboard* cur_keyboard = &real_keyboard;
constinit speaker* cur_speaker = &real_speaker;
constinit console* cur_console = &real_console;

}  // namespace

clock_source& the_clock() { return *cur_clock; }
keyboard& the_keyboard() { return *cur_keyboard; }
speaker& the_speaker() { return *cur_speaker; }
console& the_console() { return *cur_console; }
void set_clock(clock_source* c) { cur_clock = c != nullptr ? c : &real_clock; }
void set_keyboard(keyboard* k) { cur_keyboard = k != nullptr ? k : &real_keyboard; }
void set_speaker(speaker* s) { cur_speaker = s != nullptr ? s : &real_speaker; }
void set_console(console* c) { cur_console = c != nullptr ? c : &real_console; }

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s;
  if (n > 0) {
    s.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(s.data(), s.size(), fmt, ap2);
    s.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return s;
}

// ---- Process ---------------------------------------------------------------

void start_session() {
  if (session_started) return;
  session_started = true;

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }

  // The console is a report of the work, not the work: a reader that goes
  // away (veska ... | head) must not end the run halfway through a file.
  signal(SIGPIPE, SIG_IGN);

  tty_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty_fd < 0) return;
  // Never stop on terminal access if we are moved to the background.
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  if (!tty_in_foreground()) return;
  if (tcgetattr(tty_fd, &tty_saved) != 0) return;
  // Block the handled signals so none runs between the change and the flag.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  make_tty_raw();
  tty_wanted_raw = tty_raw ? 1 : 0;
  if (tty_wanted_raw) {
    signal(SIGTSTP, on_stop_signal);
    signal(SIGCONT, on_continue_signal);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void end_session() {
  speaker_silence();
  if (tty_wanted_raw) {
    tty_wanted_raw = 0;
    signal(SIGTSTP, SIG_DFL);
  }
  restore_tty();
  real_console.set_ending();
  the_console().flush();
  real_console.flush();
}

void exit_program(int code) {
  if (have_pending_temp) {
    unlink(pending_temp);
    have_pending_temp = 0;
  }
  end_session();
  std::exit(code);
}

void set_pending_temp(const std::string& path) {
  have_pending_temp = 0;
  size_t n = std::min(path.size(), sizeof pending_temp - 1);
  std::memcpy(pending_temp, path.data(), n);
  pending_temp[n] = '\0';
  // A path too long for the buffer cannot be removed by the handler; the
  // normal exits remove it through the caller.
  have_pending_temp = n == path.size() ? 1 : 0;
}

void clear_pending_temp() { have_pending_temp = 0; }

// ---- Paths -----------------------------------------------------------------

bool full_path(std::string_view name, std::string& out) {
  std::string whole;
  if (name.empty() || name.front() != '/') {
    std::vector<char> cwd(4096);
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE || cwd.size() > (1u << 20)) return false;
      cwd.resize(cwd.size() * 2);
    }
    // getcwd marks an unreachable directory with a leading "(unreachable)".
    if (cwd[0] != '/') return false;
    whole = cwd.data();
    whole += '/';
  }
  whole.append(name);

  std::vector<std::string_view> parts;
  std::string_view rest(whole);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  out.clear();
  for (std::string_view p : parts) {
    out += '/';
    out.append(p);
  }
  if (out.empty()) out.push_back('/');
  return true;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p.append(name);
  return p;
}

// ---- Directory search ------------------------------------------------------

std::vector<std::string> find_files(const std::string& pattern) {
  std::vector<std::string> names;
  const size_t slash = pattern.rfind('/');
  if (slash == std::string::npos || pattern.compare(slash + 1, 1, "*") != 0) return names;
  const std::string dir = slash == 0 ? std::string("/") : pattern.substr(0, slash);
  const std::string_view suffix = std::string_view(pattern).substr(slash + 2);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.empty() || name.front() == '.' || name.size() < suffix.size()) continue;
    std::string_view tail = name.substr(name.size() - suffix.size());
    bool same = std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
      auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      };
      return lower(a) == lower(b);
    });
    if (!same) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- File handles ----------------------------------------------------------

int open_read(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int open_read_update(const std::string& path) { return open(path.c_str(), O_RDWR | O_CLOEXEC); }

int open_append(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

int open_new(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

ssize_t read_block(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t write_once(int fd, const char* buf, size_t len) {
  for (;;) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void close_file(int fd) {
  if (fd >= 0) close(fd);
}

bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0; }

bool rename_file(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

bool sync_file(int fd) { return fsync(fd) == 0; }

bool sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // A file system that cannot sync a directory (EINVAL) has nothing more
  // to write for it; only a real failure counts.
  bool ok = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return ok;
}

int64_t file_length(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool at_file_end(int fd) {
  off_t pos = lseek(fd, 0, SEEK_CUR);
  int64_t len = file_length(fd);
  if (pos < 0 || len < 0) return true;
  return static_cast<int64_t>(pos) >= len;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int last_error() { return errno; }

}  // namespace veska
