#include "driver.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch.h"
#include "batch_format.h"
#include "format.h"
#include "lists.h"
#include "log.h"
#include "platform/platform.h"
#include "read_ahead.h"
#include "run.h"
#include "select.h"
#include "unpack.h"
#include "workers.h"

namespace veska {

namespace {

constexpr char kAuthorCredit[] = "the veska developers";
constexpr char kRightsNotice[] =
    "Free software: copy, change and share it; it comes with no warranty.";
constexpr char kCreditLine[] = "VESKA was written by the veska developers.";

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_fold(static_cast<unsigned char>(a[i])) !=
        ascii_fold(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void print(std::string_view text) { the_console().print(text); }

// ---- Start-up ------------------------------------------------------------------

void print_banner() {
  print(format("\r\nVESKA version %s by %s   %s.\n\r%s", kVersion, kAuthorCredit, kBuildDate,
               kRightsNotice));
  print("\r\nCopies messages for specified usenet conferences w/ optional header filtering.");
}

constexpr char kBagPattern[] = "*.BAG";  // what the walk looks for in the input directory


// Why a compressed input cannot be read on.
constexpr char kBadStream[] = "its compressed data cannot be unpacked";

// Most workers that filter files side by side: past a few, the disk, not
// the processors, sets the pace, and each worker holds a few MiB.
constexpr int kMaxWorkers = 8;
// The most workers that a thread each reads ahead for.
constexpr int kMaxReadAheadWorkers = 4;

// What the walk works in for the run: the directories, held open, and the
// settings and lists, which workers only read.
struct walk_context {
  walk_context(const run_settings& s, const header_types& t) : settings(s), types(t) {}
  const run_settings& settings;
  const header_types& types;
  std::string in_dir;   // full path of the input directory
  std::string out_dir;  // full path of the output directory
  // The input and output directories, held open for the run (-1: not held).
  int in_dir_fd = -1;
  int out_dir_fd = -1;
  int out_dir_error = 0;               // why the output directory is not held
  bool in_place = false;               // the output directory is the input directory itself
  bool read_ahead = false;             // each worker reads its input through a thread ahead of it
  long pid = process_id();             // names the temporary files
  std::atomic<unsigned> temp_seq{0};   // numbers the temporary files' names
  std::atomic<bool> temp_made{false};  // a temporary output was made in the run
};

// A failure that ends the run: the line it logs, and what failed and why,
// which standard error tells.
struct run_failure {
  std::string msg, what, why;
};

// The failure of a path that cannot be opened, read or written (`verb`),
// `why`.
run_failure path_failure(const char* verb, const std::string& path, const std::string& why) {
  const std::string shown = escaped(path);
  return {format("ERROR: Cannot %s %s, cannot continue.  Program terminated.", verb, shown.c_str()),
          format("cannot %s %s", verb, shown.c_str()), why};
}
run_failure cannot_open_failure(const std::string& path, const std::string& why) {
  return path_failure("open", path, why);
}
run_failure cannot_read_failure(const std::string& path, const std::string& why) {
  return path_failure("read", path, why);
}
run_failure cannot_write_failure(const std::string& path, int err) {
  return path_failure("write", path, error_text(err));
}

// Removes the temporary file `name` of the output directory, which no
// signal need remove any more; false when it could not be removed.
bool remove_temp(const walk_context& ctx, const std::string& name) {
  const bool gone = remove_file(ctx.out_dir_fd, name) || error_is_no_entry(last_error());
  clear_pending_temp(name);
  return gone;
}

// The log line of a temporary file `name` that could not be removed.
std::string temp_not_removed(const walk_context& ctx, const std::string& name) {
  return format("Unable to delete temporary file %s.",
                escaped(join_path(ctx.out_dir, name)).c_str());
}

// What the work on one batch file gives the walk, which turns it into
// effects in the walk's order: the log lines and console text, the
// tallies, how the file ended, and what waits for the walk's steps.
struct file_result {
  enum class end {
    handled,    // read and filtered, or skipped as empty: the walk's steps follow
    passed,     // passed over (vanished, another owner's link, not a batch file, busy)
    esc,        // ESC with /C; an output made so far waits to be put in place
    failed,     // the run cannot go on: `failure`
    abandoned,  // given up when the run stopped; nothing of it is left
  };
  end how = end::handled;
  file_report report{true};
  std::string name;
  std::string in_path;
  std::string out_path;
  int in_handle = -1;      // the input, open until the walk is done with it (a lease lasts as long)
  int in_close_error = 0;  // the input was closed by its worker, and the close failed so
  file_id in_id;
  bool had_lease = false;      // a read lease was taken on the input
  bool empty = false;          // skipped because empty: no output was made
  bool read_whole = true;      // every byte the file held when opened was read
  std::string temp_name;       // the finished output's temporary file, or empty
  int temp_lock_fd = -1;       // keeps that file locked until it is renamed or removed
  bool out_of_memory = false;  // failed for want of memory to unpack the input
  // Failed for want of room (the disk, the quota, file handles), which the
  // files after it, done meanwhile, may have taken.
  bool out_of_room = false;
  run_failure failure;
};

enum class attach_result {
  attached,     // the reader reads the input
  head_failed,  // the file's first bytes could not be read
  bad_stream,   // its compressed stream cannot be begun
};

// One worker: all that one batch file needs, from its open to its finished
// temporary output, done in one thread, into a file_result. It ends
// nothing itself: a failure is a value the walk acts on in turn.
class file_worker {
 public:
  // Reads with `reader`, the worker's own, and looks names up in `wanted`,
  // whose answers every worker shares.
  file_worker(walk_context& ctx, conf_page& reader, wanted_list& wanted)
      : ctx_(ctx), reader_(reader), wanted_(wanted) {}
  file_worker(const file_worker&) = delete;
  file_worker& operator=(const file_worker&) = delete;

  // Does the batch file `name` of the input directory into `res`. With
  // `held` false, its log lines and console text are told at once. The
  // work ends early, its output thrown away, when `abandon` is set.
  // `await_turn` is the report's (file_report).
  void work(const std::string& name, file_result& res, bool held, std::function<bool()> await_turn,
            const std::atomic<bool>* abandon);

 private:
  void fail(run_failure f) {
    res_->how = file_result::end::failed;
    res_->failure = std::move(f);
  }
  void cannot_open(const std::string& path, const std::string& why) {
    fail(cannot_open_failure(path, why));
  }
  void cannot_read(const std::string& path, const std::string& why) {
    fail(cannot_read_failure(path, why));
  }
  void cannot_write(const std::string& path, int err) {
    res_->out_of_room = error_is_out_of_room(err);
    fail(cannot_write_failure(path, err));
  }
  // The output could not be made, for `err`.
  void output_not_opened(int err) {
    res_->out_of_room = error_is_out_of_room(err);
    cannot_open(res_->out_path, error_text(err));
  }
  // Reading the input failed, `why`: for want of memory to unpack it, or as
  // a read.
  void input_failed(const std::string& why) {
    res_->out_of_memory = unpacked_.out_of_memory();
    cannot_read(res_->in_path, why);
  }
  // Why the reading of the input failed, once it has.
  std::string why_read_failed() {
    if (!in_src_.failed()) return kBadStream;
    return in_src_.error() != 0 ? error_text(in_src_.error())
                                : std::string("it was cut short while it was read");
  }
  // Ends the work on a file that failed or was given up: the input is
  // closed, its lease with it.
  void close_input() {
    if (res_->had_lease) drop_lease(res_->in_handle);
    res_->had_lease = false;
    close_file(res_->in_handle);
    res_->in_handle = -1;
  }

  int create_temp(unsigned mode);
  void drop_temp();
  bool close_output(bool durable);
  attach_result attach_input(int& err);
  void read_and_filter(const std::atomic<bool>* abandon);

  walk_context& ctx_;
  conf_page& reader_;
  wanted_list& wanted_;
  file_result* res_ = nullptr;  // the file at hand
  out_batch out_;               // its output batch file being written
  // The input: the file as stored, unpacked when it is compressed, and
  // read ahead in a thread of its own or noted as it is read. The thread
  // reads the other two, so it is declared after them and ends before they do.
  file_source in_src_;
  unpack_source unpacked_;
  noting_source noted_;
  prefetch_source prefetch_;
};

// Creates the file the output is written to until it is complete: a hidden
// name in the output directory that the batch file search never matches,
// with the input's permission bits, so that an output is never more
// readable than its input.
int file_worker::create_temp(unsigned mode) {
  if (ctx_.out_dir_fd < 0) {
    set_last_error(ctx_.out_dir_error);
    return -1;
  }
  for (int tries = 0; tries < 100; ++tries) {
    res_->temp_name = format(".veska-%ld-%u.tmp", ctx_.pid, ctx_.temp_seq++);
    int fd = create_temp_file(ctx_.out_dir_fd, res_->temp_name, mode);
    if (fd >= 0) ctx_.temp_made.store(true, std::memory_order_relaxed);
    if (fd >= 0 || !error_is_already_there(last_error())) {
      if (fd < 0) res_->temp_name.clear();
      return fd;
    }
  }
  res_->temp_name.clear();
  return -1;
}

// Throws the temporary file away; how its close went does not matter then.
void file_worker::drop_temp() {
  if (res_->temp_name.empty()) return;
  close_file(out_.fd());
  out_.reset(-1);
  if (!remove_temp(ctx_, res_->temp_name)) {
    res_->report.log(temp_not_removed(ctx_, res_->temp_name));
  }
  close_file(res_->temp_lock_fd);
  res_->temp_lock_fd = -1;
  res_->temp_name.clear();
}

// Hands the finished output to its file and closes it, keeping it locked
// for the walk to rename; with `durable`, its data reach stable storage
// first. False, with the temporary file gone and the failure noted, when
// any of it failed.
bool file_worker::close_output(bool durable) {
  int err = 0;
  if (!out_.flush()) {
    err = out_.error();
  } else if (durable && !sync_file(out_.fd())) {
    err = last_error();
  } else {
    // The temporary file stays locked through a second handle until it is
    // renamed into place or removed: another run sweeping for files left
    // behind takes one that nobody holds locked for one of them.
    res_->temp_lock_fd = dup_handle(out_.fd());
    if (res_->temp_lock_fd < 0) err = last_error();
  }
  if (err == 0) {
    // Some file systems report a failed write only when the file is closed.
    const bool closed = close_file(out_.fd());
    err = closed ? 0 : last_error();
    out_.reset(-1);
    if (closed) return true;
  }
  drop_temp();
  cannot_write(res_->out_path, err);
  return false;
}

// Attaches the reader to the input, unpacked when it is compressed, and
// read ahead by a thread or noted as it is read. A failed read of the
// first bytes leaves its error number in `err`.
attach_result file_worker::attach_input(int& err) {
  // How the file is packed is told from its first read, which is as large
  // as the first block a reader takes: a small batch file is read whole by it.
  const std::string_view head = in_src_.read_head(kFirstRead);
  if (in_src_.failed() && in_src_.error() != 0) {
    err = in_src_.error();
    return attach_result::head_failed;
  }
  size_t skip;
  const packing p = packing_of(head.data(), std::min(head.size(), kPackingHeadLen), skip);
  byte_source* src = &in_src_;
  if (p != packing::plain) {
    if (p != packing::unknown) {
      res_->report.log(format("Input file %s is compressed (%s).", escaped(res_->in_path).c_str(),
                              packing_name(p)));
    }
    if (!unpacked_.open(in_src_, p, skip)) return attach_result::bad_stream;
    src = &unpacked_;
  }
  // The blocks are as large as the reader's buffer, which each one
  // takes the place of.
  if (ctx_.read_ahead && prefetch_.start(*src, reader_.read_size(), &ctx_.types.matcher())) {
    src = &prefetch_;
  } else if (noted_.start(*src, ctx_.types.matcher())) {
    src = &noted_;
  }
  reader_.attach(*src);
  return attach_result::attached;
}

void file_worker::work(const std::string& name, file_result& res, bool held,
                       std::function<bool()> await_turn, const std::atomic<bool>* abandon) {
  res = file_result{};
  // A report told before the file's end tells that its output was opened:
  // an output not made yet is made first.
  res.report =
      file_report(held, [this, turn = std::move(await_turn)] { return out_.open_now() && turn(); });
  res_ = &res;
  res.name = name;
  res.in_path = join_path(ctx_.in_dir, name);
  res.out_path = join_path(ctx_.out_dir, name);
  const std::string shown = escaped(res.in_path);
  open_result why;
  res.in_handle = open_input(ctx_.in_dir_fd, name, why, res.in_id);
  if (res.in_handle < 0) {
    res.how = file_result::end::passed;
    switch (why) {
      case open_result::missing:
        // Another run took it since the directory was listed.
        res.report.log(
            format("Input file %s vanished before it was opened, skipped.", shown.c_str()));
        return;
      case open_result::link_refused:
        res.report.log(
            format("Input file %s skipped: a link to another owner's file.", shown.c_str()));
        return;
      case open_result::not_regular:
        // No longer a batch file: passed over, as the listing passes over one.
        return;
      case open_result::opened:
      case open_result::failed:
        break;
    }
    res.out_of_room = error_is_out_of_room(last_error());
    cannot_open(res.in_path, why_not_opened(why, last_error()));
    return;
  }
  // With /K, or filtering in place, a file that someone still has open
  // for writing is not taken: deleting or replacing it would lose whatever
  // is written after. The lease is held until that is decided.
  const lease_result lease = ctx_.settings.kill_input || ctx_.in_place
                                 ? take_read_lease(res.in_handle)
                                 : lease_result::unavailable;
  res.had_lease = lease == lease_result::taken;
  if (lease == lease_result::busy) {
    close_input();
    res.how = file_result::end::passed;
    res.report.log(format("Input file %s is open for writing elsewhere, left for a later run.",
                          shown.c_str()));
    return;
  }
  if (res.in_id.size <= 9) {
    res.empty = true;
    res.report.log(format("Input file %s skipped because empty.", shown.c_str()));
  } else {
    in_src_.reset(res.in_handle, res.in_id.size);
    res.report.log(format("Input file %s opened.", shown.c_str()));
    read_and_filter(abandon);
  }
  // An input without a lease is closed here, its failure told in turn.
  if (res.in_handle >= 0 && !res.had_lease) {
    if (!close_file(res.in_handle)) res.in_close_error = last_error();
    res.in_handle = -1;
  }
  res_ = nullptr;
}

// Filters the opened input into its temporary output, up to the output
// closed and waiting to be put in place.
void file_worker::read_and_filter(const std::atomic<bool>* abandon) {
  file_result& res = *res_;
  int head_error = 0;
  const attach_result attached = attach_input(head_error);
  if (attached == attach_result::bad_stream) {
    close_input();
    input_failed(kBadStream);
    return;
  }
  // Once the run has made a temporary output, and while what the file
  // logs is held, its own is made only when a byte must go to it: a file
  // that gives no article makes none. Should the making fail, what was
  // held since is taken back, and the file fails as it fails where the
  // output is made first.
  const file_report::mark_at before_output = res.report.mark();
  if (res.report.held() && ctx_.temp_made.load(std::memory_order_relaxed)) {
    out_.reset_deferred([this] { return create_temp(res_->in_id.mode); });
  } else {
    const int out_handle = create_temp(res.in_id.mode);
    if (out_handle < 0) {
      const int err = last_error();
      prefetch_.stop();
      close_input();
      output_not_opened(err);
      return;
    }
    out_.reset(out_handle);
  }
  res.report.log(format("Output bag file %s opened.", escaped(res.out_path).c_str()));
  auto output_not_made = [&] {
    if (!out_.open_failed()) return false;
    res.report.roll_back(before_output);
    drop_temp();
    close_input();
    output_not_opened(out_.error());
    return true;
  };
  // A file whose first bytes cannot be read fails where its first read
  // always has, once the output is open.
  if (attached == attach_result::head_failed) {
    close_input();
    drop_temp();
    cannot_read(res.in_path, error_text(head_error));
    return;
  }

  article_loop loop{reader_, ctx_.settings, ctx_.types, wanted_, res.report, abandon};
  const select_end end = select_articles(loop, out_, res.in_path);
  prefetch_.stop();
  res.read_whole = in_src_.bytes_read() == res.in_id.size;
  if (output_not_made()) return;
  switch (end) {
    case select_end::write_failed:
      drop_temp();
      close_input();
      cannot_write(res.out_path, out_.error());
      return;
    case select_end::read_failed:
      drop_temp();
      close_input();
      input_failed(why_read_failed());
      return;
    case select_end::abandoned:
      drop_temp();
      close_input();
      res.how = file_result::end::abandoned;
      return;
    case select_end::esc:
      // The articles written so far stay, under the output's own name;
      // but never in place of the input itself, whose articles not yet
      // read they would lose: there the input stays as it is.
      res.how = file_result::end::esc;
      if (ctx_.in_place) {
        drop_temp();
      } else if (!close_output(false)) {
        close_input();
      }
      return;
    case select_end::done:
      break;
  }
  if (res.report.msg_cnt() == 0) {
    drop_temp();
  } else if (!out_.open_now()) {
    output_not_made();
  } else if (!close_output(ctx_.settings.kill_input || ctx_.in_place)) {
    close_input();
  }
}

// The driver of one run: the start-up with its report, the walk over the
// batch files of the input directory, and the completion. Workers filter
// the files; the driver takes their results in the walk's order and does
// what each calls for: logs it, puts its output in place, deletes its
// input, or ends the run.
class run_driver {
 public:
  explicit run_driver(run& r) : r_(r), ctx_(r.settings, r.types) {}
  run_driver(const run_driver&) = delete;
  run_driver& operator=(const run_driver&) = delete;

  int main(int argc, const char* const* argv);

 private:
  // Logs `msg`, tells on standard error that `what` failed and `why`, and
  // ends the run with exit code -1.
  [[noreturn]] void fatal(const run_failure& f) {
    stop_work();
    log_msg(f.msg);
    report_failure(f.what, f.why);
    exit_program(kExitFatal);
  }

  [[noreturn]] void cannot_read(const std::string& path, const std::string& why) {
    fatal(cannot_read_failure(path, why));
  }

  [[noreturn]] void end_by_user() {
    stop_work();
    r_.settings.verbose = true;
    log_msg("Program terminated by user.");
    exit_program(kExitUsageOrEsc);
  }

  void print_status_lines() {
    print(format("\n\rInput .BAG files will%sbe deleted as processed.",
                 r_.settings.kill_input ? " " : " not "));
    print(format("\n\r%shecking for ESC while processing.", r_.settings.check_esc ? "C" : "Not c"));
    print(format("\n\rSounds are %sabled.", r_.settings.sounds_on ? "en" : "dis"));
    print(format("\n\rVESKAMSG.LOG will be %s.",
                 r_.settings.overwrite_log ? "overwritten" : "continued"));
    print("\n\r");
  }

  void resolve_or_die(const char* arg, std::string& out_path) {
    if (resolve_arg(arg, out_path)) return;
    const std::string why = out_path.size() + 1 > kPathBufSize
                                ? format("longer than %zu characters", kPathBufSize - 1)
                                : error_text(last_error());
    const std::string shown = escaped(arg);
    fatal({format("Unable to obtain full path of %s", shown.c_str()),
           "cannot form the full path of " + shown, why});
  }

  // ---- The walk's steps, in its order ------------------------------------------------

  // Throws the temporary file of the file at hand away.
  void drop_temp(const std::string& temp_name) {
    if (!remove_temp(ctx_, temp_name)) log_msg(temp_not_removed(ctx_, temp_name));
    release_temp_lock();
  }

  // Closes the handle that kept a closed output's temporary file locked;
  // false when the close failed.
  bool release_temp_lock() {
    const bool closed = close_file(temp_lock_fd_);
    temp_lock_fd_ = -1;
    return closed;
  }

  [[noreturn]] void cannot_write(const std::string& out_path, int err) {
    fatal(cannot_write_failure(out_path, err));
  }

  // The output failed with the error `err`: its temporary file goes.
  [[noreturn]] void write_failed(const std::string& temp_name, const std::string& out_path,
                                 int err) {
    drop_temp(temp_name);
    cannot_write(out_path, err);
  }

  // Puts the finished output, closed by its worker, in place under its own
  // name, replacing any former file of that name at once. With `durable`,
  // the new name reaches stable storage too, so the input may go afterwards.
  void put_in_place(const std::string& temp_name, const std::string& name,
                    const std::string& out_path, bool durable) {
    if (!rename_file(ctx_.out_dir_fd, temp_name, name)) {
      write_failed(temp_name, out_path, last_error());
    }
    clear_pending_temp(temp_name);
    if (!release_temp_lock()) cannot_write(out_path, last_error());
    if (durable && !sync_dir(ctx_.out_dir_fd)) cannot_write(out_path, last_error());
  }

  // Settles what earlier runs that were killed left behind, and logs each:
  // their temporary files go, and so do the inputs they set aside where
  // those are still the files that were read; an input that changed is
  // put back under its name. Inputs are set aside in the input directory,
  // outputs written in the output directory; filtering in place, the two
  // are one.
  void sweep_stale_temps() {
    // A directory that is not there holds none.
    sweep_dir(ctx_.out_dir, ctx_.out_dir_fd,
              ctx_.out_dir_fd >= 0 || error_is_no_entry(ctx_.out_dir_error) ||
                  error_is_not_directory(ctx_.out_dir_error));
    if (!ctx_.in_place && ctx_.in_dir_fd >= 0) sweep_dir(ctx_.in_dir, ctx_.in_dir_fd, true);
  }

  // `searchable`: a directory that could not be held holds nothing left.
  void sweep_dir(const std::string& dir, int dir_fd, bool searchable) {
    std::vector<stale_temp> found;
    const bool complete = dir_fd >= 0 ? remove_stale_temps(dir_fd, found) : searchable;
    for (const stale_temp& t : found) {
      const std::string shown = escaped(join_path(dir, t.name));
      const std::string original = escaped(join_path(dir, t.original));
      switch (t.what) {
        case stale_outcome::removed:
          log_msg(format("Stale temporary file %s removed.", shown.c_str()));
          break;
        case stale_outcome::not_removed:
          log_msg(format("Unable to delete stale temporary file %s.", shown.c_str()));
          break;
        case stale_outcome::put_back:
          log_msg(format("Input file %s put back from %s.", original.c_str(), shown.c_str()));
          break;
        case stale_outcome::not_put_back:
          log_not_put_back(original, shown);
          break;
      }
    }
    if (!complete) {
      log_msg(format("Unable to search %s for stale temporary files.", escaped(dir).c_str()));
    }
  }

  // An input set aside that could not be put back under its name;
  // `original` and `aside` as they are shown.
  void log_not_put_back(const std::string& original, const std::string& aside) {
    log_msg(format("Unable to put back input file %s from %s.", original.c_str(), aside.c_str()));
  }

  void test_esc() {
    keyboard& keys = the_keyboard();
    if (r_.settings.check_esc && keys.key_waiting() && keys.read_key() == kEscKey) end_by_user();
  }

  // Whether the input is still the file that was read, whole and as it was:
  // its lease, where one could be had, unbroken and no writer waiting for
  // it; the file under its name the same by device and inode; its size and
  // modification time unchanged. Asked with lease breaks held, right before
  // the step that it allows.
  bool input_unchanged(const std::string& name, const file_id& read_id, bool read_whole) {
    if (!read_whole || (had_lease_ && !lease_intact(lease_fd_))) return false;
    file_id now;
    return name_state(ctx_.in_dir_fd, name, now) && now.same_state(read_id);
  }

  void log_changed(const std::string& in_path) {
    log_msg(
        format("Input file %s changed while it was read, not deleted.", escaped(in_path).c_str()));
  }

  // How an input that was to go went.
  enum class removal {
    removed,  // it is gone
    kept,     // a writer came, or it changed: it is under its name again
    failed,   // a call failed: it is under its name
    left,     // set aside, it could not be put back (logged): a later run does
  };

  // With lease breaks held and the input found unchanged, takes it away.
  // It is set aside under a hidden name first and checked again after: a
  // writer who opened it by name before then shows, and it goes back under
  // its name. A link, a name too long to be recorded, or a file system
  // without such renames has it unlinked where it lies. The handle that
  // marks it as this run's while it is set aside is left in `held`, for
  // the caller to close once the outcome is told.
  removal take_input_away(const std::string& name, const std::string& in_path,
                          const file_id& read_id, int& held) {
    const std::string aside = set_aside_name(name, read_id, 0);
    hold_result why = hold_result::not_plain;
    if (!aside.empty()) held = hold_input(ctx_.in_dir_fd, name, read_id, why);
    if (why == hold_result::other_file) return removal::kept;
    if (why == hold_result::failed) return removal::failed;
    const rename_result set = why == hold_result::held ? rename_if_free(ctx_.in_dir_fd, name, aside)
                                                       : rename_result::unsupported;
    if (set == rename_result::unsupported) {
      return remove_file(ctx_.in_dir_fd, name) ? removal::removed : removal::failed;
    }
    if (set == rename_result::failed) return removal::failed;
    const bool unchanged = input_unchanged(aside, read_id, true);
    if (unchanged && remove_file(ctx_.in_dir_fd, aside)) return removal::removed;
    if (rename_if_free(ctx_.in_dir_fd, aside, name) == rename_result::done) {
      return unchanged ? removal::failed : removal::kept;
    }
    log_not_put_back(escaped(in_path), escaped(join_path(ctx_.in_dir, aside)));
    return removal::left;
  }

  // /K: deletes the input, but only the file that was read, unchanged and
  // whole, and never a name that now holds the input's own output.
  void delete_input(const std::string& name, const std::string& in_path, const file_id& read_id,
                    bool read_whole, bool replaced) {
    if (replaced) {
      log_msg(
          format("Input file %s replaced by its output, not deleted.", escaped(in_path).c_str()));
      return;
    }
    // A writer that opens the file from here on waits until it is deleted
    // or kept: for a few calls, the last removal or rename.
    hold_lease_breaks();
    const bool unchanged = input_unchanged(name, read_id, read_whole);
    // A name that is gone is left to the removal below to report.
    const bool gone =
        !unchanged && !name_exists(ctx_.in_dir_fd, name) && error_is_no_entry(last_error());
    int held = -1;
    removal r = removal::kept;
    if (unchanged) {
      r = take_input_away(name, in_path, read_id, held);
    } else if (gone) {
      r = remove_file(ctx_.in_dir_fd, name) ? removal::removed : removal::failed;
    }
    drop_lease(lease_fd_);
    switch (r) {
      case removal::removed:
        log_msg(format("Input file %s deleted.", escaped(in_path).c_str()));
        break;
      case removal::kept:
        log_changed(in_path);
        break;
      case removal::failed:
        log_msg(format("Unable to delete input file %s.", escaped(in_path).c_str()));
        break;
      case removal::left:
        break;
    }
    release_held(held, in_path);
  }

  // Filtering in place: the input is replaced by its finished output, or,
  // when it has none (its temporary file already gone), deleted as its empty
  // output, but only while it is still the file that was read. The
  // replacement is made durable, as it takes the input's place. False, with
  // the output thrown away and the input kept, when the input changed.
  bool replace_input(const std::string& temp_name, const std::string& name,
                     const std::string& in_path, const file_id& read_id, bool read_whole,
                     bool has_output) {
    // A writer that opens the input from here on waits until it is replaced
    // or kept: for a few calls, the last exchange, rename or unlink.
    hold_lease_breaks();
    if (!input_unchanged(name, read_id, read_whole)) {
      drop_lease(lease_fd_);
      if (has_output) drop_temp(temp_name);
      return false;
    }
    if (has_output) return exchange_with_input(temp_name, name, in_path, read_id);
    int held = -1;
    const removal r = take_input_away(name, in_path, read_id, held);
    drop_lease(lease_fd_);
    release_held(held, in_path);
    // A failed removal is told as that of its empty output.
    return r == removal::removed || r == removal::failed;
  }

  // The rest of replace_input for an input with an output, with lease
  // breaks held and the input found unchanged. The output, closed, takes
  // the input's set-aside name, and the two names are exchanged in one
  // step, so the input's name never lacks a file; the input, now set
  // aside, is checked again. A writer who opened it meanwhile, or a change,
  // has the names exchanged back and the output dropped; otherwise the input
  // goes. Where names cannot be exchanged, the output is renamed over the
  // input.
  bool exchange_with_input(const std::string& temp_name, const std::string& name,
                           const std::string& in_path, const file_id& read_id) {
    file_id out_id;
    if (!file_state(temp_lock_fd_, out_id)) {
      const int err = last_error();
      drop_lease(lease_fd_);
      write_failed(temp_name, in_path, err);
    }
    const std::string aside = set_aside_name(name, read_id, out_id.ino);
    hold_result why = hold_result::not_plain;
    const int held = aside.empty() ? -1 : hold_input(ctx_.in_dir_fd, name, read_id, why);
    if (why == hold_result::other_file) {
      drop_lease(lease_fd_);
      drop_temp(temp_name);
      return false;
    }
    if (why != hold_result::held) {
      const int err = last_error();
      if (why == hold_result::not_plain) return rename_over_input(temp_name, name, in_path);
      drop_lease(lease_fd_);
      write_failed(temp_name, in_path, err);
    }
    // Under the set-aside name the output is left to a later run's sweep
    // when a signal ends this one: the name is soon the input's.
    clear_pending_temp(temp_name);
    const bool renamed = rename_file(ctx_.out_dir_fd, temp_name, aside);
    const rename_result swapped =
        renamed ? exchange_files(ctx_.in_dir_fd, aside, name) : rename_result::failed;
    if (swapped != rename_result::done) {
      const int err = last_error();
      release_held(held, in_path);
      if (swapped == rename_result::unsupported) return rename_over_input(aside, name, in_path);
      drop_lease(lease_fd_);
      write_failed(renamed ? aside : temp_name, in_path, err);
    }
    if (!input_unchanged(aside, read_id, true)) {
      const bool back = exchange_files(ctx_.in_dir_fd, aside, name) == rename_result::done;
      const int err = last_error();
      drop_lease(lease_fd_);
      // Both stay as they are: a later run's sweep settles them.
      if (!back) cannot_write(in_path, err);
      set_pending_temp(ctx_.out_dir_fd, aside);
      release_held(held, in_path);
      drop_temp(aside);
      return false;
    }
    // What is left of an input that cannot be removed goes with a later
    // run's sweep.
    if (!remove_file(ctx_.in_dir_fd, aside)) log_msg(temp_not_removed(ctx_, aside));
    drop_lease(lease_fd_);
    release_held(held, in_path);
    return finish_replacement(temp_name, in_path);
  }

  // The output renamed over the input right after the check, where names
  // cannot be exchanged: from `from`, its temporary or set-aside name.
  bool rename_over_input(const std::string& from, const std::string& name,
                         const std::string& in_path) {
    const bool done = rename_file(ctx_.out_dir_fd, from, name);
    const int err = last_error();
    drop_lease(lease_fd_);
    if (!done) write_failed(from, in_path, err);
    return finish_replacement(from, in_path);
  }

  // The output, from `from`, in the input's place: its lock goes, and its
  // name reaches stable storage.
  bool finish_replacement(const std::string& from, const std::string& in_path) {
    clear_pending_temp(from);
    if (!release_temp_lock()) cannot_write(in_path, last_error());
    if (!sync_dir(ctx_.out_dir_fd)) cannot_write(in_path, last_error());
    return true;
  }

  // Closes the handle that marked an input set aside as this run's.
  void release_held(int held, const std::string& in_path) {
    if (!close_file(held)) cannot_read(in_path, error_text(last_error()));
  }

  // Throws away what a worker did for a file that the walk will not take:
  // its output's temporary file and its hold on the input.
  void discard(file_result& res) {
    if (!res.temp_name.empty()) remove_temp(ctx_, res.temp_name);
    close_file(res.temp_lock_fd);
    if (res.had_lease) drop_lease(res.in_handle);
    close_file(res.in_handle);
    res = file_result{};
  }

  // Stops the workers before the run ends: no further file is begun, the
  // ones under way end early, and what they did is thrown away.
  void stop_work() {
    if (work_ != nullptr) work_->stop([this](file_result& res) { discard(res); });
  }

  // Takes the result of one file in the walk's order: tells what it
  // logged and showed, then takes the steps it calls for.
  void commit(file_result& res) {
    // One file at a time, the files after this one would not have taken
    // any room yet: their work is thrown away, and this file is done again
    // alone. Not a file that told some of its lines already, nor while a
    // worker that gave its file up still holds what it had.
    if (res.how == file_result::end::failed && res.out_of_room && work_->threads() > 0 &&
        res.report.held() && !work_->gave_up()) {
      stop_work();
      discard(res);
      redo_ = true;
      return;
    }
    res.report.tell();
    temp_lock_fd_ = res.temp_lock_fd;
    res.temp_lock_fd = -1;
    had_lease_ = res.had_lease;
    lease_fd_ = res.had_lease ? res.in_handle : -1;
    switch (res.how) {
      case file_result::end::passed:
      case file_result::end::abandoned:
        return;
      case file_result::end::failed:
        if (res.out_of_memory) {
          stop_work();
          out_of_memory();
        }
        fatal(res.failure);
      case file_result::end::esc:
        drop_lease(lease_fd_);
        if (!res.temp_name.empty()) put_in_place(res.temp_name, res.name, res.out_path, false);
        end_by_user();
      case file_result::end::handled:
        break;
    }

    const int64_t msg_cnt = res.report.msg_cnt();
    bool replaced = false;  // the input's name now holds its own output
    bool kept = false;      // filtering in place, the input changed and was kept
    bool gone = false;      // no output is left under the input's name
    if (!res.empty) {
      if (ctx_.in_place) {
        kept = !replace_input(res.temp_name, res.name, res.in_path, res.in_id, res.read_whole,
                              msg_cnt != 0);
        replaced = !kept && msg_cnt != 0;
      } else if (msg_cnt != 0) {
        put_in_place(res.temp_name, res.name, res.out_path, r_.settings.kill_input);
      } else {
        // A former output of the name goes; a name that holds none is gone.
        gone = remove_file(ctx_.out_dir_fd, res.name) || error_is_no_entry(last_error());
      }
      res.temp_name.clear();
      log_msg(format("Input & output files %s closed.", escaped(res.name).c_str()));
      if (kept) {
        log_changed(res.in_path);
      } else if (msg_cnt == 0) {
        if (gone || !name_exists(ctx_.out_dir_fd, res.name)) {
          log_msg(format("Empty output file %s deleted.", escaped(res.out_path).c_str()));
        } else {
          log_msg(format("Unable to delete empty output file %s.", escaped(res.out_path).c_str()));
        }
      } else {
        log_msg(format("%lld messages written to output file %s.", static_cast<long long>(msg_cnt),
                       escaped(res.out_path).c_str()));
      }
    }
    // A file whose output was thrown away leaves the tallies as they were.
    if (!kept) take_tallies(r_, res.report);

    if (r_.settings.kill_input && !kept) {
      delete_input(res.name, res.in_path, res.in_id, res.read_whole, replaced);
    }
    if (had_lease_) drop_lease(lease_fd_);
    // The lease lasts as long as the input is open, so it is closed last.
    if (res.in_handle >= 0) {
      const int in_handle = res.in_handle;
      res.in_handle = -1;
      if (!close_file(in_handle)) res.in_close_error = last_error();
    }
    if (res.in_close_error != 0) cannot_read(res.in_path, error_text(res.in_close_error));
  }

  // Holds the input and output directories for the run. A directory whose
  // last part is a link that may not be followed, or an input directory that
  // is there but cannot be opened, ends the run before any file is touched.
  // An input directory that is not there holds no batch files; an output
  // directory that cannot be held fails where its first output is made.
  void hold_dirs() {
    close_file(ctx_.in_dir_fd);
    close_file(ctx_.out_dir_fd);
    open_result why;
    ctx_.in_dir_fd = hold_dir(ctx_.in_dir, why);
    if (ctx_.in_dir_fd < 0 && why != open_result::missing) {
      cannot_read(ctx_.in_dir, why_not_opened(why, last_error()));
    }
    ctx_.out_dir_fd = hold_dir(ctx_.out_dir, why);
    ctx_.out_dir_error = last_error();
    if (ctx_.out_dir_fd < 0 && why == open_result::link_refused) {
      cannot_read(ctx_.out_dir, why_not_opened(why, ctx_.out_dir_error));
    }
    file_id in_dir_id, out_dir_id;
    ctx_.in_place = ctx_.in_dir_fd >= 0 && ctx_.out_dir_fd >= 0 &&
                    file_state(ctx_.in_dir_fd, in_dir_id) &&
                    file_state(ctx_.out_dir_fd, out_dir_id) && in_dir_id.same_file(out_dir_id);
  }

  // How many workers filter the files side by side: one for each processor
  // the program may run on, but one alone where the keyboard is to be read
  // while a file is read (the ESC test of /C), which only the main thread
  // does, and where the outputs take the inputs' places (filtering in
  // place), so that each input is replaced in the same turn it was read.
  int workers_for(size_t files) const {
    if (r_.settings.check_esc || ctx_.in_place) return 1;
    const int n = std::min(processors_to_run_on(), kMaxWorkers);
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(n), std::max<size_t>(files, 1)));
  }

  // Makes the readers of the workers past the first, which uses the run's
  // own; as many as memory allows.
  int make_workers(int wanted) {
    workers_.clear();
    workers_.push_back(std::make_unique<file_worker>(ctx_, r_.reader, r_.wanted));
    for (int w = 1; w < wanted; ++w) {
      auto reader = std::make_unique<conf_page>(r_.reader.read_size(), std::nothrow);
      if (!reader->ok()) break;
      workers_.push_back(std::make_unique<file_worker>(ctx_, *reader, r_.wanted));
      readers_.push_back(std::move(reader));
    }
    return static_cast<int>(workers_.size());
  }

  void walk_batch_files() {
    hold_dirs();
    // The names are taken once, so files written or renamed meanwhile are
    // never visited. A directory that cannot be read to its end would hide
    // batch files: that ends the run before any file is touched.
    std::vector<std::string> names;
    if (ctx_.in_dir_fd >= 0 &&
        find_files(ctx_.in_dir_fd, kBagPattern, names) == search_result::failed) {
      cannot_read(ctx_.in_dir, error_text(last_error()));
    }
    sweep_stale_temps();
    int workers = make_workers(workers_for(names.size()));
    // The files from `from` on; from a file that had to be done again
    // alone, the rest are done one at a time.
    for (size_t from = 0; from < names.size(); workers = 1) {
      from = walk_files(names, from, workers);
    }
  }

  // Walks the files `names` from `from` on with `workers` workers. Returns
  // where the walk ended: past the last file, or at a file to be done again.
  size_t walk_files(const std::vector<std::string>& names, size_t from, int workers) {
    // A processor that no worker has reads ahead for them, while they are
    // few: each reading thread holds its blocks and their notes (about
    // 3 MiB), and more workers read fast enough without.
    ctx_.read_ahead = processors_to_run_on() > workers && workers <= kMaxReadAheadWorkers;
    // Each worker may run ahead of the walk by a few files: the results
    // waiting hold little, and the workers need not wait for each file.
    const size_t window = 4 * static_cast<size_t>(workers);
    const size_t count = names.size() - from;
    // What a worker logs and shows waits for its file's turn, unless the
    // files are filtered one at a time in this thread.
    const bool held = workers > 1 && count > 1;
    work_ = std::make_unique<ordered_work<file_result>>(
        count, window, [this, &names, from, held](int w, size_t i, file_result& res) {
          workers_[static_cast<size_t>(w)]->work(
              names[from + i], res, held, [this, i] { return work_->await_turn(i); },
              &work_->stopping());
        });
    work_->start(workers);
    size_t at = from;
    redo_ = false;
    while (work_->more()) {
      test_esc();
      file_result* res = work_->next();
      // Its worker found no memory to go on with it: the run ends where
      // one file at a time would have ended it.
      if (res == nullptr) out_of_memory();
      commit(*res);
      if (redo_) break;
      work_->release();
      ++at;
    }
    work_.reset();
    return redo_ ? at : names.size();
  }

  // ---- Completion ----------------------------------------------------------------

  // The end signal: a key press cuts it short at any of its tests.
  void end_signal() {
    keyboard& keys = the_keyboard();
    speaker& spk = the_speaker();
    for (int round = 0; round < 3; ++round) {
      if (r_.settings.sounds_on) spk.tone(3000);
      if (keys.key_waiting()) return;
      if (!r_.settings.sounds_on) continue;
      spk.wait_ms(250);
      for (int i = 0; i < 3; ++i) {
        chirp(r_.settings);
        if (keys.key_waiting()) return;
        spk.wait_ms(500);
        spk.off();
        if (keys.key_waiting()) return;
        spk.wait_ms(1000);
      }
    }
  }

  int complete_run() {
    print("\r\nProcessing complete.");
    the_console().flush();
    end_signal();
    the_speaker().off();

    const std::string total =
        format("%lld total messages copied.", static_cast<long long>(r_.tally.total_msg_cnt));
    log_msg(total);
    if (the_keyboard().key_waiting()) {
      the_keyboard().read_key();
      print("\r\nBye!");
    }
    if (!r_.settings.verbose) print("\r\n" + total);
    if (r_.tally.total_msg_cnt != 0) {
      // A feed may credit thousands of conferences: their lines go to the
      // log some hundreds to a write, not one write each.
      constexpr size_t kTalliesPerWrite = 256;
      std::vector<std::string> tallies;
      std::vector<std::string_view> lines;
      auto log_tallies = [&] {
        lines.assign(tallies.begin(), tallies.end());
        log_msgs(lines);
        tallies.clear();
      };
      for (int i = 0; i < r_.wanted.we_want_cnt; ++i) {
        const we_want_entry& e = *r_.wanted.we_want[i];
        if (e.count == 0) continue;
        tallies.push_back(format("%lld messages listing conference %s",
                                 static_cast<long long>(e.count), escaped(e.view()).c_str()));
        if (tallies.size() == kTalliesPerWrite) log_tallies();
      }
      log_tallies();
    }
    log_msg("Program terminated normally.  Good-Bye!");
    log_msg(kCreditLine);

    speaker& spk = the_speaker();
    if (r_.settings.sounds_on) spk.tone(1500);
    close_log();
    if (r_.settings.sounds_on) {
      spk.tone(1750);
      spk.wait_ms(100);
      spk.tone(2000);
      spk.wait_ms(200);
      spk.off();
    }
    return kExitNormal;
  }

  run& r_;
  walk_context ctx_;
  std::string desired_path_;  // full path of the wanted conferences list

  // The workers, and the readers of those past the first. The work that
  // runs them is declared after them and ends before them.
  std::vector<std::unique_ptr<file_worker>> workers_;
  std::vector<std::unique_ptr<conf_page>> readers_;
  std::unique_ptr<ordered_work<file_result>> work_;

  bool redo_ = false;  // the file at hand is to be done again alone

  // Of the file the walk is taking its steps for:
  bool had_lease_ = false;  // a read lease was taken on its input
  int lease_fd_ = -1;       // the input's handle, which its lease is on
  int temp_lock_fd_ = -1;   // keeps its closed output's temporary file locked
};

int run_driver::main(int argc, const char* const* argv) {
  print_banner();
  r_.settings = parse_options(argc, argv);
  if (open_log(r_.settings) == 0) exit_program(kExitFatal);

  if (argc < 4) {
    log_msg("Insufficient command line arguments given.  Usage message sent to console.");
    log_msg("No files processed, program terminating.");
    show_usage();
    end_session();
    return kExitUsageOrEsc;
  }

  resolve_or_die(argv[1], ctx_.in_dir);
  resolve_or_die(argv[2], ctx_.out_dir);
  resolve_or_die(argv[3], desired_path_);
  r_.wanted.alloc_we_want();

  print(format("\n\r      Input directory: %s ", escaped(ctx_.in_dir).c_str()));
  print(format("\n\r     Output directory: %s ", escaped(ctx_.out_dir).c_str()));
  print(format("\n\r    Desired subs list: %s ", escaped(desired_path_).c_str()));
  if (!r_.types.load_ht()) exit_program(kExitFatal);
  print_status_lines();
  if (r_.types.ht_cnt != 0) {
    log_msg(format("Read %d desired header line types from %s", r_.types.ht_cnt, kInclName));
  }
  if (r_.wanted.load_we_want(desired_path_) == 0) exit_program(kExitFatal);

  walk_batch_files();
  int code = complete_run();
  end_session();
  return code;
}

}  // namespace

void out_of_memory() {
  // A worker leaves its file for the walk to end the run at, in its turn.
  if (ordered_work<file_result>::give_up_here()) {
    for (;;) pause();
  }
  static std::atomic_flag ending;
  // Another thread that finds no memory meanwhile waits for this one to
  // end the process.
  if (ending.test_and_set()) {
    for (;;) pause();
  }
  constexpr char kOutOfMemory[] = "ERROR: Out of memory, cannot continue.  Program terminated.";
  if (!log_last_line_without_memory(kOutOfMemory)) {
    the_console().print("\r\n");
    the_console().print(kOutOfMemory);
  }
  // As every fatal failure is told on standard error (report_failure,
  // which allocates).
  constexpr char kReport[] = "veska: cannot continue: out of memory\n";
  write_all(kStandardError, kReport, sizeof kReport - 1);
  exit_at_once(kExitFatal);
}

run_settings parse_options(int argc, const char* const* argv) {
  run_settings s;
  if (argc < 4) return s;
  s.sounds_on = true;
  for (int i = 4; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (same_nocase(arg, "/K")) s.kill_input = true;
    if (same_nocase(arg, "/O")) s.overwrite_log = true;
    if (same_nocase(arg, "/V")) s.verbose = true;
    if (same_nocase(arg, "/C")) s.check_esc = true;
    if (same_nocase(arg, "/Q")) s.sounds_on = false;
  }
  return s;
}

bool resolve_arg(std::string_view arg, std::string& out_path) {
  return full_path(arg, out_path) && out_path.size() + 1 <= kPathBufSize;
}

void show_usage() {
  console& con = the_console();
  con.color(kWhite);
  con.print("\r\n\r\nUsage:\r\nVESKA <indir> <outdir> <desired> [/K] [/V] [/C] [/Q] [/O]");
  con.color(kLightGrey);
  con.print("\r\n      where <indir>   = directory with the .BAG files to be processed,");
  con.print("\r\n      where <outdir>  = target directory with the processed .BAG files,");
  con.print(format("\r\n      where <desired> = file with as many as %d desired conferences,",
                   kMaxWeWant));
  con.print("\r\n      where optional /K kills the input .bag files after each is processed.");
  con.print("\r\n      where optional /V provides verbose screen messages while processing.");
  con.print("\r\n      where optional /C checks for ESC keypress while processing.");
  con.print("\r\n      where optional /Q supresses sound.");
  con.print("\r\n      where optional /O overwrites old log file instead of appending.");
  con.print("\r\n\r\n      The presence of VSK-INCL.TXT causes exclusion of all header lines");
  con.print(format("\r\n      not named in it.  Use one header on each line (up to %d lines), each",
                   kMaxHt));
  con.print("\r\n      ending with a colon.");
  con.print("\r\n\r\n     ");
  con.color(kRed);
  con.print("*");
  con.color(kLightGrey);
  con.print("Note that the usage of /V or /C degrades processing speed.");
  con.color(kWhite);
}

void chirp(const run_settings& settings) {
  if (!settings.sounds_on) return;
  speaker& spk = the_speaker();
  spk.tone(880);
  spk.wait_ms(22);
  spk.tone(660);
  spk.wait_ms(22);
  spk.off();
}

int veska_main(int argc, const char* const* argv) {
  guard_std_fds();
  // The run is made first: the reader's buffer, which a run cannot do
  // without, is had before anything else, with its own message when it
  // cannot be. The run and its driver live on the heap, where a failed
  // allocation ends the run with its line; the stack may have no room to
  // grow under a memory limit.
  const auto r = std::make_unique<run>();
  start_session();
  const auto driver = std::make_unique<run_driver>(*r);
  return driver->main(argc, argv);
}

}  // namespace veska
