#include "driver.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "format.h"
#include "lists.h"
#include "log.h"
#include "platform/platform.h"
#include "read_ahead.h"
#include "run.h"
#include "select.h"
#include "unpack.h"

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

// The tallies as they were before a file, to be put back when what it
// gave is thrown away.
struct saved_tallies {
  int64_t total = 0;
  std::vector<int64_t> counts;  // each wanted entry's

  void take(const wanted_list& wanted, const tallies& tally) {
    total = tally.total_msg_cnt;
    counts.resize(static_cast<size_t>(wanted.we_want_cnt));
    for (int i = 0; i < wanted.we_want_cnt; ++i) {
      counts[static_cast<size_t>(i)] = wanted.we_want[i]->count;
    }
  }
  void put_back(wanted_list& wanted, tallies& tally) const {
    tally.msg_cnt = 0;
    tally.total_msg_cnt = total;
    for (int i = 0; i < wanted.we_want_cnt; ++i) {
      wanted.we_want[i]->count = counts[static_cast<size_t>(i)];
    }
  }
};

constexpr char kBagPattern[] = "*.BAG";  // what the walk looks for in the input directory

// Why a compressed input cannot be read on.
constexpr char kBadStream[] = "its compressed data cannot be unpacked";

enum class attach_result {
  attached,     // the reader reads the input
  head_failed,  // the file's first bytes could not be read
  bad_stream,   // its compressed stream cannot be begun
};

// The driver of one run: the start-up with its report, the walk over the
// batch files of the input directory, and the completion. It holds the
// directories, the input as it is read and the output as it is written,
// and ends the run from wherever one of them fails.
class run_driver {
 public:
  explicit run_driver(run& r) : r_(r) {}
  run_driver(const run_driver&) = delete;
  run_driver& operator=(const run_driver&) = delete;

  int main(int argc, const char* const* argv);

 private:
  // Logs `msg`, tells on standard error that `what` failed and `why`, and
  // ends the run with exit code -1.
  [[noreturn]] void fatal(const std::string& msg, const std::string& what, const std::string& why) {
    prefetch_.stop();
    log_msg(msg);
    report_failure(what, why);
    exit_program(kExitFatal);
  }

  [[noreturn]] void cannot_open(const std::string& path, const std::string& why) {
    const std::string shown = escaped(path);
    fatal(format("ERROR: Cannot open %s, cannot continue.  Program terminated.", shown.c_str()),
          "cannot open " + shown, why);
  }

  [[noreturn]] void end_by_user() {
    prefetch_.stop();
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
    fatal(format("Unable to obtain full path of %s", shown.c_str()),
          "cannot form the full path of " + shown, why);
  }

  // ---- The walk ------------------------------------------------------------------

  [[noreturn]] void cannot_read(const std::string& path, const std::string& why) {
    const std::string shown = escaped(path);
    fatal(format("ERROR: Cannot read %s, cannot continue.  Program terminated.", shown.c_str()),
          "cannot read " + shown, why);
  }

  // Reading the input failed, `why`: for want of memory to unpack it, or as
  // a read.
  [[noreturn]] void input_failed(const std::string& in_path, const std::string& why) {
    if (unpacked_.out_of_memory()) out_of_memory();
    cannot_read(in_path, why);
  }

  // Creates the file the output is written to until it is complete: a hidden
  // name in the output directory that the batch file search never matches,
  // with the input's permission bits, so that an output is never more
  // readable than its input.
  int create_temp(std::string& temp_name, unsigned mode) {
    if (out_dir_fd_ < 0) {
      set_last_error(out_dir_error_);
      return -1;
    }
    for (int tries = 0; tries < 100; ++tries) {
      temp_name = format(".veska-%ld-%u.tmp", process_id(), temp_seq_++);
      int fd = create_temp_file(out_dir_fd_, temp_name, mode);
      if (fd >= 0 || !error_is_already_there(last_error())) return fd;
    }
    return -1;
  }

  // Throws the temporary file away; how its close went does not matter then.
  void drop_temp(const std::string& temp_name) {
    close_file(out_.fd());
    out_.reset(-1);
    if (!remove_file(out_dir_fd_, temp_name) && !error_is_no_entry(last_error())) {
      log_msg(format("Unable to delete temporary file %s.",
                     escaped(join_path(out_dir_, temp_name)).c_str()));
    }
    release_temp_lock();
    clear_pending_temp();
  }

  // Closes the handle that kept a closed output's temporary file locked;
  // false when the close failed.
  bool release_temp_lock() {
    const bool closed = close_file(temp_lock_fd_);
    temp_lock_fd_ = -1;
    return closed;
  }

  [[noreturn]] void cannot_write(const std::string& out_path, int err) {
    const std::string shown = escaped(out_path);
    fatal(format("ERROR: Cannot write %s, cannot continue.  Program terminated.", shown.c_str()),
          "cannot write " + shown, error_text(err));
  }

  // The output failed with the error `err`: its temporary file goes.
  [[noreturn]] void write_failed(const std::string& temp_name, const std::string& out_path,
                                 int err) {
    drop_temp(temp_name);
    cannot_write(out_path, err);
  }

  // Hands the finished output to its file and closes it; with `durable`,
  // its data reach stable storage first.
  void close_output(const std::string& temp_name, const std::string& out_path, bool durable) {
    if (!out_.flush()) write_failed(temp_name, out_path, out_.error());
    if (durable && !sync_file(out_.fd())) write_failed(temp_name, out_path, last_error());
    // The temporary file stays locked through a second handle until it is
    // renamed into place or removed: another run sweeping for files left
    // behind takes one that nobody holds locked for one of them.
    temp_lock_fd_ = dup_handle(out_.fd());
    if (temp_lock_fd_ < 0) write_failed(temp_name, out_path, last_error());
    // Some file systems report a failed write only when the file is closed.
    const bool closed = close_file(out_.fd());
    const int err = last_error();
    out_.reset(-1);
    if (!closed) write_failed(temp_name, out_path, err);
  }

  // Puts the finished output in place under its own name, replacing any
  // former file of that name at once. With `durable`, the data and then the
  // new name reach stable storage first, so the input may go afterwards.
  void put_in_place(const std::string& temp_name, const std::string& name,
                    const std::string& out_path, bool durable) {
    close_output(temp_name, out_path, durable);
    if (!rename_file(out_dir_fd_, temp_name, name)) write_failed(temp_name, out_path, last_error());
    clear_pending_temp();
    if (!release_temp_lock()) cannot_write(out_path, last_error());
    if (durable && !sync_dir(out_dir_fd_)) cannot_write(out_path, last_error());
  }

  // Settles what earlier runs that were killed left behind, and logs each:
  // their temporary files go, and so do the inputs they set aside where
  // those are still the files that were read; an input that changed is
  // put back under its name. Inputs are set aside in the input directory,
  // outputs written in the output directory; filtering in place, the two
  // are one.
  void sweep_stale_temps() {
    // A directory that is not there holds none.
    sweep_dir(out_dir_, out_dir_fd_,
              out_dir_fd_ >= 0 || error_is_no_entry(out_dir_error_) ||
                  error_is_not_directory(out_dir_error_));
    if (!in_place_ && in_dir_fd_ >= 0) sweep_dir(in_dir_, in_dir_fd_, true);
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
    if (!read_whole || (had_lease_ && !lease_intact())) return false;
    file_id now;
    return name_state(in_dir_fd_, name, now) && now.same_state(read_id);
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
    if (!aside.empty()) held = hold_input(in_dir_fd_, name, read_id, why);
    if (why == hold_result::other_file) return removal::kept;
    if (why == hold_result::failed) return removal::failed;
    const rename_result set = why == hold_result::held ? rename_if_free(in_dir_fd_, name, aside)
                                                       : rename_result::unsupported;
    if (set == rename_result::unsupported) {
      return remove_file(in_dir_fd_, name) ? removal::removed : removal::failed;
    }
    if (set == rename_result::failed) return removal::failed;
    const bool unchanged = input_unchanged(aside, read_id, true);
    if (unchanged && remove_file(in_dir_fd_, aside)) return removal::removed;
    if (rename_if_free(in_dir_fd_, aside, name) == rename_result::done) {
      return unchanged ? removal::failed : removal::kept;
    }
    log_not_put_back(escaped(in_path), escaped(join_path(in_dir_, aside)));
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
        !unchanged && !name_exists(in_dir_fd_, name) && error_is_no_entry(last_error());
    int held = -1;
    removal r = removal::kept;
    if (unchanged) {
      r = take_input_away(name, in_path, read_id, held);
    } else if (gone) {
      r = remove_file(in_dir_fd_, name) ? removal::removed : removal::failed;
    }
    drop_lease();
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
    if (has_output) close_output(temp_name, in_path, true);
    // A writer that opens the input from here on waits until it is replaced
    // or kept: for a few calls, the last exchange, rename or unlink.
    hold_lease_breaks();
    if (!input_unchanged(name, read_id, read_whole)) {
      drop_lease();
      if (has_output) drop_temp(temp_name);
      return false;
    }
    if (has_output) return exchange_with_input(temp_name, name, in_path, read_id);
    int held = -1;
    const removal r = take_input_away(name, in_path, read_id, held);
    drop_lease();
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
      drop_lease();
      write_failed(temp_name, in_path, err);
    }
    const std::string aside = set_aside_name(name, read_id, out_id.ino);
    hold_result why = hold_result::not_plain;
    const int held = aside.empty() ? -1 : hold_input(in_dir_fd_, name, read_id, why);
    if (why == hold_result::other_file) {
      drop_lease();
      drop_temp(temp_name);
      return false;
    }
    if (why != hold_result::held) {
      const int err = last_error();
      if (why == hold_result::not_plain) return rename_over_input(temp_name, name, in_path);
      drop_lease();
      write_failed(temp_name, in_path, err);
    }
    // Under the set-aside name the output is left to a later run's sweep
    // when a signal ends this one: the name is soon the input's.
    clear_pending_temp();
    const bool renamed = rename_file(out_dir_fd_, temp_name, aside);
    const rename_result swapped =
        renamed ? exchange_files(in_dir_fd_, aside, name) : rename_result::failed;
    if (swapped != rename_result::done) {
      const int err = last_error();
      release_held(held, in_path);
      if (swapped == rename_result::unsupported) return rename_over_input(aside, name, in_path);
      drop_lease();
      write_failed(renamed ? aside : temp_name, in_path, err);
    }
    if (!input_unchanged(aside, read_id, true)) {
      const bool back = exchange_files(in_dir_fd_, aside, name) == rename_result::done;
      const int err = last_error();
      drop_lease();
      // Both stay as they are: a later run's sweep settles them.
      if (!back) cannot_write(in_path, err);
      set_pending_temp(out_dir_fd_, aside);
      release_held(held, in_path);
      drop_temp(aside);
      return false;
    }
    // What is left of an input that cannot be removed goes with a later
    // run's sweep.
    if (!remove_file(in_dir_fd_, aside)) {
      log_msg(format("Unable to delete temporary file %s.",
                     escaped(join_path(out_dir_, aside)).c_str()));
    }
    drop_lease();
    release_held(held, in_path);
    return finish_replacement(in_path);
  }

  // The output renamed over the input right after the check, where names
  // cannot be exchanged: from `from`, its temporary or set-aside name.
  bool rename_over_input(const std::string& from, const std::string& name,
                         const std::string& in_path) {
    const bool done = rename_file(out_dir_fd_, from, name);
    const int err = last_error();
    drop_lease();
    if (!done) write_failed(from, in_path, err);
    return finish_replacement(in_path);
  }

  // The output in the input's place: its lock goes, and its name reaches
  // stable storage.
  bool finish_replacement(const std::string& in_path) {
    clear_pending_temp();
    if (!release_temp_lock()) cannot_write(in_path, last_error());
    if (!sync_dir(out_dir_fd_)) cannot_write(in_path, last_error());
    return true;
  }

  // Closes the handle that marked an input set aside as this run's.
  void release_held(int held, const std::string& in_path) {
    if (!close_file(held)) cannot_read(in_path, error_text(last_error()));
  }

  // Why the reading of the input failed, once it has.
  std::string why_read_failed() {
    if (!in_src_.failed()) return kBadStream;
    return in_src_.error() != 0 ? error_text(in_src_.error())
                                : std::string("it was cut short while it was read");
  }

  // Attaches the reader to the input, unpacked when it is compressed and
  // read ahead when a thread can be had. A failed read of the first bytes
  // leaves its error number in `err`.
  attach_result attach_input(const std::string& in_path, int& err) {
    char head[kPackingHeadLen];
    // Only bytes of the length at open count, as for every other read.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof head, in_src_.size()));
    const ssize_t got = read_at(in_src_.fd(), head, want, 0);
    if (got < 0) {
      err = last_error();
      return attach_result::head_failed;
    }
    size_t skip;
    const packing p = packing_of(head, static_cast<size_t>(got), skip);
    byte_source* src = &in_src_;
    if (p != packing::plain) {
      if (p != packing::unknown) {
        log_msg(
            format("Input file %s is compressed (%s).", escaped(in_path).c_str(), packing_name(p)));
      }
      if (!unpacked_.open(in_src_, p, skip)) return attach_result::bad_stream;
      src = &unpacked_;
    }
    // The blocks are as large as the reader's buffer, which each one
    // takes the place of.
    if (prefetch_.start(*src, r_.reader.read_size(), &r_.types.matcher())) src = &prefetch_;
    r_.reader.attach(*src);
    return attach_result::attached;
  }

  void handle_file(const std::string& name) {
    test_esc();
    r_.tally.msg_cnt = 0;
    const std::string in_path = join_path(in_dir_, name);
    open_result why;
    const int in_handle = open_input(in_dir_fd_, name, why);
    if (in_handle < 0) {
      switch (why) {
        case open_result::missing:
          // Another run took it since the directory was listed.
          log_msg(format("Input file %s vanished before it was opened, skipped.",
                         escaped(in_path).c_str()));
          return;
        case open_result::link_refused:
          log_msg(format("Input file %s skipped: a link to another owner's file.",
                         escaped(in_path).c_str()));
          return;
        case open_result::not_regular:
          // No longer a batch file: passed over, as the listing passes over one.
          return;
        case open_result::opened:
        case open_result::failed:
          break;
      }
      cannot_open(in_path, why_not_opened(why, last_error()));
    }
    file_id in_id;
    if (!file_state(in_handle, in_id)) {
      const std::string reason = error_text(last_error());
      close_file(in_handle);
      cannot_read(in_path, reason);
    }
    // With /K, or filtering in place, a file that someone still has open
    // for writing is not taken: deleting or replacing it would lose whatever
    // is written after. The lease is held until that is decided.
    const lease_result lease = r_.settings.kill_input || in_place_ ? take_read_lease(in_handle)
                                                                   : lease_result::unavailable;
    had_lease_ = lease == lease_result::taken;
    if (lease == lease_result::busy) {
      close_file(in_handle);
      log_msg(format("Input file %s is open for writing elsewhere, left for a later run.",
                     escaped(in_path).c_str()));
      return;
    }

    bool read_whole = true;  // every byte the file held when opened was read
    bool replaced = false;   // the input's name now holds its own output
    bool kept = false;       // filtering in place, the input changed and was kept
    if (in_id.size <= 9) {
      log_msg(format("Input file %s skipped because empty.", escaped(in_path).c_str()));
    } else {
      in_src_.reset(in_handle, in_id.size);
      log_msg(format("Input file %s opened.", escaped(in_path).c_str()));
      int head_error = 0;
      const attach_result attached = attach_input(in_path, head_error);
      if (attached == attach_result::bad_stream) {
        close_file(in_handle);
        input_failed(in_path, kBadStream);
      }

      const std::string out_path = join_path(out_dir_, name);
      std::string temp_name;
      const int out_handle = create_temp(temp_name, in_id.mode);
      if (out_handle < 0) {
        const std::string reason = error_text(last_error());
        close_file(in_handle);
        cannot_open(out_path, reason);
      }
      out_.reset(out_handle);
      log_msg(format("Output bag file %s opened.", escaped(out_path).c_str()));
      // A file whose first bytes cannot be read fails where its first read
      // always has, once the output is open.
      if (attached == attach_result::head_failed) {
        close_file(in_handle);
        drop_temp(temp_name);
        cannot_read(in_path, error_text(head_error));
      }

      if (in_place_) before_.take(r_.wanted, r_.tally);
      const select_end end = select_articles(r_, out_, in_path);
      prefetch_.stop();
      read_whole = in_src_.bytes_read() == in_id.size;
      if (end == select_end::write_failed) write_failed(temp_name, out_path, out_.error());
      if (end == select_end::read_failed) {
        drop_temp(temp_name);
        input_failed(in_path, why_read_failed());
      }
      if (end == select_end::esc) {
        // The articles written so far stay, under the output's own name;
        // but never in place of the input itself, whose articles not yet
        // read they would lose: there the input stays as it is.
        drop_lease();
        if (in_place_) {
          drop_temp(temp_name);
        } else {
          put_in_place(temp_name, name, out_path, false);
        }
        end_by_user();
      }

      if (in_place_) {
        if (r_.tally.msg_cnt == 0) drop_temp(temp_name);
        kept = !replace_input(temp_name, name, in_path, in_id, read_whole, r_.tally.msg_cnt != 0);
        replaced = !kept && r_.tally.msg_cnt != 0;
        if (kept) before_.put_back(r_.wanted, r_.tally);
      } else if (r_.tally.msg_cnt != 0) {
        put_in_place(temp_name, name, out_path, r_.settings.kill_input);
      } else {
        drop_temp(temp_name);
        remove_file(out_dir_fd_, name);
      }
      log_msg(format("Input & output files %s closed.", escaped(name).c_str()));
      if (kept) {
        log_changed(in_path);
      } else if (r_.tally.msg_cnt == 0) {
        if (!name_exists(out_dir_fd_, name)) {
          log_msg(format("Empty output file %s deleted.", escaped(out_path).c_str()));
        } else {
          log_msg(format("Unable to delete empty output file %s.", escaped(out_path).c_str()));
        }
      } else {
        log_msg(format("%lld messages written to output file %s.",
                       static_cast<long long>(r_.tally.msg_cnt), escaped(out_path).c_str()));
      }
    }

    if (r_.settings.kill_input && !kept) delete_input(name, in_path, in_id, read_whole, replaced);
    drop_lease();
    // The lease lasts as long as the input is open, so it is closed last.
    if (!close_file(in_handle)) cannot_read(in_path, error_text(last_error()));
  }

  // Holds the input and output directories for the run. A directory whose
  // last part is a link that may not be followed, or an input directory that
  // is there but cannot be opened, ends the run before any file is touched.
  // An input directory that is not there holds no batch files; an output
  // directory that cannot be held fails where its first output is made.
  void hold_dirs() {
    close_file(in_dir_fd_);
    close_file(out_dir_fd_);
    open_result why;
    in_dir_fd_ = hold_dir(in_dir_, why);
    if (in_dir_fd_ < 0 && why != open_result::missing) {
      cannot_read(in_dir_, why_not_opened(why, last_error()));
    }
    out_dir_fd_ = hold_dir(out_dir_, why);
    out_dir_error_ = last_error();
    if (out_dir_fd_ < 0 && why == open_result::link_refused) {
      cannot_read(out_dir_, why_not_opened(why, out_dir_error_));
    }
    file_id in_dir_id, out_dir_id;
    in_place_ = in_dir_fd_ >= 0 && out_dir_fd_ >= 0 && file_state(in_dir_fd_, in_dir_id) &&
                file_state(out_dir_fd_, out_dir_id) && in_dir_id.same_file(out_dir_id);
  }

  void walk_batch_files() {
    hold_dirs();
    // The names are taken once, so files written or renamed meanwhile are
    // never visited. A directory that cannot be read to its end would hide
    // batch files: that ends the run before any file is touched.
    std::vector<std::string> names;
    if (in_dir_fd_ >= 0 && find_files(in_dir_fd_, kBagPattern, names) == search_result::failed) {
      cannot_read(in_dir_, error_text(last_error()));
    }
    sweep_stale_temps();
    for (const std::string& name : names) handle_file(name);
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
      for (int i = 0; i < r_.wanted.we_want_cnt; ++i) {
        const we_want_entry& e = *r_.wanted.we_want[i];
        if (e.count == 0) continue;
        log_msg(format("%lld messages listing conference %s", static_cast<long long>(e.count),
                       escaped(e.view()).c_str()));
      }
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
  std::string in_dir_;        // full path of the input directory
  std::string out_dir_;       // full path of the output directory
  std::string desired_path_;  // full path of the wanted conferences list

  // The input and output directories, held open for the run (-1: not held).
  int in_dir_fd_ = -1;
  int out_dir_fd_ = -1;
  int out_dir_error_ = 0;  // why the output directory is not held

  out_batch out_;  // the output batch file being written

  // The current input: the file as stored, unpacked when it is compressed,
  // and read ahead in a thread of its own. The thread reads the other two,
  // so it is declared after them and ends before they do.
  file_source in_src_;
  unpack_source unpacked_;
  prefetch_source prefetch_;

  // The tallies before the current file, while filtering in place.
  saved_tallies before_;
  unsigned temp_seq_ = 0;   // numbers the temporary files' names
  bool in_place_ = false;   // the output directory is the input directory itself
  bool had_lease_ = false;  // a read lease was taken on the current input
  int temp_lock_fd_ = -1;   // keeps a closed output's temporary file locked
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

  resolve_or_die(argv[1], in_dir_);
  resolve_or_die(argv[2], out_dir_);
  resolve_or_die(argv[3], desired_path_);
  r_.wanted.alloc_we_want();

  print(format("\n\r      Input directory: %s ", escaped(in_dir_).c_str()));
  print(format("\n\r     Output directory: %s ", escaped(out_dir_).c_str()));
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
  static std::atomic_flag ending;
  // Another thread that finds no memory meanwhile waits for this one to
  // end the process.
  if (ending.test_and_set()) {
    for (;;) pause();
  }
  constexpr char kOutOfMemory[] = "ERROR: Out of memory, cannot continue.  Program terminated.";
  if (!log_msg_without_memory(kOutOfMemory)) {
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
