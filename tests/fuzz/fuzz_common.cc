/*
 * Carries the shared state and helpers that the fuzz targets run on. A target that needs files
 * enters one scratch directory per process, whose path stays in `scratch` until an exit handler
 * empties and removes it; the log is opened there and reopened from time to time. The memory
 * source replays the input in chosen read lengths and can turn into a failed source partway. The
 * models at the end work on plain strings, so their answers do not depend on the code being
 * checked.
 */
#include "fuzz_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lists.h"
#include "log.h"
#include "select.h"
#include "simd.h"

namespace veska::fuzz {

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\nbroken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

ssize_t memory_source::read(char* buf, size_t len) {
  if (failed_) return -1;
  if (pos_ == bytes_.size()) return 0;
  // The end is tested first, so a `fail_at_` equal to the size or beyond it never causes a
  // failure.
  if (pos_ >= fail_at_) {
    failed_ = true;
    return -1;
  }
  // Both remainders are above 0 here, so n is 0 only when `len` is. With 10 bytes, `fail_at_` 7,
  // `pos_` 5 and a chosen length of 3, the read gives 2 bytes and the next one fails.
  size_t n = std::min({len, bytes_.size() - pos_, fail_at_ - pos_});
  if (!sizes_.empty()) n = std::min(n, sizes_[turn_++ % sizes_.size()]);
  std::copy_n(bytes_.data() + pos_, n, buf);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

// Records a due failure itself, so `failed()` can turn true without another read.
bool memory_source::at_end() {
  if (failed_) return true;
  if (pos_ == bytes_.size()) return true;
  if (pos_ >= fail_at_) {
    failed_ = true;
    return true;
  }
  return false;
}

namespace {

std::string scratch;

void remove_scratch() {
  if (scratch.empty()) return;
  if (DIR* d = opendir(scratch.c_str())) {
    // rmdir takes only an empty directory, so the entries are unlinked first.
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") unlink((scratch + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(scratch.c_str());
}

}  // namespace

void enter_scratch_dir() {
  if (!scratch.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/veska-fuzz-XXXXXX";
  // mkdtemp replaces the X's in place; `scratch` is set only once the directory exists.
  check(mkdtemp(templ.data()) != nullptr, "a scratch directory can be made");
  scratch = templ;
  check(chdir(scratch.c_str()) == 0, "the scratch directory can be entered");
  std::atexit(remove_scratch);
  // Static because the console is handed over by pointer and must outlive this call.
  static null_console quiet;
  set_console(&quiet);
}

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  enter_scratch_dir();
}

run_settings& log_settings() {
  static run_settings settings;
  return settings;
}

void fresh_log() {
  static int runs = 0;
  // Calls 1, 1001, 2001 and so on pass; `runs` is already 1 on the first, when there is no log to
  // close.
  if (runs++ % 1000 != 0) return;
  if (runs > 1) close_log();
  run_settings& settings = log_settings();
  settings.overwrite_log = true;
  check(open_log(settings) == 1, "the log opens");
  // Overwriting was wanted only for the opening, so the defaults come back afterwards.
  settings = run_settings{};
}

std::vector<size_t> read_sizes(input& in) {
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    const uint8_t b = in.byte();
    // 0 gives 1, 63 gives 64, 64 gives 1 again.
    sizes.push_back(b >= 192 ? SIZE_MAX : 1u + b % 64u);
  }
  return sizes;
}

void choose_width(uint8_t pick) {
  static const std::vector<simd_width> widths = simd_widths_here();
  check(use_simd_width(widths[pick % widths.size()]), "the processor has its widths");
}

void attach_source(conf_page& reader, prefetch_source& ahead, byte_source& src, size_t block,
                   bool read_ahead, const line_matcher& types) {
  // If the thread cannot be started, the reader falls back to `src` itself.
  if (read_ahead && ahead.start(src, block, &types)) {
    reader.attach(ahead);
  } else {
    reader.attach(src);
  }
}

void put_file(const char* name, std::string_view bytes) {
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  check(fd >= 0, "a scratch file can be made", name);
  check(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
        "a scratch file can be written", name);
  close(fd);
}

int memory_file() {
  const int fd = memfd_create("veska-fuzz", 0);
  check(fd >= 0, "a file in memory can be made");
  return fd;
}

std::string memory_file_bytes(int fd) {
  std::string out;
  char block[65536];
  for (off_t at = 0;;) {
    // pread leaves the descriptor's own offset where the writer had it.
    const ssize_t n = pread(fd, block, sizeof block, at);
    check(n >= 0, "a file in memory can be read");
    if (n == 0) return out;
    out.append(block, static_cast<size_t>(n));
    at += n;
  }
}

size_t model_find_nocase(std::string_view text, std::string_view pattern) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // Without this an empty pattern would be found at 1 in an empty text.
  if (text.empty()) return 0;
  for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < pattern.size() && lower(text[i + k]) == lower(pattern[k])) ++k;
    if (k == pattern.size()) return i + 1;
  }
  return 0;
}

std::vector<std::string> model_list(std::string_view file, size_t limit) {
  std::string text;
  for (char c : file) {
    if (c == '\x1a') break;
    if (c != '\r') text += c;
  }
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < text.size()) {
    size_t take = std::min(limit, text.size() - at);
    const size_t lf = text.find('\n', at);
    // The LF counts towards `limit`, which must be at least 1. With a limit of 4, "abcd\nx" gives
    // "abcd", an empty entry and "x".
    if (lf != std::string::npos && lf - at < take) take = lf - at + 1;
    std::string entry = text.substr(at, take);
    if (entry.back() == '\n') entry.pop_back();
    entries.push_back(entry);
    at += take;
  }
  return entries;
}

std::vector<size_t> model_batch_starts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 9 <= text.size(); ++i) {
    if ((i == 0 || text[i - 1] == '\n') && text.substr(i, 9) == "#! rnews ") starts.push_back(i);
  }
  return starts;
}

std::vector<std::string_view> split(std::string_view text, char sep, size_t max) {
  std::vector<std::string_view> pieces;
  // The last piece is added after the loop, so even an empty text gives one piece; "a/b/c" with
  // `max` 2 gives "a" and "b/c".
  while (pieces.size() + 1 < max) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

}  // namespace veska::fuzz
