// What the fuzz targets share: a byte source over memory whose reads are
// as long as the fuzzer chooses, a scratch working directory, a console
// that prints nothing, and the simple models the targets check the
// program's results against. The models are written out plainly from the
// rules the program follows and call none of its code.
#ifndef VESKA_TESTS_FUZZ_FUZZ_COMMON_H_
#define VESKA_TESTS_FUZZ_FUZZ_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch.h"
#include "platform/platform.h"
#include "read_ahead.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace veska::fuzz {

// Reports a broken rule on standard error and aborts, which the fuzzer
// and the replay both take as a failure.
[[noreturn]] void fail(const char* what, const std::string& detail = {});
inline void check(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) fail(what, detail);
}

// Takes bytes off the front of the fuzzer's input; 0 once it is used up.
class input {
 public:
  input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  uint32_t word() {
    const uint32_t low = byte();
    return low | static_cast<uint32_t>(byte()) << 8;
  }
  std::string_view rest() const {
    return {reinterpret_cast<const char*>(p_), static_cast<size_t>(end_ - p_)};
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Bytes in memory, handed out in reads whose lengths come round from
// `sizes` (each at least 1), failing for good once `fail_at` bytes are
// read when `fail_at` is set.
class memory_source final : public byte_source {
 public:
  memory_source(std::string_view bytes, std::vector<size_t> sizes, size_t fail_at = SIZE_MAX)
      : bytes_(bytes), sizes_(std::move(sizes)), fail_at_(fail_at) {}
  ssize_t read(char* buf, size_t len) override;
  bool at_end() override;
  bool failed() const override { return failed_; }

 private:
  std::string_view bytes_;
  std::vector<size_t> sizes_;
  size_t fail_at_;
  size_t pos_ = 0;
  size_t turn_ = 0;
  bool failed_ = false;
};

// Three read lengths from the input: 1 to 64 bytes, or (a byte of 192 or
// more) as much as the reader asks for.
std::vector<size_t> read_sizes(input& in);

// Makes one of the vector widths this processor has the width in use, as
// `pick` chooses, so that fuzzing runs every width, scalar included.
void choose_width(uint8_t pick);

// Attaches `reader` to `src`, read ahead by `ahead` in a thread with the
// head notes classed by `types`, as a run reads, when `read_ahead` and a
// thread can be had; directly otherwise.
void attach_source(conf_page& reader, prefetch_source& ahead, byte_source& src, size_t block,
                   bool read_ahead, const line_matcher& types);

// A console that keeps nothing, so that verbose runs stay quiet.
class null_console final : public console {
 public:
  void print(std::string_view) override {}
  void color(int) override {}
  void flush() override {}
};

// Makes a fresh scratch directory the working directory for the rest of
// the process, with the null console installed; it is removed at exit.
void enter_scratch_dir();

// Enters the scratch directory, once for the process.
void setup_once();

// The settings the log is opened with: verbose echoes its lines.
run_settings& log_settings();

// Starts a fresh log every thousandth run, so that long fuzzing keeps it
// small, with the settings back to their defaults.
void fresh_log();

// A file in the working directory holding exactly `bytes`.
void put_file(const char* name, std::string_view bytes);

// A file descriptor in memory that takes what the program writes.
int memory_file();
std::string memory_file_bytes(int fd);

// ---- Models ------------------------------------------------------------------

// The 1-based place of `pattern` in `text`, ASCII letters compared
// without regard to case; 0 when absent. An empty pattern is found at 1
// in any non-empty text, and nothing in an empty text.
size_t model_find_nocase(std::string_view text, std::string_view pattern);

// The entries a list file holds: CRs dropped, a Ctrl-Z ending the text,
// each entry the characters up to and including the next LF but at most
// `limit` of them, less a final LF.
std::vector<std::string> model_list(std::string_view file, size_t limit);

// The places where batch lines begin: "#! rnews " at the start of `text`
// or right after a LF.
std::vector<size_t> model_batch_starts(std::string_view text);

// Splits `text` at every byte equal to `sep` into at most `max` pieces
// (the last one keeps any further separators).
std::vector<std::string_view> split(std::string_view text, char sep, size_t max);

}  // namespace veska::fuzz

#endif  // VESKA_TESTS_FUZZ_FUZZ_COMMON_H_
