// The Linux services veska runs on: files and held directories, directory
// search, full paths, temporary output files, read leases, memory, the
// console, keyboard, clock and speaker, the process (terminal, signals,
// exit) and the processor. The clock, keyboard, speaker and console are
// small interfaces so that tests can put fakes in their place.
#ifndef VESKA_PLATFORM_PLATFORM_H_
#define VESKA_PLATFORM_PLATFORM_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "key_codes.h"

namespace veska {

// ---- Clock ---------------------------------------------------------------

struct local_time {
  int year;    // e.g. 1994
  int month;   // 1 to 12
  int day;     // 1 to 31
  int hour;    // 0 to 23
  int minute;  // 0 to 59
  int second;  // 0 to 60
};

class clock_source {
 public:
  virtual ~clock_source() = default;
  virtual local_time now() = 0;
};

// ---- Keyboard ------------------------------------------------------------

class keyboard {
 public:
  virtual ~keyboard() = default;
  // True when a key press is waiting to be read; never blocks.
  virtual bool key_waiting() = 0;
  // Reads one waiting key without echo and returns its code (27 for ESC);
  // returns -1 when no key could be read. Never blocks for long.
  virtual int read_key() = 0;
};

// ---- Speaker -------------------------------------------------------------

class speaker {
 public:
  virtual ~speaker() = default;
  // Sounds a tone at `hz`, replacing any tone already sounding.
  virtual void tone(unsigned hz) = 0;
  virtual void off() = 0;
  // Waits `ms` milliseconds; nothing else happens meanwhile.
  virtual void wait_ms(unsigned ms) = 0;
};

// ---- Console -------------------------------------------------------------

// The 16 PC text colours by number.
enum pc_color : int {
  kRed = 4,
  kBrown = 6,
  kLightGrey = 7,
  kLightRed = 12,
  kYellow = 14,
  kWhite = 15,
};

class console {
 public:
  virtual ~console() = default;
  // Writes the bytes as they stand, "\r\n" and "\n\r" included.
  virtual void print(std::string_view text) = 0;
  // Sets the text colour (0 to 15) for what is printed after.
  virtual void color(int pc_color) = 0;
  // Hands buffered text to the terminal or file.
  virtual void flush() = 0;
};

// The services in use. Each starts as the real Linux service; tests
// install fakes with the setters and restore the real ones afterwards.
clock_source& the_clock();
keyboard& the_keyboard();
speaker& the_speaker();
console& the_console();
void set_clock(clock_source* c);  // nullptr restores the real clock
void set_keyboard(keyboard* k);   // nullptr restores the real keyboard
void set_speaker(speaker* s);     // nullptr restores the real speaker
void set_console(console* c);     // nullptr restores standard output

// ---- Process -------------------------------------------------------------

// Puts the controlling terminal (when the program owns it in the
// foreground) into non-echo, non-line mode, and arranges for it to be
// restored and the pending temporary file removed on SIGINT, SIGTERM and
// SIGHUP. Safe to call more than once.
void start_session();
// Restores the terminal, silences the speaker and flushes the console.
// Called on every way out of the program.
void end_session();
// Ends the process with `code` after end_session(); removes the pending
// temporary file first.
[[noreturn]] void exit_program(int code);

// Ends the process with `code` at once, from any thread and without
// allocating: removes the pending temporary file and restores the
// terminal, speaker and console as end_session() does, but runs no
// destructor and no exit handler, which another thread may still be using.
[[noreturn]] void exit_at_once(int code);

// The processors the program may run on: 1 when that cannot be learned.
int processors_to_run_on();

// The number of the running process.
long process_id();

// Microseconds from some fixed moment, never going back: for timing waits.
int64_t steady_microseconds();

// The widest vector the processor computes with, in bits: 512, 256 or 128,
// or 0 where the fast paths know none of its vectors.
unsigned processor_vector_bits();

// Tells the processor that the calling thread is waiting awake in a loop.
void pause_in_wait();

// Keeps every signal from the calling thread, so that the program's
// handlers run in its main thread.
void block_signals_in_thread();

// The temporary files (`name` in the held directory `dir`) that a signal
// or an early exit must remove: one for each output being written at once.
// Any thread may set and clear its own.
void set_pending_temp(int dir, const std::string& name);
// The temporary file `name` is no longer to be removed: it was renamed
// into place or removed already.
void clear_pending_temp(const std::string& name);
// None is to be removed any more.
void clear_pending_temp();

// ---- Paths ---------------------------------------------------------------

// The full path of `name`: the current directory applied to a relative
// name, "." and ".." resolved as text (".." at the root stays there),
// repeated '/' collapsed and a trailing '/' dropped. The directory need
// not exist. Returns false when the current directory cannot be read.
bool full_path(std::string_view name, std::string& out);

// `dir` + "/" + `name`, with no doubled '/' when `dir` is the root.
std::string join_path(std::string_view dir, std::string_view name);

// ---- Held directories and guarded opens ---------------------------------------

// Files are reached by name relative to a directory held open: the input
// and output directories are opened once, so that replacing one during a
// run cannot send a file elsewhere. kWorkDir stands for the current
// directory, where the log and the header list live.
inline constexpr int kWorkDir = -100;

// Why an open gave no handle.
enum class open_result {
  opened,
  missing,       // no such file (ENOENT), or no directory where one is named
  link_refused,  // a symbolic link that may not be followed (below); errno ELOOP
  not_regular,   // not the kind of file asked for; errno ENXIO
  failed,        // any other failure; errno says why
};

// Symbolic links are followed only where they cannot cross an owner: a
// final link is followed when its owner is the effective user, or when the
// link's owner also owns what it points to. A link of another owner never
// makes a file, so the file it names must exist. Links in the directories
// above the last part of a path are followed as the system does.

// Holds the directory `path` (a full path) open; -1 and `why` when not.
int hold_dir(const std::string& path, open_result& why);
// Why a file was not opened, in words: the system's text for `err`, or
// what was wrong with the file.
std::string why_not_opened(open_result why, int err);

// Opens the batch file `name` of the held directory `dir` for reading,
// without blocking: it must be a regular file.
int open_input(int dir, const std::string& name, open_result& why);
struct file_id;
// The same, with the state of the file opened into `id`, from the one
// status call that makes sure it is a regular file.
int open_input(int dir, const std::string& name, open_result& why, file_id& id);
// Opens the list file at `path` for reading only, without blocking: it
// must be a regular file. Links are followed.
int open_list(const std::string& path, open_result& why);
// Opens the log `name` in the current directory for appending, creating it
// (0666 less the umask) when missing, without blocking: it must be a
// regular file or a character device such as /dev/null. -1 with errno
// (ELOOP for a refused link, ENXIO for another kind of file) on failure.
int open_log_file(const std::string& name);
// Opens `path` for reading, links followed; -1 on failure.
int open_read(const std::string& path);

// ---- Directory search ----------------------------------------------------

enum class search_result {
  found,   // the names are complete (possibly none)
  failed,  // the directory could not be read to its end; errno says why
};

// The names in the held directory `dir` matching `pattern`, '*' followed by
// a suffix ("*.BAG"): regular files (symbolic links followed) whose name
// ends in the suffix in any letter case and does not start with '.', in
// byte order, into `names`. A link that leads nowhere (missing or looping)
// is no file. A directory that cannot be read, or an entry whose type
// cannot be learned (other than because it vanished meanwhile), fails the
// search.
search_result find_files(int dir, std::string_view pattern, std::vector<std::string>& names);

// ---- File handles ---------------------------------------------------------

// What identifies a file's state: which file it is, how long it is and when
// it last changed; and its permission bits.
struct file_id {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  unsigned mode = 0;  // the permission bits, 0777 at most
  bool is_dir = false;
  bool same_state(const file_id& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
  }
  bool same_file(const file_id& o) const { return dev == o.dev && ino == o.ino; }
};

// Reads up to `len` bytes, retrying on EINTR; -1 on failure, 0 at end.
ssize_t read_block(int fd, char* buf, size_t len);
// Reads up to `len` bytes at `offset` without moving the file position,
// retrying on EINTR and short reads; -1 on failure, fewer only at the end.
ssize_t read_at(int fd, char* buf, size_t len, int64_t offset);
// Writes all `len` bytes, retrying on EINTR and short writes; false on failure.
bool write_all(int fd, const char* buf, size_t len);
// Shortens the file to `len` bytes and moves its position there, so that
// the next write follows them; false on failure.
bool cut_file(int fd, int64_t len);
// One write call (retried on EINTR only); returns what write() returned.
ssize_t write_once(int fd, const char* buf, size_t len);
// Closes `fd`; false when the close reported a failure (on some file
// systems the last write error shows only here).
bool close_file(int fd);
// A second handle to the file open as `fd`, sharing its locks; -1 on
// failure.
int dup_handle(int fd);
// Unlinks `name` of the held directory `dir` (kWorkDir: the current one).
bool remove_file(int dir, const std::string& name);
// Renames `from` to `to`, both in the held directory `dir`, replacing `to`.
bool rename_file(int dir, const std::string& from, const std::string& to);
// How a rename that a file system may refuse went.
enum class rename_result {
  done,
  unsupported,  // this file system cannot rename so (EINVAL, ENOSYS): nothing changed
  failed,       // errno says why: EEXIST when the name to be free is taken
};
// Exchanges the names `a` and `b` of the held directory `dir` in one step:
// each then names the file the other named, and neither is ever missing.
rename_result exchange_files(int dir, const std::string& a, const std::string& b);
// Renames `from` to `to`, both in `dir`, only while `to` is free.
rename_result rename_if_free(int dir, const std::string& from, const std::string& to);
// Flush a file's data, or a held directory's entries, to stable storage;
// false when that failed.
bool sync_file(int fd);
bool sync_dir(int dir);
// The state of an open file; false when it cannot be learned.
bool file_state(int fd, file_id& id);
// The state of the file `name` of `dir` names, symbolic links followed;
// false when it cannot be learned (errno says why: ENOENT when there is none).
bool name_state(int dir, const std::string& name, file_id& id);
// True when `name` is an entry of `dir` (a final symbolic link not followed).
bool name_exists(int dir, const std::string& name);
// The system's error number of the last failed call.
int last_error();
// Makes `err` the error number last_error() gives, for a call that fails
// for a reason learned earlier.
void set_last_error(int err);
// What an error number says, for the callers that act on the reason.
bool error_is_no_entry(int err);       // no such file or directory
bool error_is_not_directory(int err);  // a part of the path is no directory
bool error_is_already_there(int err);  // the name exists already
// No room left that the process shares among its files: the file system or
// the user's quota is full, or no more files may be open.
bool error_is_out_of_room(int err);
// The descriptor of standard error.
inline constexpr int kStandardError = 2;
// The system's text for an error number.
std::string error_text(int err);

// ---- Temporary output files -------------------------------------------------

// Creates `name` in the held directory `dir` as a new file, open for
// writing and for reading back what was written, with the permission bits
// `mode` less the umask, and holds a lock on it for as long as it stays
// open, so that no other run takes it for one left behind. The handled
// signals are held off until the file is registered as the pending
// temporary file, so none can leave it behind. Returns the handle, or -1:
// errno EEXIST when the name is taken (try another), any other errno when
// the file cannot be made.
int create_temp_file(int dir, const std::string& name, unsigned mode);

// ---- Inputs set aside ----------------------------------------------------------

// An input that is to go (deleted with /K, or replaced by its output when
// filtering in place) is first set aside under a hidden name, so that a
// writer who opened it by name before is seen after, while it can still be
// put back. The name, which no batch file search matches, records what a
// later run needs to finish the work of a run killed meanwhile: the file's
// inode, size and modification time as it was read, the inode of the output
// that takes its place (0: none) and its own name, as
// ".veska-<inode>-<size>-<mtime in ns>-<output inode>-<name>".

// The set-aside name of the input `name` read as `read`; empty when it
// would be longer than a file name may be.
std::string set_aside_name(const std::string& name, const file_id& read, ino_t output_ino);

enum class hold_result {
  held,        // the handle is returned
  not_plain,   // `name` is a symbolic link: the file it names outlives it
  other_file,  // `name` names another file than the one read, or a writer locked it
  failed,      // errno says why
};
// Opens the file `name` of the held directory `dir` again, read-only, when
// it is still the file `read`, and holds an open file description read lock
// on it until the handle is closed: so the sweep of another run never takes
// it, set aside, for one left by a killed run. On a file system without
// locks the handle holds none (no sweep takes such a file either).
int hold_input(int dir, const std::string& name, const file_id& read, hold_result& why);

// ---- Files left by killed runs --------------------------------------------------

enum class stale_outcome {
  removed,       // removed: an unfinished output, or a set-aside input its run was done with
  not_removed,   // it could not be removed
  put_back,      // a set-aside input that changed, under its own name again
  not_put_back,  // one that could not be: its name holds another file, or a call failed
};

// What a sweep did with one file left behind by a run that died.
struct stale_temp {
  std::string name;  // its name in the directory searched
  stale_outcome what;
  std::string original;  // a set-aside input's own name; empty for a temporary file
};

// Settles what runs that were killed left in the held directory `dir`, of
// the files that no live run holds locked:
// - a temporary file (".veska-<digits>-<digits>.tmp") is removed;
// - a set-aside name that holds the output recorded in it (the run was
//   killed before that output took the input's place, or after it gave
//   the place back) is removed;
// - a set-aside input that is still the file that was read, and that no one
//   has open for writing, is removed: its run was done with it, so its
//   wanted articles are in an output already on disk;
// - any other set-aside input is put back under its own name where that is
//   free, or, where that name holds the output recorded, the two are
//   exchanged and the output removed; it stays set aside otherwise.
// False when the directory could not be searched.
bool remove_stale_temps(int dir, std::vector<stale_temp>& found);

// ---- Read leases -----------------------------------------------------------

enum class lease_result {
  taken,        // no one else has the file open for writing
  busy,         // the file is open for writing elsewhere
  unavailable,  // this file system or this user cannot take leases
};

// Takes a read lease on `fd` (open read-only), from any thread: the system
// then tells the program when anyone opens the file for writing or
// truncates it. Unless lease breaks are held, the lease is given up at once
// and the break noted, so that the writer is not held up. A lease for each
// input open at once, up to 64; past them none can be had (unavailable).
lease_result take_read_lease(int fd);
// Holds lease breaks off in the calling thread, the program's main one,
// until drop_lease(): a writer that opens a leased file meanwhile waits
// (at most the system's lease-break-time), so that lease_intact() and the
// step it allows happen with no writer let in between.
void hold_lease_breaks();
// True when the lease on `fd` is still held, no break of it was noted, and
// no writer waits for it; false otherwise, also when no lease was taken or
// the system cannot say. Asked with lease breaks held.
bool lease_intact(int fd);
// Gives up the lease on `fd`, if still held, and ends any hold of lease
// breaks in the calling thread.
void drop_lease(int fd);

// ---- Memory ------------------------------------------------------------------

// The memory a run can do without (the read-ahead's blocks and notes, the
// table of answers), and the reader's buffer that is exchanged for those
// blocks, are mapped here: each is taken by one system call, which a
// fault test can make fail.

// Zeroed memory of `bytes`, mapped for the program alone: a page takes
// room only once it is touched. nullptr when it cannot be had. Freed by
// free_memory, whole or a piece at a time: pieces that lie page_rounded()
// apart are freed one by one, each with its own size.
void* alloc_memory(size_t bytes);
void free_memory(void* p, size_t bytes);
// `bytes` rounded up to whole pages.
size_t page_rounded(size_t bytes);

// Zeroed memory for a large table looked up at random: backed by huge pages
// where the system offers them, so that a lookup rarely waits for an
// address translation. nullptr when it cannot be had. Freed by free_table
// with the same size.
void* alloc_table(size_t bytes);
void free_table(void* table, size_t bytes);

// ---- Standard descriptors --------------------------------------------------

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later takes the place of one of them.
void guard_std_fds();

}  // namespace veska

#endif  // VESKA_PLATFORM_PLATFORM_H_
