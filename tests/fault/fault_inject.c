// A preloaded library that makes chosen system calls of a veska run fail,
// kill the process or run a command first, so that tests can show that no
// failed call loses data. Only calls on the paths named by the test (and on
// the descriptors and directory streams opened from them) are counted and
// faulted, and the program's own memory mappings and thread starts, which
// name no path, in a run that names paths; everything else, the activity
// log included, goes straight through.
//
// Environment:
//   VESKA_FAULT_PATHS   colon-separated absolute path prefixes to track
//   VESKA_FAULT_CALL    the kind of call to fault (see KINDS below)
//   VESKA_FAULT_AT      which tracked call of that kind, counted from 1
//   VESKA_FAULT_MODE    fail (-1 or NULL with EIO; a mapping MAP_FAILED
//                       with ENOMEM, a thread start EAGAIN), kill
//                       (SIGKILL), or exec (run VESKA_FAULT_EXEC with
//                       /bin/sh -c, then make the real call)
//   VESKA_FAULT_ERRNO   the error number a failed file call gives instead
//                       of EIO (22 for EINVAL: a file system that cannot)
//   VESKA_FAULT_EVERY   short, eintr or both: every tracked read and write
//                       first fails with EINTR once, and/or transfers only
//                       part of what was asked
//   VESKA_FAULT_COUNTS  file that receives "kind count" per kind at exit
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Entry points that the C library keeps for older programs or for
// fortified builds, without a declaration in today's headers.
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
ssize_t __read_chk(int fd, void* buf, size_t len, size_t buflen);
int __fxstat(int ver, int fd, struct stat* st);
int __fxstat64(int ver, int fd, struct stat64* st);
int __xstat(int ver, const char* path, struct stat* st);
int __xstat64(int ver, const char* path, struct stat64* st);
int __lxstat(int ver, const char* path, struct stat* st);
int __lxstat64(int ver, const char* path, struct stat64* st);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags);
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags);

// The kinds of call, each the name a test gives in VESKA_FAULT_CALL. A new
// kind is one line here plus the entry points that map to it.
#define KINDS(X) \
  X(open)        \
  X(read)        \
  X(write)       \
  X(close)       \
  X(fstat)       \
  X(stat)        \
  X(lseek)       \
  X(fsync)       \
  X(rename)      \
  X(renameat2)   \
  X(unlink)      \
  X(opendir)     \
  X(readdir)     \
  X(fcntl)       \
  X(flock)       \
  X(ftruncate)   \
  X(mmap)        \
  X(thread)

enum kind {
#define KIND_ENUM(name) k_##name,
  KINDS(KIND_ENUM)
#undef KIND_ENUM
      k_count
};

static const char* const kind_names[k_count] = {
#define KIND_NAME(name) #name,
    KINDS(KIND_NAME)
#undef KIND_NAME
};

enum mode { mode_fail, mode_kill, mode_exec };

// ---- Configuration, read once ---------------------------------------------

#define MAX_PREFIXES 16
#define PATH_BUF 4096
#define MAX_FDS 4096
#define MAX_DIRS 64

static int ready;
static char prefixes[MAX_PREFIXES][PATH_BUF];
static size_t prefix_lens[MAX_PREFIXES];
static int prefix_cnt;
static int fault_kind = -1;  // the kind to fault, or -1
static long fault_at;        // the tracked call of that kind to fault
static enum mode fault_mode = mode_fail;
static const char* fault_exec;
static int fault_errno = EIO;
static int every_eintr;
static int every_short;
static const char* counts_path;

static long counts[k_count];                // tracked calls made, per kind
static unsigned char tracked_fds[MAX_FDS];  // 1: opened from a tracked path
static DIR* tracked_dirs[MAX_DIRS];         // streams opened from a tracked path
static int eintr_given;                     // the pending call already failed with EINTR
static unsigned long rand_state = 12345;    // short transfers: a fixed seed

static void load_config(void) {
  // A call made before the C library has set up the environment (the
  // sanitizer runtime maps memory that early) finds no settings yet; they
  // are read at a later call.
  if (ready || environ == NULL) return;
  ready = 1;
  const char* paths = getenv("VESKA_FAULT_PATHS");
  while (paths != NULL && *paths != '\0' && prefix_cnt < MAX_PREFIXES) {
    const char* end = strchr(paths, ':');
    size_t n = end != NULL ? (size_t)(end - paths) : strlen(paths);
    if (n > 0 && n < PATH_BUF) {
      memcpy(prefixes[prefix_cnt], paths, n);
      prefixes[prefix_cnt][n] = '\0';
      // A trailing '/' is left to the boundary test in path_matches.
      while (n > 1 && prefixes[prefix_cnt][n - 1] == '/') prefixes[prefix_cnt][--n] = '\0';
      prefix_lens[prefix_cnt++] = n;
    }
    paths = end != NULL ? end + 1 : NULL;
  }
  const char* call = getenv("VESKA_FAULT_CALL");
  for (int k = 0; call != NULL && k < k_count; ++k) {
    if (strcmp(call, kind_names[k]) == 0) fault_kind = k;
  }
  const char* at = getenv("VESKA_FAULT_AT");
  fault_at = at != NULL ? strtol(at, NULL, 10) : 0;
  const char* mode = getenv("VESKA_FAULT_MODE");
  if (mode != NULL && strcmp(mode, "kill") == 0) fault_mode = mode_kill;
  if (mode != NULL && strcmp(mode, "exec") == 0) fault_mode = mode_exec;
  fault_exec = getenv("VESKA_FAULT_EXEC");
  const char* err = getenv("VESKA_FAULT_ERRNO");
  if (err != NULL && atoi(err) > 0) fault_errno = atoi(err);
  const char* every = getenv("VESKA_FAULT_EVERY");
  if (every != NULL) {
    every_eintr = strcmp(every, "eintr") == 0 || strcmp(every, "both") == 0;
    every_short = strcmp(every, "short") == 0 || strcmp(every, "both") == 0;
  }
  counts_path = getenv("VESKA_FAULT_COUNTS");
}

__attribute__((constructor)) static void fault_start(void) { load_config(); }

// The real function behind an entry point, looked up on first use.
#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (real_##name == NULL) *(void**)(&real_##name) = dlsym(RTLD_NEXT, #name)

// ---- What is tracked ------------------------------------------------------

static int fd_tracked(int fd) {
  load_config();
  return fd >= 0 && fd < MAX_FDS && tracked_fds[fd];
}

static void set_fd(int fd, int tracked) {
  if (fd >= 0 && fd < MAX_FDS) tracked_fds[fd] = (unsigned char)tracked;
}

static int dir_tracked(DIR* d) {
  for (int i = 0; d != NULL && i < MAX_DIRS; ++i) {
    if (tracked_dirs[i] == d) return 1;
  }
  return 0;
}

static void set_dir(DIR* d, int tracked) {
  if (d == NULL) return;
  for (int i = 0; i < MAX_DIRS; ++i) {
    if (tracked_dirs[i] == d) tracked_dirs[i] = NULL;
  }
  for (int i = 0; tracked && i < MAX_DIRS; ++i) {
    if (tracked_dirs[i] == NULL) {
      tracked_dirs[i] = d;
      return;
    }
  }
}

static int full_matches(const char* full) {
  for (int i = 0; i < prefix_cnt; ++i) {
    size_t n = prefix_lens[i];
    if (strncmp(full, prefixes[i], n) == 0 &&
        (full[n] == '\0' || full[n] == '/' || prefixes[i][n - 1] == '/')) {
      return 1;
    }
  }
  return 0;
}

// Whether `path`, relative to `dirfd` (or the current directory), lies
// under one of the prefixes. No allocation: the full name is built in a
// buffer on the stack.
static int path_tracked(int dirfd, const char* path) {
  load_config();
  if (path == NULL || prefix_cnt == 0) return 0;
  if (path[0] == '/') return full_matches(path);
  if (dirfd != AT_FDCWD && fd_tracked(dirfd)) return 1;
  char full[PATH_BUF * 2];
  size_t n;
  if (dirfd == AT_FDCWD) {
    if (getcwd(full, PATH_BUF) == NULL) return 0;
    n = strlen(full);
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t got = readlink(link, full, PATH_BUF - 1);
    if (got <= 0) return 0;
    n = (size_t)got;
  }
  size_t len = strlen(path);
  if (n + 1 + len >= sizeof full) return 0;
  full[n] = '/';
  memcpy(full + n + 1, path, len + 1);
  return full_matches(full);
}

// ---- Faults ---------------------------------------------------------------

static void run_command(void) {
  if (fault_exec == NULL) return;
  pid_t pid = fork();
  if (pid == 0) {
    // The command runs without this library.
    unsetenv("LD_PRELOAD");
    execl("/bin/sh", "sh", "-c", fault_exec, (char*)NULL);
    _exit(127);
  }
  if (pid < 0) return;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Counts a tracked call of kind `k`; returns 1 when it is to fail.
static int gate(enum kind k) {
  load_config();
  long n = ++counts[k];
  if ((int)k != fault_kind || n != fault_at) return 0;
  switch (fault_mode) {
    case mode_fail:
      return 1;
    case mode_kill:
      raise(SIGKILL);
      return 0;
    case mode_exec:
      run_command();
      return 0;
  }
  return 0;
}

// VESKA_FAULT_EVERY for a tracked transfer of `len` bytes: returns 1 when
// the call is to fail with EINTR, else shortens `*len`.
static int every(size_t* len) {
  if (every_eintr) {
    eintr_given = !eintr_given;
    if (eintr_given) return 1;
  }
  if (every_short && *len > 1) {
    rand_state = rand_state * 6364136223846793005ul + 1442695040888963407ul;
    *len = 1 + (size_t)((rand_state >> 33) % *len);
  }
  return 0;
}

#define FAIL_WITH(value) \
  do {                   \
    errno = fault_errno; \
    return value;        \
  } while (0)

__attribute__((destructor)) static void fault_end(void) {
  if (counts_path == NULL) return;
  REAL(open);
  REAL(write);
  REAL(close);
  int fd = real_open(counts_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[k_count * 32];
  size_t n = 0;
  for (int k = 0; k < k_count; ++k) {
    n += (size_t)snprintf(text + n, sizeof text - n, "%s %ld\n", kind_names[k], counts[k]);
  }
  if (real_write(fd, text, n) < 0) {
    // Nothing more to do: the test sees a short or missing file.
  }
  real_close(fd);
}

// ---- open -----------------------------------------------------------------

static int mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

#define OPEN_AT(call, dirfd, path)            \
  int tracked = path_tracked(dirfd, path);    \
  if (tracked && gate(k_open)) FAIL_WITH(-1); \
  int fd = call;                              \
  if (fd >= 0) set_fd(fd, tracked);           \
  return fd

int open(const char* path, int flags, ...) {
  REAL(open);
  va_list ap;
  va_start(ap, flags);
  int mode = mode_arg(flags, ap);
  va_end(ap);
  OPEN_AT(real_open(path, flags, mode), AT_FDCWD, path);
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  va_list ap;
  va_start(ap, flags);
  int mode = mode_arg(flags, ap);
  va_end(ap);
  OPEN_AT(real_open64(path, flags, mode), AT_FDCWD, path);
}

int openat(int dirfd, const char* path, int flags, ...) {
  REAL(openat);
  va_list ap;
  va_start(ap, flags);
  int mode = mode_arg(flags, ap);
  va_end(ap);
  OPEN_AT(real_openat(dirfd, path, flags, mode), dirfd, path);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  REAL(openat64);
  va_list ap;
  va_start(ap, flags);
  int mode = mode_arg(flags, ap);
  va_end(ap);
  OPEN_AT(real_openat64(dirfd, path, flags, mode), dirfd, path);
}

int __open_2(const char* path, int flags) {
  REAL(open);
  OPEN_AT(real_open(path, flags, 0), AT_FDCWD, path);
}

int __open64_2(const char* path, int flags) {
  REAL(open64);
  OPEN_AT(real_open64(path, flags, 0), AT_FDCWD, path);
}

int __openat_2(int dirfd, const char* path, int flags) {
  REAL(openat);
  OPEN_AT(real_openat(dirfd, path, flags, 0), dirfd, path);
}

int __openat64_2(int dirfd, const char* path, int flags) {
  REAL(openat64);
  OPEN_AT(real_openat64(dirfd, path, flags, 0), dirfd, path);
}

int creat(const char* path, mode_t mode) {
  REAL(creat);
  OPEN_AT(real_creat(path, mode), AT_FDCWD, path);
}

int creat64(const char* path, mode_t mode) {
  REAL(creat64);
  OPEN_AT(real_creat64(path, mode), AT_FDCWD, path);
}

// ---- read and write -------------------------------------------------------

#define TRANSFER(kind, call, fd, len) \
  if (fd_tracked(fd)) {               \
    if (gate(kind)) FAIL_WITH(-1);    \
    if (every(&len)) {                \
      errno = EINTR;                  \
      return -1;                      \
    }                                 \
  }                                   \
  return call

ssize_t read(int fd, void* buf, size_t len) {
  REAL(read);
  TRANSFER(k_read, real_read(fd, buf, len), fd, len);
}

ssize_t __read_chk(int fd, void* buf, size_t len, size_t buflen) {
  (void)buflen;
  REAL(read);
  TRANSFER(k_read, real_read(fd, buf, len), fd, len);
}

ssize_t pread(int fd, void* buf, size_t len, off_t off) {
  REAL(pread);
  TRANSFER(k_read, real_pread(fd, buf, len, off), fd, len);
}

ssize_t pread64(int fd, void* buf, size_t len, off64_t off) {
  REAL(pread64);
  TRANSFER(k_read, real_pread64(fd, buf, len, off), fd, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
  REAL(write);
  TRANSFER(k_write, real_write(fd, buf, len), fd, len);
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) {
  REAL(pwrite);
  TRANSFER(k_write, real_pwrite(fd, buf, len, off), fd, len);
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off64_t off) {
  REAL(pwrite64);
  TRANSFER(k_write, real_pwrite64(fd, buf, len, off), fd, len);
}

// ---- close ----------------------------------------------------------------

int close(int fd) {
  REAL(close);
  if (!fd_tracked(fd)) return real_close(fd);
  int fail = gate(k_close);
  set_fd(fd, 0);
  // As on Linux, a close that reports an error has released the
  // descriptor all the same.
  int rc = real_close(fd);
  if (fail) FAIL_WITH(-1);
  return rc;
}

// ---- fstat and stat -------------------------------------------------------

#define ON_FD(kind, fd, call)                      \
  if (fd_tracked(fd) && gate(kind)) FAIL_WITH(-1); \
  return call

#define ON_PATH(kind, dirfd, path, call)                      \
  if (path_tracked(dirfd, path) && gate(kind)) FAIL_WITH(-1); \
  return call

int fstat(int fd, struct stat* st) {
  REAL(fstat);
  ON_FD(k_fstat, fd, real_fstat(fd, st));
}

int fstat64(int fd, struct stat64* st) {
  REAL(fstat64);
  ON_FD(k_fstat, fd, real_fstat64(fd, st));
}

int __fxstat(int ver, int fd, struct stat* st) {
  REAL(__fxstat);
  ON_FD(k_fstat, fd, real___fxstat(ver, fd, st));
}

int __fxstat64(int ver, int fd, struct stat64* st) {
  REAL(__fxstat64);
  ON_FD(k_fstat, fd, real___fxstat64(ver, fd, st));
}

int stat(const char* path, struct stat* st) {
  REAL(stat);
  ON_PATH(k_stat, AT_FDCWD, path, real_stat(path, st));
}

int stat64(const char* path, struct stat64* st) {
  REAL(stat64);
  ON_PATH(k_stat, AT_FDCWD, path, real_stat64(path, st));
}

int lstat(const char* path, struct stat* st) {
  REAL(lstat);
  ON_PATH(k_stat, AT_FDCWD, path, real_lstat(path, st));
}

int lstat64(const char* path, struct stat64* st) {
  REAL(lstat64);
  ON_PATH(k_stat, AT_FDCWD, path, real_lstat64(path, st));
}

int __xstat(int ver, const char* path, struct stat* st) {
  REAL(__xstat);
  ON_PATH(k_stat, AT_FDCWD, path, real___xstat(ver, path, st));
}

int __xstat64(int ver, const char* path, struct stat64* st) {
  REAL(__xstat64);
  ON_PATH(k_stat, AT_FDCWD, path, real___xstat64(ver, path, st));
}

int __lxstat(int ver, const char* path, struct stat* st) {
  REAL(__lxstat);
  ON_PATH(k_stat, AT_FDCWD, path, real___lxstat(ver, path, st));
}

int __lxstat64(int ver, const char* path, struct stat64* st) {
  REAL(__lxstat64);
  ON_PATH(k_stat, AT_FDCWD, path, real___lxstat64(ver, path, st));
}

// An empty path with AT_EMPTY_PATH asks about `dirfd` itself.
static int at_tracked(int dirfd, const char* path) {
  if (path != NULL && path[0] == '\0') return fd_tracked(dirfd);
  return path_tracked(dirfd, path);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  REAL(fstatat);
  if (at_tracked(dirfd, path) && gate(k_stat)) FAIL_WITH(-1);
  return real_fstatat(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  REAL(fstatat64);
  if (at_tracked(dirfd, path) && gate(k_stat)) FAIL_WITH(-1);
  return real_fstatat64(dirfd, path, st, flags);
}

int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags) {
  REAL(__fxstatat);
  if (at_tracked(dirfd, path) && gate(k_stat)) FAIL_WITH(-1);
  return real___fxstatat(ver, dirfd, path, st, flags);
}

int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags) {
  REAL(__fxstatat64);
  if (at_tracked(dirfd, path) && gate(k_stat)) FAIL_WITH(-1);
  return real___fxstatat64(ver, dirfd, path, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* st) {
  REAL(statx);
  if (at_tracked(dirfd, path) && gate(k_stat)) FAIL_WITH(-1);
  return real_statx(dirfd, path, flags, mask, st);
}

// ---- lseek, fsync, ftruncate, flock ------------------------------------------

off_t lseek(int fd, off_t off, int whence) {
  REAL(lseek);
  ON_FD(k_lseek, fd, real_lseek(fd, off, whence));
}

off64_t lseek64(int fd, off64_t off, int whence) {
  REAL(lseek64);
  ON_FD(k_lseek, fd, real_lseek64(fd, off, whence));
}

int fsync(int fd) {
  REAL(fsync);
  ON_FD(k_fsync, fd, real_fsync(fd));
}

int fdatasync(int fd) {
  REAL(fdatasync);
  ON_FD(k_fsync, fd, real_fdatasync(fd));
}

int ftruncate(int fd, off_t len) {
  REAL(ftruncate);
  ON_FD(k_ftruncate, fd, real_ftruncate(fd, len));
}

int ftruncate64(int fd, off64_t len) {
  REAL(ftruncate64);
  ON_FD(k_ftruncate, fd, real_ftruncate64(fd, len));
}

int flock(int fd, int op) {
  REAL(flock);
  ON_FD(k_flock, fd, real_flock(fd, op));
}

// ---- fcntl ------------------------------------------------------------------

// The third argument is an int or a pointer by command; passed on as a
// pointer-sized word, as the C library's own wrappers do.
#define FCNTL_BODY(real)                                                          \
  va_list ap;                                                                     \
  va_start(ap, cmd);                                                              \
  void* arg = va_arg(ap, void*);                                                  \
  va_end(ap);                                                                     \
  int tracked = fd_tracked(fd);                                                   \
  if (tracked && gate(k_fcntl)) FAIL_WITH(-1);                                    \
  int rc = real(fd, cmd, arg);                                                    \
  if (rc >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) set_fd(rc, tracked); \
  return rc

int fcntl(int fd, int cmd, ...) {
  REAL(fcntl);
  FCNTL_BODY(real_fcntl);
}

int fcntl64(int fd, int cmd, ...) {
  REAL(fcntl64);
  FCNTL_BODY(real_fcntl64);
}

// ---- rename and unlink --------------------------------------------------------

int rename(const char* from, const char* to) {
  REAL(rename);
  int tracked = path_tracked(AT_FDCWD, from) || path_tracked(AT_FDCWD, to);
  if (tracked && gate(k_rename)) FAIL_WITH(-1);
  return real_rename(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  REAL(renameat);
  int tracked = path_tracked(fromfd, from) || path_tracked(tofd, to);
  if (tracked && gate(k_rename)) FAIL_WITH(-1);
  return real_renameat(fromfd, from, tofd, to);
}

// A kind of its own: the renames that exchange two names or never replace
// one, which a file system may refuse.
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  REAL(renameat2);
  int tracked = path_tracked(fromfd, from) || path_tracked(tofd, to);
  if (tracked && gate(k_renameat2)) FAIL_WITH(-1);
  return real_renameat2(fromfd, from, tofd, to, flags);
}

int unlink(const char* path) {
  REAL(unlink);
  ON_PATH(k_unlink, AT_FDCWD, path, real_unlink(path));
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  ON_PATH(k_unlink, dirfd, path, real_unlinkat(dirfd, path, flags));
}

int remove(const char* path) {
  REAL(remove);
  ON_PATH(k_unlink, AT_FDCWD, path, real_remove(path));
}

// ---- Directory streams --------------------------------------------------------

DIR* opendir(const char* path) {
  REAL(opendir);
  int tracked = path_tracked(AT_FDCWD, path);
  if (tracked && gate(k_opendir)) FAIL_WITH(NULL);
  DIR* d = real_opendir(path);
  if (d != NULL) {
    set_dir(d, tracked);
    set_fd(dirfd(d), tracked);
  }
  return d;
}

DIR* fdopendir(int fd) {
  REAL(fdopendir);
  int tracked = fd_tracked(fd);
  if (tracked && gate(k_opendir)) FAIL_WITH(NULL);
  DIR* d = real_fdopendir(fd);
  if (d != NULL) set_dir(d, tracked);
  return d;
}

struct dirent* readdir(DIR* d) {
  REAL(readdir);
  if (dir_tracked(d) && gate(k_readdir)) FAIL_WITH(NULL);
  return real_readdir(d);
}

struct dirent64* readdir64(DIR* d) {
  REAL(readdir64);
  if (dir_tracked(d) && gate(k_readdir)) FAIL_WITH(NULL);
  return real_readdir64(d);
}

// Not a kind of its own: closing a stream only forgets it and its
// descriptor.
int closedir(DIR* d) {
  REAL(closedir);
  if (dir_tracked(d)) {
    set_fd(dirfd(d), 0);
    set_dir(d, 0);
  }
  return real_closedir(d);
}

// ---- Memory and threads ---------------------------------------------------------

// The C library maps memory for malloc and for a thread's stack inside
// itself, not through these entry points: what comes here is the program's
// own calls (and those of the libraries it uses, made the same way).
static int paths_named(void) {
  load_config();
  return prefix_cnt > 0;
}

#define MAP_BODY(real)                 \
  if (paths_named() && gate(k_mmap)) { \
    errno = ENOMEM;                    \
    return MAP_FAILED;                 \
  }                                    \
  return real(addr, len, prot, flags, fd, off)

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  REAL(mmap);
  MAP_BODY(real_mmap);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) {
  REAL(mmap64);
  MAP_BODY(real_mmap64);
}

// A thread that cannot be started fails as the system fails it for want
// of resources.
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  REAL(pthread_create);
  if (paths_named() && gate(k_thread)) return EAGAIN;
  return real_pthread_create(thread, attr, start, arg);
}
