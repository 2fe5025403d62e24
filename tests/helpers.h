// Shared test helpers: a scoped temporary directory that is also the
// working directory, file helpers, a run of the real program, and fakes
// for the clock, keyboard, speaker and console.
#ifndef VESKA_TESTS_HELPERS_H_
#define VESKA_TESTS_HELPERS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "run.h"
#include "simd.h"

namespace veska::test {

#if defined(__SANITIZE_ADDRESS__)
// The program is built with AddressSanitizer, whose runtime needs room of
// its own: terabytes of address space for its shadow memory (no run can
// start under a memory limit, and its figures of resident memory are its
// own), and file handles to report with.
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Creates a fresh directory under the system's temporary directory and
// makes it the working directory; removes it and goes back on destruction.
class scoped_temp_dir {
 public:
  scoped_temp_dir();
  ~scoped_temp_dir();
  scoped_temp_dir(const scoped_temp_dir&) = delete;
  scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_cwd_;
};

// A small tmpfs mounted on `dir` (made if need be) for the life of the
// object, with the mount's `options`; mounted() false where this user
// cannot mount one.
class scoped_tmpfs {
 public:
  scoped_tmpfs(std::string dir, const char* options);
  ~scoped_tmpfs();
  scoped_tmpfs(const scoped_tmpfs&) = delete;
  scoped_tmpfs& operator=(const scoped_tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);
// The lines, each followed by a LF, as a list file holds them.
std::string list_file_text(const std::vector<std::string>& lines);
bool file_exists(const std::string& path);
void make_dir(const std::string& path);
// Names in `dir`, sorted; "." and ".." left out.
std::vector<std::string> list_dir(const std::string& dir);

// An article as a batch holds it: the batch line with the true count of the
// bytes that follow it, the head lines, then `rest` (the line that ends the
// head, normally empty, and the body).
std::string article(const std::vector<std::string>& head, const std::string& rest = "\nbody\n");

// Where two large byte strings first differ, for readable failures; empty
// when they are equal.
std::string difference(const std::string& want, const std::string& got);

struct run_result {
  int status = -1;         // exit status, 0 to 255; -1 when killed by a signal
  int signal = 0;          // the signal that ended the program, or 0
  std::string out;         // standard output, byte for byte
  std::string err;         // standard error
  long max_rss_kb = 0;     // the program's peak resident memory
  bool timed_out = false;  // killed for taking longer than its time
};

// Runs build/veska with `args` in the current directory, standard input
// from /dev/null, no controlling terminal. With `stdout_fd`, standard
// output goes there instead of being captured.
run_result run_veska(const std::vector<std::string>& args, int stdout_fd = -1);

struct run_options {
  // "NAME=value" entries added to the environment, replacing any of the
  // same name.
  std::vector<std::string> env;
  // Standard descriptors (0, 1, 2) that the program starts with closed.
  std::vector<int> closed;
  // A command the program is started through, its arguments followed by
  // the program's (setpriv, to run it as another user; prlimit, to run it
  // under limits); the first entry is a full path.
  std::vector<std::string> through;
  // Seconds after which the program and what it started are killed
  // (SIGKILL); 0 for no limit.
  int timeout_s = 0;
  // The processors the program may run on, and so the workers that filter
  // its files side by side: the first this many of the test's own; 0 for
  // all of them.
  int cpus = 0;
};

// Why the tests cannot start the program as another user (not root, or
// no setpriv), or empty when they can.
std::string why_no_other_user();

// The `through` command that starts the program as user `uid`, group `gid`,
// with no supplementary groups. A program started through it is a copy
// that any user can reach (see reachable_copy).
std::vector<std::string> as_user(uid_t uid, gid_t gid);

// A copy of the file at `path`, mode 0755, in a directory of this test
// process that any user can reach, made on first use and removed at exit:
// another user cannot reach the build tree of a checkout that lies in a
// private directory (a home directory of mode 0700).
std::string reachable_copy(const std::string& path);

// run_veska with a changed environment and closed standard descriptors.
run_result run_veska_with(const std::vector<std::string>& args, const run_options& opts);

// The log with each line's date and time replaced by "[D] [T]"-free
// form: every "[.. .....] VESKA: " prefix becomes "VESKA: ".
std::string masked_log(const std::string& path = "VESKAMSG.LOG");

// The messages of the log, without date, time and tag, one per line; the
// lone line feed that ends a normal run is left out, and a last line
// without its CR LF shows as "<unterminated: ...>".
std::vector<std::string> log_messages(const std::string& path = "VESKAMSG.LOG");

// What the batch file walk logged, one message a line: the messages after
// the wanted list's load line, up to the total line, or to the end when
// the run did not complete.
std::string walk_text(const std::vector<std::string>& msgs);

// A clock that always answers the same time.
class fake_clock : public clock_source {
 public:
  explicit fake_clock(local_time t) : t_(t) {}
  local_time now() override { return t_; }
  local_time t_;
};

// A keyboard with a queue of keys waiting.
class fake_keyboard : public keyboard {
 public:
  bool key_waiting() override {
    ++waiting_tests;
    return !keys.empty();
  }
  int read_key() override;
  std::vector<int> keys;  // front is read first
  int waiting_tests = 0;  // calls of key_waiting()
};

// A speaker that records its tones and waits instead of sounding.
class fake_speaker : public speaker {
 public:
  void tone(unsigned hz) override;
  void off() override;
  void wait_ms(unsigned ms) override;
  std::vector<std::string> events;  // "tone 880", "off", "wait 22"
  unsigned waited_ms = 0;
};

// A console that keeps what is printed; colours appear as "{c}" marks.
class fake_console : public console {
 public:
  void print(std::string_view text) override { out.append(text); }
  void color(int c) override;
  void flush() override {}
  std::string out;
};

// Installs the fakes for the life of the object.
class scoped_fakes {
 public:
  scoped_fakes();
  ~scoped_fakes();
  fake_clock clock{{1994, 6, 15, 9, 5, 3}};
  fake_keyboard keys;
  fake_speaker spk;
  fake_console con;
};

// Fills the wanted list (with its index) and the included header types
// as loading them from their files would.
void set_wanted(wanted_list& wanted, const std::vector<std::string>& names);
void set_included(header_types& types, const std::vector<std::string>& types_in);

// What the article loop wrote, logged and tallied over one batch file.
struct loop_result {
  std::string out, log;
  std::vector<int64_t> tallies;  // msg_cnt, then each wanted entry's count
};

// Runs the article loop over in.bag as the program runs it, in a run of
// its own with the wanted list `wanted` and the header types `types`, read
// in blocks of `block` bytes, with or without (`ahead`) the read-ahead
// thread and its notes, the log emptied first; the output goes to out.bag.
// With `verbose`, the loop shows its matching detail and count rewrites on
// the console (the log's echo follows the settings the log was opened with).
loop_result run_article_loop(const std::vector<std::string>& wanted,
                             const std::vector<std::string>& types, size_t block, bool ahead,
                             bool verbose = false);

// Runs `body` once with each vector width this processor has, scalar
// first, that width in use, and the widest in use again afterwards.
template <typename Body>
void for_each_width(Body&& body) {
  const std::vector<simd_width> widths = simd_widths_here();
  for (const simd_width w : widths) {
    SCOPED_TRACE("vector width " + std::to_string(static_cast<unsigned>(w)));
    use_simd_width(w);
    body(w);
  }
  use_simd_width(widths.back());
}

// A test of code that logs: a temporary working directory, the fakes, a
// run with its settings off and both lists empty, reading in blocks of
// kBagBufSize bytes, and the log open; all undone afterwards.
class logged_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  scoped_temp_dir dir;
  scoped_fakes fakes;
  std::unique_ptr<veska::run> run_;
};

}  // namespace veska::test

#endif  // VESKA_TESTS_HELPERS_H_
