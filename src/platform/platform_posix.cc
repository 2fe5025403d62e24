// The Linux services behind platform.h: POSIX files and directories, the
// controlling terminal as keyboard, the console tone ioctl as speaker,
// local time as clock and standard output as console.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/kd.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "keys.h"
#include "platform/platform.h"

namespace veska {
namespace {

// ---- Terminal state shared with the signal handler ------------------------

int tty_fd = -1;           // the controlling terminal, or -1
bool tty_raw = false;      // we changed its mode
struct termios tty_saved;  // its mode before we changed it
bool session_started = false;

// The temporary output files to remove on a signal, one for each file
// being written at once: each name in a held directory, in a fixed
// buffer, since the handler may not allocate. A slot is free, being
// filled, or set; only a set one is removed.
struct pending_slot {
  char name[4096];
  int dir = AT_FDCWD;
  std::atomic<int> state{0};
};
constexpr int kSlotFree = 0;
constexpr int kSlotFilling = 1;
constexpr int kSlotSet = 2;
constexpr int kPendingSlots = 64;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");
pending_slot pending_temps[kPendingSlots];

// Set when the process begins to end: no temporary file is made after it.
std::atomic<bool> temps_closed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");

// Removes every pending temporary file, once a file another thread is making
// meanwhile is made; safe in a signal handler. A slot being filled longer
// than a second is left: its thread may be the one the handler interrupted.
void remove_pending_temps() {
  temps_closed.store(true);
  for (pending_slot& p : pending_temps) {
    int state = p.state.load();
    for (int waits = 0; state == kSlotFilling && waits < 1000; ++waits) {
      const timespec ms = {0, 1000000};
      nanosleep(&ms, nullptr);
      state = p.state.load();
    }
    if (state == kSlotSet) unlinkat(p.dir, p.name, 0);
  }
}

// Held by a thread that fills a slot's name or looks for a name among the
// slots, so that no thread reads a name another is writing; never by the
// signal handler, which reads only slots that are set.
std::mutex pending_names;

// Takes a slot for the temporary file `name` of `dir` before the file is
// made, so that an end of the process meanwhile waits to remove it; nullptr
// when no slot holds it (set_pending_temp).
pending_slot* take_pending_slot(int dir, const std::string& name) {
  if (name.size() >= sizeof pending_temps[0].name) return nullptr;
  std::lock_guard<std::mutex> lock(pending_names);
  for (pending_slot& p : pending_temps) {
    int expected = kSlotFree;
    if (!p.state.compare_exchange_strong(expected, kSlotFilling)) continue;
    std::memcpy(p.name, name.data(), name.size());
    p.name[name.size()] = '\0';
    p.dir = dir;
    return &p;
  }
  return nullptr;
}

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

// The read leases on the inputs being read, one for each input a worker
// holds: the handle (-1: a free slot), and whether someone opened that file
// for writing since the lease was taken.
struct lease_slot {
  std::atomic<int> fd{-1};
  std::atomic<int> broken{0};
};
constexpr int kLeaseSlots = 64;
lease_slot leases[kLeaseSlots];

// A writer opened a leased file: note which, and give its lease up at once
// so the writer goes on without waiting for the lease to time out. A lease
// being broken shows as the lease it is broken to: none.
extern "C" void on_lease_break(int) {
  int saved_errno = errno;
  for (lease_slot& l : leases) {
    const int fd = l.fd.load();
    if (fd < 0 || l.broken.load() != 0 || fcntl(fd, F_GETLEASE) == F_RDLCK) continue;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    l.broken.store(1);
  }
  errno = saved_errno;
}

extern "C" void on_fatal_signal(int sig) {
  // The signal raised again ends the process once this handler returns.
  int saved_errno = errno;
  remove_pending_temps();
  speaker_silence();
  restore_tty();
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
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
// cron or without a terminal, no key is ever waiting. All that waits on the
// terminal is read at once and kept, and handed out one key at a time, so
// that keys typed ahead are each read by a test of their own.
class tty_keyboard final : public keyboard {
 public:
  bool key_waiting() override {
    return keys_.has_key() || keys_.has_unfinished() || terminal_has_input();
  }

  int read_key() override {
    if (!keys_.has_key()) {
      // A key left unfinished by a take that stopped short is finished by
      // what waits now, or ends as it stands when nothing does.
      if (terminal_has_input()) {
        take_waiting();
      } else {
        keys_.settle();
      }
    }
    return keys_.next();
  }

  // Keys read but not handed out belong to this run; they go with it.
  void drop_kept() { keys_.clear(); }

 private:
  // The terminal's own input queue holds 4096 bytes: one take empties it
  // unless keys arrive as fast as they are read.
  static constexpr size_t kMaxTake = 4096;

  bool terminal_has_input() {
    if (!tty_raw || !tty_in_foreground()) return false;
    struct pollfd p = {tty_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

  // Reads what waits on the terminal into the kept keys. A read that fails
  // (the terminal hung up) gives no more keys, but the bytes read before it
  // stay keys.
  void take_waiting() {
    char buf[256];
    size_t taken = 0;
    for (;;) {
      const ssize_t n = read(tty_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nothing more waiting, or no more to be had
      keys_.add(std::string_view(buf, static_cast<size_t>(n)));
      taken += static_cast<size_t>(n);
      // A short read took all that was waiting.
      if (static_cast<size_t>(n) < sizeof buf) break;
      // More waits: a key cut off here is finished by the next take.
      if (taken >= kMaxTake) return;
    }
    keys_.settle();
  }

  key_splitter keys_;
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

  // A lease break is told by SIGIO; calls it interrupts are restarted.
  struct sigaction lease_sa;
  std::memset(&lease_sa, 0, sizeof lease_sa);
  lease_sa.sa_handler = on_lease_break;
  lease_sa.sa_flags = SA_RESTART;
  sigemptyset(&lease_sa.sa_mask);
  sigaction(SIGIO, &lease_sa, nullptr);

  // The console is a report of the work, not the work: a reader that goes
  // away (veska ... | head) must not end the run halfway through a file.
  signal(SIGPIPE, SIG_IGN);
  // A file grown past the size limit (ulimit -f) is a failed write, EFBIG,
  // reported and cleaned up as any other; the signal would end the run
  // with its temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);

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

namespace {

// The terminal, speaker and console as the run found them, with what was
// printed handed over.
void leave_terminal() {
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

}  // namespace

void end_session() {
  leave_terminal();
  real_keyboard.drop_kept();
}

void exit_program(int code) {
  remove_pending_temps();
  clear_pending_temp();
  end_session();
  std::exit(code);
}

void exit_at_once(int code) {
  remove_pending_temps();
  // The keys kept go with the process; the main thread may be taking more.
  leave_terminal();
  _exit(code);
}

int processors_to_run_on() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

long process_id() { return static_cast<long>(getpid()); }

int64_t steady_microseconds() {
  timespec t;
  // CLOCK_MONOTONIC cannot fail with a valid timespec.
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

unsigned processor_vector_bits() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return 512;
  if (__builtin_cpu_supports("avx2")) return 256;
  return 128;
#else
  return 0;
#endif
}

void pause_in_wait() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// The calling thread keeps every signal from itself for good, so that
// nothing need hold them off around a step.
namespace {
thread_local bool all_signals_blocked = false;
}  // namespace

void block_signals_in_thread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  all_signals_blocked = true;
}

void set_pending_temp(int dir, const std::string& name) {
  // A name too long for the buffer cannot be removed by the handler; the
  // normal exits remove it through the caller. So can a name for which no
  // slot is free, which more files written at once than slots would need.
  if (pending_slot* p = take_pending_slot(dir, name)) p->state.store(kSlotSet);
}

void clear_pending_temp(const std::string& name) {
  std::lock_guard<std::mutex> lock(pending_names);
  for (pending_slot& p : pending_temps) {
    if (p.state.load() == kSlotSet && name == p.name) {
      p.state.store(kSlotFree);
      return;
    }
  }
}

void clear_pending_temp() {
  for (pending_slot& p : pending_temps) {
    int expected = kSlotSet;
    p.state.compare_exchange_strong(expected, kSlotFree);
  }
}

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

// ---- Guarded opens -------------------------------------------------------------

static_assert(kWorkDir == AT_FDCWD, "kWorkDir stands for AT_FDCWD");

namespace {

open_result result_of(int err) {
  if (err == ENOENT || err == ENOTDIR) return open_result::missing;
  return open_result::failed;
}

int give_up(int fd, int err, open_result result, open_result& why) {
  if (fd >= 0) close(fd);
  errno = err;
  why = result;
  return -1;
}

// Opens `name` (one part of a path) in `dir` with `flags`, a final
// symbolic link followed only where it cannot cross an owner. The link is
// read from the very link whose owner is checked, and its text resolved
// from `dir`, so swapping the link meanwhile changes nothing.
int open_guarded(int dir, const std::string& name, int flags, mode_t mode, open_result& why) {
  flags |= O_CLOEXEC;
  int fd = openat(dir, name.c_str(), flags | O_NOFOLLOW, mode);
  if (fd >= 0) {
    why = open_result::opened;
    return fd;
  }
  const int err = errno;
  // A final link shows as ELOOP, or as ENOTDIR where a directory is asked for.
  if (err != ELOOP && err != ENOTDIR) return give_up(-1, err, result_of(err), why);
  const int link = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return give_up(-1, errno, result_of(errno), why);
  struct stat ls;
  if (fstat(link, &ls) != 0) return give_up(link, errno, open_result::failed, why);
  if (!S_ISLNK(ls.st_mode)) return give_up(link, err, result_of(err), why);
  char text[4096];
  const ssize_t n = readlinkat(link, "", text, sizeof text);
  if (n < 0) return give_up(link, errno, open_result::failed, why);
  close(link);
  if (static_cast<size_t>(n) == sizeof text)
    return give_up(-1, ENAMETOOLONG, open_result::failed, why);
  text[n] = '\0';

  const bool own = ls.st_uid == geteuid();
  if (!own) {
    // What the link names must exist and belong to the link's owner; it is
    // looked at before it is opened, so that no other owner's file or
    // device is even opened, and checked again once it is.
    struct stat ts;
    if (fstatat(dir, text, &ts, 0) != 0) return give_up(-1, errno, result_of(errno), why);
    if (ts.st_uid != ls.st_uid) return give_up(-1, ELOOP, open_result::link_refused, why);
    flags &= ~(O_CREAT | O_EXCL);
  }
  fd = openat(dir, text, flags, mode);
  if (fd < 0) return give_up(-1, errno, result_of(errno), why);
  struct stat ts;
  if (fstat(fd, &ts) != 0) return give_up(fd, errno, open_result::failed, why);
  if (!own && ts.st_uid != ls.st_uid) return give_up(fd, ELOOP, open_result::link_refused, why);
  why = open_result::opened;
  return fd;
}

// Keeps `fd` only when `kind_ok` holds for the file it is open on.
template <typename KindOk>
int of_kind(int fd, open_result& why, KindOk kind_ok) {
  if (fd < 0) return fd;
  struct stat st;
  if (fstat(fd, &st) != 0) return give_up(fd, errno, open_result::failed, why);
  if (!kind_ok(st.st_mode)) return give_up(fd, ENXIO, open_result::not_regular, why);
  return fd;
}

bool is_regular(mode_t m) { return S_ISREG(m); }

}  // namespace

std::string why_not_opened(open_result why, int err) {
  switch (why) {
    case open_result::link_refused:
      return "a link to another owner's file";
    case open_result::not_regular:
      return "not a regular file";
    case open_result::opened:
    case open_result::missing:
    case open_result::failed:
      break;
  }
  return error_text(err);
}

int hold_dir(const std::string& path, open_result& why) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return give_up(-1, errno, result_of(errno), why);
    why = open_result::opened;
    return fd;
  }
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  const int up = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (up < 0) return give_up(-1, errno, result_of(errno), why);
  const int fd = open_guarded(up, path.substr(slash + 1), O_RDONLY | O_DIRECTORY, 0, why);
  const int err = errno;
  close(up);
  errno = err;
  return fd;
}

namespace {
void take_state(const struct stat& st, file_id& id);
}  // namespace

int open_input(int dir, const std::string& name, open_result& why) {
  file_id id;
  return open_input(dir, name, why, id);
}

int open_input(int dir, const std::string& name, open_result& why, file_id& id) {
  const int fd = open_guarded(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, why);
  if (fd < 0) return fd;
  struct stat st;
  if (fstat(fd, &st) != 0) return give_up(fd, errno, open_result::failed, why);
  if (!is_regular(st.st_mode)) return give_up(fd, ENXIO, open_result::not_regular, why);
  take_state(st, id);
  return fd;
}

int open_list(const std::string& path, open_result& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return give_up(-1, errno, result_of(errno), why);
  why = open_result::opened;
  return of_kind(fd, why, is_regular);
}

int open_log_file(const std::string& name) {
  open_result why;
  return of_kind(open_guarded(AT_FDCWD, name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY,
                              0666, why),
                 why, [](mode_t m) { return S_ISREG(m) || S_ISCHR(m); });
}

int open_read(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// ---- Directory search ------------------------------------------------------

namespace {

bool ends_with_nocase(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  std::string_view tail = name.substr(name.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

// A directory stream of its own over the held directory `dir`, from its
// start; nullptr on failure.
DIR* list_dir(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return d;
}

}  // namespace

search_result find_files(int dir, std::string_view pattern, std::vector<std::string>& names) {
  names.clear();
  if (!pattern.starts_with('*')) return search_result::found;
  const std::string_view suffix = pattern.substr(1);
  DIR* d = list_dir(dir);
  if (d == nullptr) return search_result::failed;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno == 0) break;
      const int err = errno;
      closedir(d);
      errno = err;
      return search_result::failed;
    }
    std::string_view name(e->d_name);
    if (name.empty() || name.front() == '.' || !ends_with_nocase(name, suffix)) continue;
    // The entry's type, where the directory tells it, spares a status call
    // for each file; a link's target is looked at.
    if (e->d_type == DT_REG) {
      names.emplace_back(name);
      continue;
    }
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0) {
      // An entry removed since it was listed, or a link that leads nowhere,
      // is no file.
      if (errno == ENOENT || errno == ELOOP) continue;
      const int err = errno;
      closedir(d);
      errno = err;
      return search_result::failed;
    }
    if (S_ISREG(st.st_mode)) names.emplace_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return search_result::found;
}

// ---- File handles ----------------------------------------------------------

ssize_t read_block(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t read_at(int fd, char* buf, size_t len, int64_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t n =
        pread(fd, buf + got, len - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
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

bool cut_file(int fd, int64_t len) {
  int r;
  do {
    r = ftruncate(fd, static_cast<off_t>(len));
  } while (r < 0 && errno == EINTR);
  return r == 0 && lseek(fd, static_cast<off_t>(len), SEEK_SET) == static_cast<off_t>(len);
}

ssize_t write_once(int fd, const char* buf, size_t len) {
  for (;;) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool close_file(int fd) {
  if (fd < 0) return true;
  return close(fd) == 0;
}

int dup_handle(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool remove_file(int dir, const std::string& name) { return unlinkat(dir, name.c_str(), 0) == 0; }

bool rename_file(int dir, const std::string& from, const std::string& to) {
  return renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

namespace {

rename_result rename_with(int dir, const std::string& from, const std::string& to, unsigned flags) {
  if (renameat2(dir, from.c_str(), dir, to.c_str(), flags) == 0) return rename_result::done;
  // A file system, or a kernel, that knows no such rename refuses the flags.
  return errno == EINVAL || errno == ENOSYS ? rename_result::unsupported : rename_result::failed;
}

}  // namespace

rename_result exchange_files(int dir, const std::string& a, const std::string& b) {
  return rename_with(dir, a, b, RENAME_EXCHANGE);
}

rename_result rename_if_free(int dir, const std::string& from, const std::string& to) {
  return rename_with(dir, from, to, RENAME_NOREPLACE);
}

bool sync_file(int fd) { return fsync(fd) == 0; }

bool sync_dir(int dir) {
  // A file system that cannot sync a directory (EINVAL) has nothing more
  // to write for it; only a real failure counts.
  return fsync(dir) == 0 || errno == EINVAL;
}

namespace {

void take_state(const struct stat& st, file_id& id) {
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = static_cast<int64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.mode = st.st_mode & 0777;
  id.is_dir = S_ISDIR(st.st_mode);
}

}  // namespace

bool file_state(int fd, file_id& id) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  take_state(st, id);
  return true;
}

bool name_state(int dir, const std::string& name, file_id& id) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, 0) != 0) return false;
  take_state(st, id);
  return true;
}

bool name_exists(int dir, const std::string& name) {
  struct stat st;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int last_error() { return errno; }
void set_last_error(int err) { errno = err; }
bool error_is_no_entry(int err) { return err == ENOENT; }
bool error_is_not_directory(int err) { return err == ENOTDIR; }
bool error_is_already_there(int err) { return err == EEXIST; }

bool error_is_out_of_room(int err) {
  return err == ENOSPC || err == EDQUOT || err == EMFILE || err == ENFILE;
}

std::string error_text(int err) { return std::strerror(err); }

// ---- Temporary output files --------------------------------------------------

namespace {

// A write lock on the whole file, held by this open file description
// until it is closed; false when another holds one (or is taking it).
bool lock_whole_file(int fd, bool& supported) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  supported = true;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  // A file system without locks: nobody can lock, so nobody can take the
  // file for one left behind either.
  supported = false;
  return false;
}

enum class naming {
  same,     // the name still names the open file
  other,    // the name is gone or names another file
  unknown,  // it could not be learned; errno says why
};

naming still_named(int fd, int dir, const char* name) {
  struct stat by_fd, by_name;
  if (fstat(fd, &by_fd) != 0) return naming::unknown;
  if (fstatat(dir, name, &by_name, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? naming::other : naming::unknown;
  }
  return by_fd.st_nlink > 0 && by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino
             ? naming::same
             : naming::other;
}

constexpr std::string_view kHiddenHead = ".veska-";

bool is_temp_name(std::string_view name) {
  constexpr std::string_view kHead = kHiddenHead, kTail = ".tmp";
  if (name.size() <= kHead.size() + kTail.size() || !name.starts_with(kHead) ||
      !name.ends_with(kTail)) {
    return false;
  }
  std::string_view mid = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  const size_t dash = mid.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == mid.size()) return false;
  for (size_t i = 0; i < mid.size(); ++i) {
    if (i != dash && (mid[i] < '0' || mid[i] > '9')) return false;
  }
  return true;
}

// What a set-aside name records.
struct aside_record {
  uint64_t ino;
  uint64_t size;
  uint64_t mtime_ns;  // as an unsigned number: a time before 1970 wraps
  uint64_t output_ino;
  std::string_view original;
};

// Takes a number and the '-' after it from the front of `rest`.
bool take_field(std::string_view& rest, uint64_t& n) {
  const char* const end = rest.data() + rest.size();
  const auto [p, ec] = std::from_chars(rest.data(), end, n);
  if (ec != std::errc() || p == end || *p != '-') return false;
  rest.remove_prefix(static_cast<size_t>(p - rest.data()) + 1);
  return true;
}

bool parse_set_aside(std::string_view name, aside_record& r) {
  if (!name.starts_with(kHiddenHead)) return false;
  std::string_view rest = name.substr(kHiddenHead.size());
  if (!take_field(rest, r.ino) || !take_field(rest, r.size) || !take_field(rest, r.mtime_ns) ||
      !take_field(rest, r.output_ino) || rest.empty() || rest.front() == '.') {
    return false;
  }
  r.original = rest;
  return true;
}

uint64_t mtime_ns_of(const struct stat& st) {
  return static_cast<uint64_t>(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                               st.st_mtim.tv_nsec);
}

// Whether another open file description holds a lock on the file open as
// `fd`: a live run's hold. False with errno where that cannot be learned
// (ENOLCK, EINVAL: no locks on this file system).
bool probe_lock(int fd, bool& locked) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  locked = fl.l_type != F_UNLCK;
  return true;
}

bool no_locks_here(int err) { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP; }

}  // namespace

std::string set_aside_name(const std::string& name, const file_id& read, ino_t output_ino) {
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) return "";
  std::string aside(kHiddenHead);
  for (const uint64_t n :
       {static_cast<uint64_t>(read.ino), static_cast<uint64_t>(read.size),
        static_cast<uint64_t>(read.mtime_ns), static_cast<uint64_t>(output_ino)}) {
    aside += std::to_string(n);
    aside += '-';
  }
  aside += name;
  return aside.size() <= NAME_MAX ? aside : "";
}

int hold_input(int dir, const std::string& name, const file_id& read, hold_result& why) {
  const int fd =
      openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ELOOP    ? hold_result::not_plain
          : errno == ENOENT ? hold_result::other_file
                            : hold_result::failed;
    return -1;
  }
  const auto refuse = [fd, &why](hold_result r) {
    const int err = errno;
    close(fd);
    errno = err;
    why = r;
    return -1;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return refuse(hold_result::failed);
  if (!S_ISREG(st.st_mode) || st.st_dev != read.dev || st.st_ino != read.ino) {
    return refuse(hold_result::other_file);
  }
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0 && !no_locks_here(errno)) {
    // A write lock of another is a writer's.
    return refuse(errno == EAGAIN || errno == EACCES ? hold_result::other_file
                                                     : hold_result::failed);
  }
  why = hold_result::held;
  return fd;
}

int create_temp_file(int dir, const std::string& name, unsigned mode) {
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  // A thread that keeps every signal from itself needs no more held off.
  const bool hold = !all_signals_blocked;
  if (hold) pthread_sigmask(SIG_BLOCK, &block, &old);
  // Its slot is taken first: a process that begins to end meanwhile waits
  // for the file to be made, and removes it; one that began already makes
  // none.
  pending_slot* slot = take_pending_slot(dir, name);
  int fd = -1;
  int err = ECANCELED;
  if (!temps_closed.load()) {
    fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                static_cast<mode_t>(mode & 0777));
    err = errno;
  }
  if (fd >= 0) {
    bool supported;
    // Another run sweeping for files left behind may have opened this one
    // before it was locked; if it holds the lock or has removed the file,
    // the name is left to it.
    const bool locked = lock_whole_file(fd, supported);
    const naming named = locked || !supported ? still_named(fd, dir, name.c_str()) : naming::other;
    if (named == naming::same) {
      if (slot != nullptr) slot->state.store(kSlotSet);
      slot = nullptr;
    } else {
      err = named == naming::other ? EEXIST : errno;
      // A file this run made and cannot vouch for is its own to remove.
      if (named == naming::unknown) unlinkat(dir, name.c_str(), 0);
      close(fd);
      fd = -1;
    }
  }
  if (slot != nullptr) slot->state.store(kSlotFree);
  if (hold) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return fd;
}

namespace {

// A temporary file is removed when nobody holds it locked.
void settle_temp(int dir, const std::string& name, std::vector<stale_temp>& found) {
  int fd = openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) found.push_back({name, stale_outcome::not_removed, ""});
    return;
  }
  struct stat st;
  bool supported;
  // A file a live run is writing is locked by it; only one nobody holds
  // was left by a run that died. Where locks are not to be had, none is
  // taken for left behind.
  if (fstat(fd, &st) != 0) {
    found.push_back({name, stale_outcome::not_removed, ""});
  } else if (S_ISREG(st.st_mode) && lock_whole_file(fd, supported)) {
    const naming named = still_named(fd, dir, name.c_str());
    if (named != naming::other) {
      const bool removed = named == naming::same && unlinkat(dir, name.c_str(), 0) == 0;
      found.push_back({name, removed ? stale_outcome::removed : stale_outcome::not_removed, ""});
    }
  }
  close(fd);
}

// Removes `name`, open as `fd`, while it still names that file.
stale_outcome remove_named(int fd, int dir, const std::string& name) {
  return still_named(fd, dir, name.c_str()) == naming::same && unlinkat(dir, name.c_str(), 0) == 0
             ? stale_outcome::removed
             : stale_outcome::not_removed;
}

// `name` of `dir` open, where it is the output `r` records, made by this
// user (a name anyone may plant records any file), and no live run holds it
// (another run may be filtering it in place right now); -1 otherwise.
int open_free_output(int dir, const std::string& name, const aside_record& r) {
  const int fd =
      openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  bool locked = true;
  const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == r.output_ino &&
                    st.st_uid == geteuid() && probe_lock(fd, locked) && !locked;
  if (ours) return fd;
  close(fd);
  return -1;
}

// Puts the set-aside input `name` back under its own name. Where that name
// holds the output that took its place, the two are exchanged, and the
// output, now under the set-aside name, goes, while that name still holds it.
void put_back(int dir, const std::string& name, const aside_record& r,
              std::vector<stale_temp>& found) {
  const std::string original(r.original);
  rename_result done = rename_if_free(dir, name, original);
  const int out_fd = done == rename_result::failed && errno == EEXIST && r.output_ino != 0
                         ? open_free_output(dir, original, r)
                         : -1;
  if (out_fd >= 0) done = exchange_files(dir, name, original);
  found.push_back(
      {name, done == rename_result::done ? stale_outcome::put_back : stale_outcome::not_put_back,
       original});
  if (out_fd >= 0 && done == rename_result::done &&
      remove_named(out_fd, dir, name) != stale_outcome::removed) {
    found.push_back({name, stale_outcome::not_removed, ""});
  }
  if (out_fd >= 0) close(out_fd);
}

// A set-aside name of a killed run: an output that never took the input's
// place (or was given it back) goes; an input that is as it was read, with
// nobody writing it, goes too, as its run was done with it; any other is put
// back.
void settle_set_aside(int dir, const std::string& name, const aside_record& r,
                      std::vector<stale_temp>& found) {
  const std::string original(r.original);
  struct stat st;
  // Only a regular file is opened, never a device planted under such a name.
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) found.push_back({name, stale_outcome::not_removed, original});
    return;
  }
  const bool output = r.output_ino != 0 && st.st_ino == r.output_ino;
  if (!S_ISREG(st.st_mode) || (!output && st.st_ino != r.ino)) return;  // not one this run made
  const int fd =
      openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) found.push_back({name, stale_outcome::not_removed, original});
    return;
  }
  bool locked = true;
  if (fstat(fd, &st) != 0 || !probe_lock(fd, locked)) {
    // Without locks a live run's file cannot be told from a dead one's.
    if (!no_locks_here(errno)) found.push_back({name, stale_outcome::not_removed, original});
  } else if (locked || st.st_ino != (output ? r.output_ino : r.ino)) {
    // A live run's, or renamed meanwhile.
  } else if (output) {
    found.push_back({name, remove_named(fd, dir, name), ""});
  } else {
    // Someone who has it open for writing, or opens it now, is seen by the
    // lease; the state, after the lease is had, tells of what was written.
    const lease_result lease = take_read_lease(fd);
    if (lease == lease_result::taken) hold_lease_breaks();
    const bool as_read = lease != lease_result::busy &&
                         (lease != lease_result::taken || lease_intact(fd)) &&
                         fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == r.size &&
                         mtime_ns_of(st) == r.mtime_ns;
    if (as_read) {
      found.push_back({name, remove_named(fd, dir, name), original});
    } else {
      put_back(dir, name, r, found);
    }
    drop_lease(fd);
  }
  close(fd);
}

}  // namespace

bool remove_stale_temps(int dir, std::vector<stale_temp>& found) {
  found.clear();
  DIR* d = list_dir(dir);
  if (d == nullptr) return false;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) break;
    aside_record r;
    if (is_temp_name(e->d_name) || parse_set_aside(e->d_name, r)) names.emplace_back(e->d_name);
  }
  const bool complete = errno == 0;
  closedir(d);
  for (const std::string& name : names) {
    aside_record r;
    if (parse_set_aside(name, r)) {
      settle_set_aside(dir, name, r, found);
    } else {
      settle_temp(dir, name, found);
    }
  }
  return complete;
}

// ---- Read leases ---------------------------------------------------------------

namespace {

sigset_t lease_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGIO);
  return set;
}

}  // namespace

namespace {

// The slot of the lease on `fd`, or nullptr.
lease_slot* lease_of(int fd) {
  if (fd < 0) return nullptr;
  for (lease_slot& l : leases) {
    if (l.fd.load() == fd) return &l;
  }
  return nullptr;
}

// Holds the break signal off in the calling thread, unless it keeps every
// signal from itself anyway; the mask to put back into `old`.
bool hold_break_signal(sigset_t& old) {
  if (all_signals_blocked) return false;
  const sigset_t block = lease_signal();
  pthread_sigmask(SIG_BLOCK, &block, &old);
  return true;
}

}  // namespace

lease_result take_read_lease(int fd) {
  lease_slot* slot = nullptr;
  for (lease_slot& l : leases) {
    int expected = -1;
    // Claimed with a handle no lease is on, until the lease is taken.
    if (l.fd.compare_exchange_strong(expected, -2)) {
      slot = &l;
      break;
    }
  }
  if (slot == nullptr) return lease_result::unavailable;
  // The break signal is held off until the handler knows the lease.
  sigset_t old;
  const bool held = hold_break_signal(old);
  slot->broken.store(0);
  lease_result result = lease_result::taken;
  // The break is the process's to hear, not the thread's that takes the
  // lease, which may keep every signal from itself: the main thread's
  // handler takes it.
  struct f_owner_ex owner = {F_OWNER_PID, getpid()};
  fcntl(fd, F_SETOWN_EX, &owner);
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    slot->fd.store(fd);
    // A thread that keeps every signal from itself holds no break off: one
    // that came before the handler knew the lease is given up here, as the
    // handler would have.
    if (fcntl(fd, F_GETLEASE) != F_RDLCK) {
      fcntl(fd, F_SETLEASE, F_UNLCK);
      slot->broken.store(1);
    }
  } else {
    result = errno == EAGAIN ? lease_result::busy : lease_result::unavailable;
    slot->fd.store(-1);
  }
  if (held) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

void hold_lease_breaks() {
  const sigset_t set = lease_signal();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool lease_intact(int fd) {
  const lease_slot* l = lease_of(fd);
  return l != nullptr && l->broken.load() == 0 && fcntl(fd, F_GETLEASE) == F_RDLCK;
}

void drop_lease(int fd) {
  sigset_t old;
  const bool held = hold_break_signal(old);
  if (lease_slot* l = lease_of(fd)) {
    if (l->broken.load() == 0) fcntl(fd, F_SETLEASE, F_UNLCK);
    l->fd.store(-1);
  }
  // A break signalled meanwhile finds no lease left to give up; a hold of
  // the breaks ends here.
  if (held) {
    const sigset_t set = lease_signal();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

// ---- Memory ------------------------------------------------------------------------

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void* alloc_memory(size_t bytes) {
  void* got = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return got != MAP_FAILED ? got : nullptr;
}

void free_memory(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, bytes);
}

size_t page_rounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

void* alloc_table(size_t bytes) {
  // A huge page backs only a whole aligned 2 MiB of a mapping, so the table
  // is made to begin on such a boundary: mapped with room to spare, and
  // the spare given back.
  const size_t room = bytes + kHugePage;
  void* got = alloc_memory(room);
  if (got == nullptr) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(got);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) free_memory(got, aligned - start);
  const uintptr_t end = start + room;
  const uintptr_t table_end = aligned + page_rounded(bytes);
  if (end > table_end) free_memory(reinterpret_cast<void*>(table_end), end - table_end);
  void* table = reinterpret_cast<void*>(aligned);
  // Only a hint: without huge pages the table works the same.
  madvise(table, bytes, MADV_HUGEPAGE);
  return table;
}

void free_table(void* table, size_t bytes) { free_memory(table, bytes); }

// ---- Standard descriptors ------------------------------------------------------

void guard_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as those below it are open.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) close(null_fd);
  }
}

}  // namespace veska
