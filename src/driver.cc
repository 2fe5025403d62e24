#include "driver.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "batch.h"
#include "lists.h"
#include "log.h"
#include "platform/platform.h"
#include "select.h"
#include "unpack.h"

namespace veska {

run_settings settings;

namespace {

constexpr char kAuthorCredit[] = "the veska developers";
constexpr char kRightsNotice[] =
    "Free software: copy, change and share it; it comes with no warranty.";
constexpr char kCreditLine[] = "VESKA was written by the veska developers.";

std::string in_dir;        // full path of the input directory
std::string out_dir;       // full path of the output directory
std::string desired_path;  // full path of the wanted conferences list
std::string bag_pattern;   // what the walk looks for: in_dir + "/*.BAG"

out_batch out;  // the output batch file being written

// The current input: the file as stored, unpacked when it is compressed,
// and read ahead in a thread of its own. The thread reads the other two,
// so it is declared after them and ends before they do.
file_source in_src;
unpack_source unpacked;
prefetch_source prefetch;

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

void print(std::string_view text) { the_console().print(text); }

// Logs `msg` and ends the run with exit code -1.
[[noreturn]] void fatal(const std::string& msg) {
  prefetch.stop();
  log_msg(msg);
  exit_program(kExitFatal);
}

[[noreturn]] void end_by_user() {
  prefetch.stop();
  settings.verbose = true;
  log_msg("Program terminated by user.");
  exit_program(kExitUsageOrEsc);
}

// ---- Start-up ------------------------------------------------------------------

void print_banner() {
  print(format("\r\nVESKA version %s by %s   %s.\n\r%s", kVersion, kAuthorCredit, kBuildDate,
               kRightsNotice));
  print("\r\nCopies messages for specified usenet conferences w/ optional header filtering.");
}

void print_status_lines() {
  print(format("\n\rInput .BAG files will%sbe deleted as processed.",
               settings.kill_input ? " " : " not "));
  print(format("\n\r%shecking for ESC while processing.", settings.check_esc ? "C" : "Not c"));
  print(format("\n\rSounds are %sabled.", settings.sounds_on ? "en" : "dis"));
  print(
      format("\n\rVESKAMSG.LOG will be %s.", settings.overwrite_log ? "overwritten" : "continued"));
  print("\n\r");
}

void resolve_or_die(const char* arg, std::string& out_path) {
  if (!resolve_arg(arg, out_path)) fatal(format("Unable to obtain full path of %s", arg));
}

// ---- The walk ------------------------------------------------------------------

bool in_place = false;  // the output directory is the input directory itself

[[noreturn]] void cannot_read(const std::string& path) {
  fatal(format("ERROR: Cannot read %s, cannot continue.  Program terminated.", path.c_str()));
}

// Reading the input failed: for want of memory to unpack it, or as a read.
[[noreturn]] void input_failed(const std::string& in_path) {
  if (unpacked.out_of_memory()) out_of_memory();
  cannot_read(in_path);
}

// Creates the file the output is written to until it is complete: a hidden
// name in the output directory that the batch file search never matches.
int create_temp(std::string& temp_path) {
  static unsigned seq = 0;
  for (int tries = 0; tries < 100; ++tries) {
    temp_path = join_path(out_dir, format(".veska-%ld-%u.tmp", static_cast<long>(getpid()), seq++));
    int fd = create_temp_file(temp_path);
    if (fd >= 0 || last_error() != EEXIST) return fd;
  }
  return -1;
}

// Throws the temporary file away; how its close went does not matter then.
void drop_temp(const std::string& temp_path) {
  close_file(out.fd());
  out.reset(-1);
  if (!remove_file(temp_path) && last_error() != ENOENT) {
    log_msg(format("Unable to delete temporary file %s.", temp_path.c_str()));
  }
  clear_pending_temp();
}

[[noreturn]] void cannot_write(const std::string& out_path) {
  fatal(format("ERROR: Cannot write %s, cannot continue.  Program terminated.", out_path.c_str()));
}

[[noreturn]] void write_failed(const std::string& temp_path, const std::string& out_path) {
  drop_temp(temp_path);
  cannot_write(out_path);
}

// Hands the finished output to its file and closes it; with `durable`,
// its data reach stable storage first.
void close_output(const std::string& temp_path, const std::string& out_path, bool durable) {
  if (!out.flush() || (durable && !sync_file(out.fd()))) write_failed(temp_path, out_path);
  // Some file systems report a failed write only when the file is closed.
  const bool closed = close_file(out.fd());
  out.reset(-1);
  if (!closed) write_failed(temp_path, out_path);
}

// Puts the finished output in place under its own name, replacing any
// former file of that name at once. With `durable`, the data and then the
// new name reach stable storage first, so the input may go afterwards.
void put_in_place(const std::string& temp_path, const std::string& out_path, bool durable) {
  close_output(temp_path, out_path, durable);
  if (!rename_file(temp_path, out_path)) write_failed(temp_path, out_path);
  clear_pending_temp();
  if (durable && !sync_dir(out_dir)) cannot_write(out_path);
}

// Removes the temporary files of earlier runs that were killed before they
// could, and logs each.
void sweep_stale_temps() {
  std::vector<stale_temp> found;
  const bool complete = remove_stale_temps(out_dir, found);
  for (const stale_temp& t : found) {
    log_msg(format(t.removed ? "Stale temporary file %s removed."
                             : "Unable to delete stale temporary file %s.",
                   t.path.c_str()));
  }
  if (!complete) {
    log_msg(format("Unable to search %s for stale temporary files.", out_dir.c_str()));
  }
}

void test_esc() {
  keyboard& keys = the_keyboard();
  if (settings.check_esc && keys.key_waiting() && keys.read_key() == kEscKey) end_by_user();
}

bool had_lease = false;  // a read lease was taken on the current input

// Whether the input is still the file that was read, whole and as it was:
// its lease, where one could be had, unbroken and no writer waiting for
// it; the file at its path the same by device and inode; its size and
// modification time unchanged. Asked with lease breaks held, right before
// the step that it allows.
bool input_unchanged(const std::string& in_path, const file_id& read_id, bool read_whole) {
  if (!read_whole || (had_lease && !lease_intact())) return false;
  file_id now;
  return path_state(in_path, now) && now.same_state(read_id);
}

void log_changed(const std::string& in_path) {
  log_msg(format("Input file %s changed while it was read, not deleted.", in_path.c_str()));
}

// /K: deletes the input, but only the file that was read, unchanged and
// whole, and never a name that now holds the input's own output.
void delete_input(const std::string& in_path, const file_id& read_id, bool read_whole,
                  bool replaced) {
  if (replaced) {
    log_msg(format("Input file %s replaced by its output, not deleted.", in_path.c_str()));
    return;
  }
  // A writer that opens the file from here on waits until it is deleted
  // or kept: for one stat and one unlink.
  hold_lease_breaks();
  const bool unchanged = input_unchanged(in_path, read_id, read_whole);
  // A name that is gone is left to the removal below to report.
  const bool gone = !unchanged && !path_exists(in_path) && last_error() == ENOENT;
  const bool removed = (unchanged || gone) && remove_file(in_path);
  drop_lease();
  if (!unchanged && !gone) {
    log_changed(in_path);
  } else if (removed) {
    log_msg(format("Input file %s deleted.", in_path.c_str()));
  } else {
    log_msg(format("Unable to delete input file %s.", in_path.c_str()));
  }
}

// Filtering in place: the input is replaced by its finished output, or,
// when it has none (its temporary file already gone), deleted as its empty
// output, but only while it is still the file that was read. The
// replacement is made durable, as it takes the input's place. False, with
// the output thrown away and the input kept, when the input changed.
bool replace_input(const std::string& temp_path, const std::string& in_path, const file_id& read_id,
                   bool read_whole, bool has_output) {
  if (has_output) close_output(temp_path, in_path, true);
  // A writer that opens the input from here on waits until it is replaced
  // or kept: for one stat and one rename or unlink.
  hold_lease_breaks();
  const bool unchanged = input_unchanged(in_path, read_id, read_whole);
  bool done = false;
  if (unchanged) done = has_output ? rename_file(temp_path, in_path) : remove_file(in_path);
  drop_lease();
  if (!unchanged) {
    if (has_output) drop_temp(temp_path);
    return false;
  }
  if (has_output) {
    if (!done) write_failed(temp_path, in_path);
    clear_pending_temp();
    if (!sync_dir(out_dir)) cannot_write(in_path);
  }
  return true;
}

// The tallies as they were before a file, to be put back when what it
// gave is thrown away.
struct tallies {
  int64_t total = 0;
  std::vector<int64_t> counts;  // each wanted entry's

  void take() {
    total = total_msg_cnt;
    counts.resize(static_cast<size_t>(we_want_cnt));
    for (int i = 0; i < we_want_cnt; ++i) counts[static_cast<size_t>(i)] = we_want[i]->count;
  }
  void put_back() const {
    msg_cnt = 0;
    total_msg_cnt = total;
    for (int i = 0; i < we_want_cnt; ++i) we_want[i]->count = counts[static_cast<size_t>(i)];
  }
};

enum class attach_result {
  attached,     // the reader reads the input
  head_failed,  // the file's first bytes could not be read
  bad_stream,   // its compressed stream cannot be begun
};

// Attaches the reader to the input, unpacked when it is compressed and
// read ahead when a thread can be had.
attach_result attach_input(const std::string& in_path) {
  char head[kPackingHeadLen];
  // Only bytes of the length at open count, as for every other read.
  const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof head, in_src.size()));
  const ssize_t got = read_at(in_src.fd(), head, want, 0);
  if (got < 0) return attach_result::head_failed;
  size_t skip;
  const packing p = packing_of(head, static_cast<size_t>(got), skip);
  byte_source* src = &in_src;
  if (p != packing::plain) {
    if (p != packing::unknown) {
      log_msg(format("Input file %s is compressed (%s).", in_path.c_str(), packing_name(p)));
    }
    if (!unpacked.open(in_src, p, skip)) return attach_result::bad_stream;
    src = &unpacked;
  }
  if (prefetch.start(*src, kFeedReadSize, note_heads)) src = &prefetch;
  the_conf_page.attach(*src);
  return attach_result::attached;
}

void handle_file(const std::string& name) {
  test_esc();
  msg_cnt = 0;
  const std::string in_path = join_path(in_dir, name);
  const int in_handle = open_read(in_path);
  if (in_handle < 0) {
    fatal(format("ERROR: Cannot open %s, cannot continue.  Program terminated.", in_path.c_str()));
  }
  file_id in_id;
  if (!file_state(in_handle, in_id)) {
    close_file(in_handle);
    cannot_read(in_path);
  }
  // With /K, or filtering in place, a file that someone still has open
  // for writing is not taken: deleting or replacing it would lose whatever
  // is written after. The lease is held until that is decided.
  const lease_result lease =
      settings.kill_input || in_place ? take_read_lease(in_handle) : lease_result::unavailable;
  had_lease = lease == lease_result::taken;
  if (lease == lease_result::busy) {
    close_file(in_handle);
    log_msg(format("Input file %s is open for writing elsewhere, left for a later run.",
                   in_path.c_str()));
    return;
  }

  bool read_whole = true;  // every byte the file held when opened was read
  bool replaced = false;   // the input's name now holds its own output
  bool kept = false;       // filtering in place, the input changed and was kept
  if (in_id.size <= 9) {
    log_msg(format("Input file %s skipped because empty.", in_path.c_str()));
  } else {
    in_src.reset(in_handle, in_id.size);
    log_msg(format("Input file %s opened.", in_path.c_str()));
    const attach_result attached = attach_input(in_path);
    if (attached == attach_result::bad_stream) {
      close_file(in_handle);
      input_failed(in_path);
    }

    const std::string out_path = join_path(out_dir, name);
    std::string temp_path;
    const int out_handle = create_temp(temp_path);
    if (out_handle < 0) {
      close_file(in_handle);
      fatal(
          format("ERROR: Cannot open %s, cannot continue.  Program terminated.", out_path.c_str()));
    }
    out.reset(out_handle);
    log_msg(format("Output bag file %s opened.", out_path.c_str()));
    // A file whose first bytes cannot be read fails where its first read
    // always has, once the output is open.
    if (attached == attach_result::head_failed) {
      close_file(in_handle);
      drop_temp(temp_path);
      cannot_read(in_path);
    }

    static tallies before;
    if (in_place) before.take();
    const select_end end = select_articles(the_conf_page, out, in_path);
    prefetch.stop();
    read_whole = in_src.bytes_read() == in_id.size;
    if (end == select_end::write_failed) write_failed(temp_path, out_path);
    if (the_conf_page.read_failed()) {
      drop_temp(temp_path);
      input_failed(in_path);
    }
    if (end == select_end::esc) {
      // The articles written so far stay, under the output's own name.
      drop_lease();
      put_in_place(temp_path, out_path, false);
      end_by_user();
    }

    if (in_place) {
      if (msg_cnt == 0) drop_temp(temp_path);
      kept = !replace_input(temp_path, in_path, in_id, read_whole, msg_cnt != 0);
      replaced = !kept && msg_cnt != 0;
      if (kept) before.put_back();
    } else if (msg_cnt != 0) {
      put_in_place(temp_path, out_path, settings.kill_input);
    } else {
      drop_temp(temp_path);
      remove_file(out_path);
    }
    log_msg(format("Input & output files %s closed.", name.c_str()));
    if (kept) {
      log_changed(in_path);
    } else if (msg_cnt == 0) {
      if (!path_exists(out_path)) {
        log_msg(format("Empty output file %s deleted.", out_path.c_str()));
      } else {
        log_msg(format("Unable to delete empty output file %s.", out_path.c_str()));
      }
    } else {
      log_msg(format("%lld messages written to output file %s.", static_cast<long long>(msg_cnt),
                     out_path.c_str()));
    }
  }

  if (settings.kill_input && !kept) delete_input(in_path, in_id, read_whole, replaced);
  drop_lease();
  // The lease lasts as long as the input is open, so it is closed last.
  if (!close_file(in_handle)) cannot_read(in_path);
}

void walk_batch_files() {
  total_msg_cnt = 0;
  // The names are taken once, so files written or renamed meanwhile are
  // never visited. A directory that cannot be read to its end would hide
  // batch files: that ends the run before any file is touched.
  std::vector<std::string> names;
  if (find_files(bag_pattern, names) == search_result::failed) cannot_read(in_dir);
  file_id in_dir_id, out_dir_id;
  in_place = path_state(in_dir, in_dir_id) && path_state(out_dir, out_dir_id) &&
             in_dir_id.same_file(out_dir_id);
  sweep_stale_temps();
  for (const std::string& name : names) handle_file(name);
}

// ---- Completion ----------------------------------------------------------------

// The end signal: a key press cuts it short at any of its tests.
void end_signal() {
  keyboard& keys = the_keyboard();
  speaker& spk = the_speaker();
  for (int round = 0; round < 3; ++round) {
    if (settings.sounds_on) spk.tone(3000);
    if (keys.key_waiting()) return;
    if (!settings.sounds_on) continue;
    spk.wait_ms(250);
    for (int i = 0; i < 3; ++i) {
      chirp();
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
      format("%lld total messages copied.", static_cast<long long>(total_msg_cnt));
  log_msg(total);
  if (the_keyboard().key_waiting()) {
    the_keyboard().read_key();
    print("\r\nBye!");
  }
  if (!settings.verbose) print("\r\n" + total);
  if (total_msg_cnt != 0) {
    for (int i = 0; i < we_want_cnt; ++i) {
      const we_want_entry& e = *we_want[i];
      if (e.count == 0) continue;
      log_msg(format("%lld messages listing conference %s", static_cast<long long>(e.count),
                     std::string(e.view()).c_str()));
    }
  }
  log_msg("Program terminated normally.  Good-Bye!");
  log_msg(kCreditLine);

  speaker& spk = the_speaker();
  if (settings.sounds_on) spk.tone(1500);
  close_log();
  if (settings.sounds_on) {
    spk.tone(1750);
    spk.wait_ms(100);
    spk.tone(2000);
    spk.wait_ms(200);
    spk.off();
  }
  return kExitNormal;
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

void chirp() {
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
  start_session();
  settings = run_settings{};
  ht_cnt = 0;
  we_want_cnt = 0;

  print_banner();
  settings = parse_options(argc, argv);
  if (open_log() == 0) exit_program(kExitFatal);

  if (argc < 4) {
    log_msg("Insufficient command line arguments given.  Usage message sent to console.");
    log_msg("No files processed, program terminating.");
    show_usage();
    end_session();
    return kExitUsageOrEsc;
  }

  resolve_or_die(argv[1], in_dir);
  bag_pattern = join_path(in_dir, "*.BAG");
  resolve_or_die(argv[2], out_dir);
  resolve_or_die(argv[3], desired_path);
  alloc_we_want();

  print(format("\n\r      Input directory: %s ", in_dir.c_str()));
  print(format("\n\r     Output directory: %s ", out_dir.c_str()));
  print(format("\n\r    Desired subs list: %s ", desired_path.c_str()));
  if (!load_ht()) exit_program(kExitFatal);
  print_status_lines();
  if (ht_cnt != 0) log_msg(format("Read %d desired header line types from %s", ht_cnt, kInclName));
  if (load_we_want(desired_path) == 0) exit_program(kExitFatal);

  walk_batch_files();
  int code = complete_run();
  end_session();
  return code;
}

}  // namespace veska
