/*
 * Starts the real program as a child process and collects its exit state, output and peak memory,
 * and also runs the article loop inside the test process against fakes. Both public runners go
 * through spawn_veska, which builds the arguments and environment, starts the child, waits for it
 * and reads its output back from temporary files. The log helpers form a chain: read_file feeds
 * masked_log, masked_log feeds log_messages, and walk_text cuts a section out of such messages.
 * The log, in.bag and out.bag are opened by relative name, so the working directory that
 * scoped_temp_dir sets must be in place first.
 */
#include "helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "lists.h"
#include "log.h"
#include "read_ahead.h"
#include "select.h"

extern char** environ;

namespace veska::test {

scoped_temp_dir::scoped_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/veska-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated buffer
  // rather than the string's constant text.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  // Taken before the switch, as it is the directory the destructor goes back to.
  old_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

scoped_temp_dir::~scoped_temp_dir() {
  // The calls that take ec report failure there instead of throwing, which would end the process
  // if it left a destructor.
  std::error_code ec;
  std::filesystem::current_path(old_cwd_, ec);
  // Tests may leave read-only entries behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // This runs before the iterator advances, so a directory without read permission is opened up
    // before the walk tries to enter it. Links are skipped because chmod follows them and would
    // change a directory outside the tree. Files need no change: removing one takes write
    // permission on its directory, not on the file.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

scoped_tmpfs::scoped_tmpfs(std::string dir, const char* options) : dir_(std::move(dir)) {
  make_dir(dir_);
  if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options) == 0) {
    mounted_ = true;
  } else {
    error_ = std::strerror(errno);
  }
}

scoped_tmpfs::~scoped_tmpfs() {
  // A plain unmount fails while a file in the mount is still open; a detach takes it out of the
  // tree at once and finishes when the last user lets go.
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string list_file_text(const std::vector<std::string>& lines) {
  std::string t;
  for (const auto& line : lines) t += line + "\n";
  return t;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing file gives a marker text instead of an exception, so a failed comparison shows which
  // file was absent.
  if (!f) return "<missing " + path + ">";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path) { std::filesystem::create_directories(path); }

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec given, a directory that cannot be opened yields an end iterator, and so an empty list.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Reads from the descriptor's current offset, so the caller rewinds first.
std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

}  // namespace

std::string article(const std::vector<std::string>& head, const std::string& rest) {
  std::string text;
  for (const auto& l : head) text += l + "\n";
  text += rest;
  // The count takes in the line feeds of the head but not the batch line itself. One head line "A:
  // b" with the default rest gives 5 + 6 bytes, so the batch line reads "#! rnews 11".
  return "#! rnews " + std::to_string(text.size()) + "\n" + text;
}

std::string difference(const std::string& want, const std::string& got) {
  if (want == got) return "";
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  // i is at most the length of either string, so substr cannot throw. For "abc" and "abcd" it
  // reports byte 3, expected '' and got 'd'.
  return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size()) +
         ", first difference at byte " + std::to_string(i) + ": expected '" + want.substr(i, 40) +
         "', got '" + got.substr(i, 40) + "'";
}

namespace {

run_result spawn_veska(const std::vector<std::string>& args, int stdout_fd,
                       const run_options& opts) {
  run_result r;
  std::string out_tmpl = std::filesystem::temp_directory_path().string() + "/veska-out-XXXXXX";
  std::string err_tmpl = std::filesystem::temp_directory_path().string() + "/veska-err-XXXXXX";
  int out_fd = mkstemp(out_tmpl.data());
  int err_fd = mkstemp(err_tmpl.data());
  // The files live on through their descriptors, and the names are gone whatever happens later.
  // Files also need no reader while the child runs, whereas a full pipe would block it.
  unlink(out_tmpl.c_str());
  unlink(err_tmpl.c_str());

  // The order is the starting command, the program, then the program's arguments. Without a
  // starting command the program itself comes first, and the first entry is what gets spawned.
  std::vector<std::string> copies(opts.through);
  copies.push_back(opts.through.empty() ? VESKA_BINARY : reachable_copy(VESKA_BINARY));
  copies.insert(copies.end(), args.begin(), args.end());
  const std::string prog = copies.front();
  std::vector<char*> argv;
  // argv points into these strings, so copies must not change between here and the spawn. The same
  // holds for env_copies and envp below.
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment: ours, with the asked-for entries in place of any of
  // the same name.
  std::vector<std::string> env_copies;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& add : opts.env) {
      // The prefix keeps its '=', so "TZ=UTC" replaces "TZ=..." but leaves "TZDIR=..." alone. Each
      // added entry must contain an '=': without one the prefix is empty and matches every
      // variable.
      std::string_view name = std::string_view(add).substr(0, add.find('=') + 1);
      if (entry.starts_with(name)) replaced = true;
    }
    if (!replaced) env_copies.emplace_back(entry);
  }
  env_copies.insert(env_copies.end(), opts.env.begin(), opts.env.end());
  std::vector<char*> envp;
  for (auto& e : env_copies) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto closed = [&](int fd) {
    return std::find(opts.closed.begin(), opts.closed.end(), fd) != opts.closed.end();
  };
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (closed(0)) {
    posix_spawn_file_actions_addclose(&fa, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (closed(1)) {
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    // With a caller's descriptor nothing is directed to out_fd, and the captured output stays
    // empty. A request to close descriptor 1 takes precedence over both.
    posix_spawn_file_actions_adddup2(&fa, stdout_fd >= 0 ? stdout_fd : out_fd, 1);
  }
  if (closed(2)) {
    posix_spawn_file_actions_addclose(&fa, 2);
  } else {
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: no controlling terminal, so no key is ever waiting.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The program inherits the processors this thread may run on: as many
  // as asked for, of this thread's own, while it is started.
  cpu_set_t own;
  CPU_ZERO(&own);
  // If the mask cannot be read, narrowed is false and the program starts on all of the thread's
  // processors.
  const bool narrowed = opts.cpus > 0 && sched_getaffinity(0, sizeof own, &own) == 0;
  if (narrowed) {
    cpu_set_t some;
    CPU_ZERO(&some);
    int left = opts.cpus;
    // Takes the lowest-numbered processors of the thread's own set: with 2, 3, 6 and 7 allowed and
    // cpus 2, the child gets 2 and 3. Asking for more than there are gives all of them.
    for (int cpu = 0; cpu < CPU_SETSIZE && left > 0; ++cpu) {
      if (!CPU_ISSET(cpu, &own)) continue;
      CPU_SET(cpu, &some);
      --left;
    }
    if (sched_setaffinity(0, sizeof some, &some) != 0) {
      throw std::runtime_error("cannot choose the processors to start the program on");
    }
  }
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  // The child has its mask by now, so the test thread takes its own back, before the check of rc
  // can throw.
  if (narrowed) sched_setaffinity(0, sizeof own, &own);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + prog);
  int st = 0;
  struct rusage usage {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_s);
  for (;;) {
    // Without a limit this call blocks and does not return 0, so the deadline, already past in
    // that case, is not consulted. With a limit it polls about every 2 ms. wait4 is used because
    // it also fills in the child's resource usage.
    const pid_t done = wait4(pid, &st, opts.timeout_s > 0 ? WNOHANG : 0, &usage);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
      // The program leads a session of its own: its group goes with it.
      kill(-pid, SIGKILL);
      r.timed_out = true;
      // The killed child must still be reaped; this also sets st, so the result shows status -1
      // and the signal.
      while (wait4(pid, &st, 0, &usage) < 0 && errno == EINTR) {
      }
      break;
    }
    if (done == 0) usleep(2000);
  }
  r.max_rss_kb = usage.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  // The child wrote through duplicates that share these file offsets, so they stand at the end of
  // its output until moved back.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  r.out = slurp_fd(out_fd);
  r.err = slurp_fd(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

}  // namespace

run_result run_veska(const std::vector<std::string>& args, int stdout_fd) {
  return spawn_veska(args, stdout_fd, {});
}

run_result run_veska_with(const std::vector<std::string>& args, const run_options& opts) {
  return spawn_veska(args, -1, opts);
}

std::string masked_log(const std::string& path) {
  std::string log = read_file(path);
  std::string out;
  size_t i = 0;
  while (i < log.size()) {
    // A line starts with "[" date " " time "] VESKA: ".
    if (log[i] == '[') {
      size_t close = log.find("] VESKA: ", i);
      size_t eol = log.find('\n', i);
      // The mark must lie on the same line as the bracket; otherwise a line that merely starts
      // with "[" would swallow text up to a later line's tag.
      if (close != std::string::npos && (eol == std::string::npos || close < eol)) {
        out += "VESKA: ";
        // 9 is the length of "] VESKA: ". The rest of the line is copied by the next turn of the
        // loop.
        i = close + 9;
        continue;
      }
    }
    size_t eol = log.find('\n', i);
    // A last line without a line feed: this end makes the length below come out as exactly what is
    // left.
    if (eol == std::string::npos) eol = log.size() - 1;
    out.append(log, i, eol - i + 1);
    i = eol + 1;
  }
  return out;
}

std::vector<std::string> log_messages(const std::string& path) {
  const std::string masked = masked_log(path);
  std::vector<std::string> msgs;
  size_t i = 0;
  while (i < masked.size()) {
    // Messages end in CR LF, so the lone line feed after a run does not split here but lands at
    // the front of the next message. "VESKA: a\r\n\nVESKA: b\r\n" gives "a" and "b".
    size_t eol = masked.find("\r\n", i);
    if (eol == std::string::npos) {
      if (masked.substr(i) != "\n") msgs.push_back("<unterminated: " + masked.substr(i) + ">");
      break;
    }
    std::string line = masked.substr(i, eol - i);
    if (line.starts_with("\n")) line.erase(0, 1);  // the line feed that ends a run
    if (line.starts_with("VESKA: ")) line.erase(0, 7);
    msgs.push_back(line);
    i = eol + 2;
  }
  return msgs;
}

std::string walk_text(const std::vector<std::string>& msgs) {
  std::string t;
  bool in_walk = false;
  for (const auto& m : msgs) {
    // The start line is tested last in the loop, so it is not part of the text itself; the total
    // line ends the walk before it is added.
    if (in_walk && m.ends_with(" total messages copied.")) break;
    if (in_walk) t += m + "\n";
    if (m.starts_with("Read ") && m.find(" desired conferences from ") != std::string::npos) {
      in_walk = true;
    }
  }
  return t;
}

int fake_keyboard::read_key() {
  if (keys.empty()) return -1;
  int k = keys.front();
  keys.erase(keys.begin());
  return k;
}

void fake_speaker::tone(unsigned hz) { events.push_back("tone " + std::to_string(hz)); }
void fake_speaker::off() { events.push_back("off"); }
void fake_speaker::wait_ms(unsigned ms) {
  events.push_back("wait " + std::to_string(ms));
  waited_ms += ms;
}

void fake_console::color(int c) { out += "{" + std::to_string(c) + "}"; }

scoped_fakes::scoped_fakes() {
  set_clock(&clock);
  set_keyboard(&keys);
  set_speaker(&spk);
  set_console(&con);
}

scoped_fakes::~scoped_fakes() {
  // Takes the fakes out before the members they point to are destroyed.
  set_clock(nullptr);
  set_keyboard(nullptr);
  set_speaker(nullptr);
  set_console(nullptr);
}

void set_wanted(wanted_list& wanted, const std::vector<std::string>& names) {
  wanted.alloc_we_want();
  wanted.we_want_cnt = 0;
  for (const std::string& n : names) {
    we_want_entry& e = wanted.next_we_want();
    // copy adds no terminating null and does not check the room at its destination, so the name
    // must fit and name_len carries its length.
    n.copy(e.name, n.size());
    e.name_len = n.size();
    e.count = 0;
    ++wanted.we_want_cnt;
  }
  // Built last, once the entries and their count are complete.
  wanted.index_we_want();
}

void set_included(header_types& types, const std::vector<std::string>& types_in) {
  types.ht_cnt = 0;
  for (const std::string& t : types_in) types.ht[types.ht_cnt++] = t;
  types.index_ht();
}

loop_result run_article_loop(const std::vector<std::string>& wanted,
                             const std::vector<std::string>& types, size_t block, bool ahead,
                             bool verbose) {
  run r(block);
  r.settings.verbose = verbose;
  set_wanted(r.wanted, wanted);
  set_included(r.types, types);
  write_file("VESKAMSG.LOG", "");
  const int in_fd = open("in.bag", O_RDONLY);
  const int out_fd = open("out.bag", O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(in_fd, 0);
  EXPECT_GE(out_fd, 0);
  file_source file;
  file.reset(in_fd, static_cast<int64_t>(read_file("in.bag").size()));
  prefetch_source read_ahead;
  // start is not called when ahead is false. If it was asked for and fails, the other branch
  // records a test failure and carries on reading the file directly.
  if (ahead && read_ahead.start(file, block, &r.types.matcher())) {
    r.reader.attach(read_ahead);
  } else {
    EXPECT_FALSE(ahead) << "no read-ahead thread";
    r.reader.attach(file);
  }
  out_batch out;
  out.reset(out_fd);
  EXPECT_EQ(select_end::done, select_articles(r, out, "in.bag"));
  EXPECT_TRUE(out.flush());
  // The read-ahead was started on the source that holds in_fd, so it is stopped before that
  // descriptor is closed.
  read_ahead.stop();
  close(in_fd);
  close(out_fd);
  // out.bag is read back after the flush, so batched output is in it.
  loop_result result{read_file("out.bag"), masked_log(), {r.tally.msg_cnt}};
  for (int i = 0; i < r.wanted.we_want_cnt; ++i)
    result.tallies.push_back(r.wanted.we_want[i]->count);
  return result;
}

void logged_test::SetUp() {
  // The fixture's members already exist here, so the log is opened in the temporary directory with
  // the fakes installed.
  run_ = std::make_unique<veska::run>(kBagBufSize);
  set_included(run_->types, {});
  set_wanted(run_->wanted, {});
  ASSERT_EQ(1, open_log(run_->settings));
}

void logged_test::TearDown() {
  // The log was opened with this run's settings, so it is closed before the run goes.
  close_log();
  run_.reset();
}

namespace {
constexpr char kSetpriv[] = "/usr/bin/setpriv";
}  // namespace

std::string why_no_other_user() {
  if (geteuid() != 0) return "the tests do not run as root";
  if (access(kSetpriv, X_OK) != 0) return std::string("no ") + kSetpriv + " (util-linux)";
  return "";
}

std::string reachable_copy(const std::string& path) {
  static std::string dir;
  static std::map<std::string, std::string> copies;
  // A path is copied once per process; a later change to the source file does not reach the copy.
  if (auto it = copies.find(path); it != copies.end()) return it->second;
  if (dir.empty()) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/veska-reach-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp makes the directory with mode 0700, which would keep other users out.
    if (chmod(tmpl.c_str(), 0755) != 0) throw std::runtime_error("cannot open " + tmpl);
    dir = tmpl;
    // Registered once, when the directory is first made. dir was constructed before this, so the
    // handler runs before its destructor.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  // The running number keeps files of the same name apart: /a/tool and /b/tool become 0-tool and
  // 1-tool.
  const std::string copy = dir + "/" + std::to_string(copies.size()) + "-" +
                           std::filesystem::path(path).filename().string();
  write_file(copy, read_file(path));
  if (chmod(copy.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + copy + " runnable");
  // Recorded last, so a copy that failed is tried again on the next call.
  copies[path] = copy;
  return copy;
}

std::vector<std::string> as_user(uid_t uid, gid_t gid) {
  // The closing "--" ends setpriv's own options, so what spawn_veska appends is taken as the
  // command to run.
  return {kSetpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          "--clear-groups", "--"};
}

}  // namespace veska::test
