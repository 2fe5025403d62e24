// Article selection: the loop over the articles of one batch file, the
// header scan and conference match, header filtering, the byte count
// rewrite and the output of the selected articles.
#ifndef VESKA_SELECT_H_
#define VESKA_SELECT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "batch.h"
#include "batch_count.h"
#include "batch_format.h"
#include "lists.h"
#include "report.h"
#include "run.h"
#include "settings.h"

namespace veska {

inline constexpr int kMaxNg = 64;        // names kept of one Newsgroups line
inline constexpr size_t kMaxNgLen = 79;  // longest name a slot of ng_list holds

// The output batch file being written: a buffered writer with a sticky
// error, so that a full disk is noticed and reported, never ignored.
class out_batch final : public batch_sink {
 public:
  out_batch();
  // Starts writing to `fd` with nothing buffered and no error.
  void reset(int fd);
  // The same for a file that `open` makes when the first byte must go to
  // it (open_now, or a write): a file that receives no article is never
  // made. `open` returns its handle, or -1 with the system's error.
  void reset_deferred(std::function<int()> open);
  // Makes the file now if it is not made yet; false when that failed.
  bool open_now();
  // The file could not be made: the output failed before any write.
  bool open_failed() const { return open_failed_; }
  void put(const char* data, size_t len) override;
  void put(std::string_view s) { put(s.data(), s.size()); }
  // Bytes put since reset, written or still buffered.
  int64_t size() const { return written_ + static_cast<int64_t>(used_); }
  // Takes back every byte put after the first `size`: the next byte put
  // follows them. A file that cannot be cut back is a failed write.
  void cut_back(int64_t size);
  // Reads into `buf` the `len` bytes put from `at` on, which the output
  // still holds. False when the file cannot be read back: a failed write.
  bool read_back(int64_t at, char* buf, size_t len);
  // Hands everything buffered to the file. False when any write failed.
  bool flush();
  bool failed() const { return failed_; }
  // The system's error number of the write that failed.
  int error() const { return error_; }
  int fd() const { return fd_; }

 private:
  void write_through(const char* data, size_t len);
  std::vector<char> buf_;
  size_t used_ = 0;
  int64_t written_ = 0;  // bytes handed to the file
  int fd_ = -1;
  std::function<int()> open_;  // makes the file, while it is not made
  bool open_failed_ = false;
  bool failed_ = false;
  int error_ = 0;
};

// Copies of head lines, in chunks that never move, so that a slot can view
// its copy while more are made. Emptied for each article; its chunks are
// kept for the next, as far as a usual head needs them.
class line_store {
 public:
  // Copies `line` in, followed by a LF when `with_lf` and a NUL otherwise,
  // and returns the copy of the line.
  std::string_view keep(std::string_view line, bool with_lf);
  // Drops every copy.
  void clear();

 private:
  std::vector<std::string> chunks_;  // each its own fixed size
  size_t chunk_ = 0;                 // the chunk copies go into
  size_t used_ = 0;                  // bytes of it taken
};

// The article's head, as the article loop keeps it from one article to the
// next. The slots view their lines where they lie: in the reader's current
// fill, or in a copy the scan made when a line crossed a fill. The views stay
// valid until the reader next reads. Not copyable: the slots may view the
// object's own copies.
struct article_head {
  static constexpr size_t kFirstSlots = 64;  // the table's room before a head needs more

  article_head() = default;
  article_head(const article_head&) = delete;
  article_head& operator=(const article_head&) = delete;

  // The one text line buffer: each line read from the batch file lands here.
  std::string line_buf;
  // Slot 0 the batch line, then the stored header lines. The table grows
  // as heads need it and keeps its room: only slots below ah_cnt are in use.
  std::vector<std::string_view> ah = std::vector<std::string_view>(kFirstSlots);
  int ah_cnt = 0;
  // Flags of the slots, a byte each (bits cost the scan dearly): the line
  // goes into the output; it is the rest of the line before.
  std::vector<uint8_t> ah_written = std::vector<uint8_t>(kFirstSlots);
  std::vector<uint8_t> ah_joined = std::vector<uint8_t>(kFirstSlots);
  size_t ah_bytes = 0;    // bytes of the stored header lines, with their LFs
  int32_t byte_cnt = 0;   // the count of the batch line as read
  uint32_t excl_cnt = 0;  // bytes (with LFs) of head lines left out
  bool selected = false;  // the article goes into the output
  std::string_view ng_list[kMaxNg];
  int ng_cnt = 0;

  // The batch line's own copy, which slot 0 views.
  std::string batch_copy;
  // Copies of the head lines that no longer lie in the reader's fill: any
  // line of a head that crossed fills. Slots below kept_cnt view their own
  // copies, or lines that need none.
  line_store copies;
  int kept_cnt = 0;
  // The hashes first_wanted files the names of ng_list under.
  uint64_t ng_hash[kMaxNg] = {};
  // A head written from where it lies in the reader's fill, with no slots:
  // the stretches of it that go into the output, each of whole lines with
  // their LFs, the line that ended the head last. Its lines are all of
  // them when it is passed whole, or the runs of those a header list keeps;
  // empty when the head was read line by line into the slots.
  std::vector<std::string_view> head_pieces;
  // Room for the lines of a head noted whole, which the scan notes line by
  // line once its article is selected and a header list filters it: as
  // many as a usual head has; the lines past them are read as they come.
  static constexpr size_t kLineNotesRoom = 1024;
  std::vector<block_notes::line> line_notes = std::vector<block_notes::line>(kLineNotesRoom);
  // The line that ended the head was cut before its LF: the rest of it is
  // article text that follows it at once.
  bool head_end_cut = false;
  // A batch line longer than a line read is not held: it goes into the
  // output as it is read, to stay there when the article is written with
  // its batch line as read, and to be taken back otherwise. ah[0] then
  // holds its first 9 bytes, all that a rewritten count keeps. nullptr
  // for a batch line held whole in ah[0].
  out_batch* batch_out = nullptr;
  int64_t batch_at = 0;    // where batch_out holds the batch line
  uint64_t batch_len = 0;  // its length
};

// Removes trailing blanks (0x20 only) from `s` and returns it.
std::string& trim_blanks(std::string& s);

// What the article loop works with for one batch file: the reader
// attached to it, the run's settings and lists, which it only reads (the
// wanted list's answers are shared by every worker), and the report that
// takes what it logs, shows and tallies. Each worker has its own reader
// and report.
struct article_loop {
  conf_page& reader;
  const run_settings& settings;
  const header_types& types;
  wanted_list& wanted;
  file_report& report;
  // Set by another thread when what the loop does is no longer wanted: the
  // loop stops before the next article. nullptr: never.
  const std::atomic<bool>* abandon = nullptr;
};

// Reads into `head` the head of the article whose batch line is in its
// line_buf, from the loop's reader, deciding whether it is selected and
// crediting the wanted entry it matched in the report.
void scan_headers(article_loop& r, article_head& head);

// Matches the Newsgroups line `line` against the wanted list, for `head`.
void match_newsgroups(article_loop& r, article_head& head, std::string_view line);

enum class select_end {
  done,          // the input is used up
  esc,           // ESC was pressed with /C; nothing of the article written
  write_failed,  // the output could not be written
  read_failed,   // a read of the input failed; the input ended there
  abandoned,     // the loop was told to stop
};

// Copies the selected articles of the input attached to the loop's reader
// to `out`, until the input ends, ESC is pressed or a write or a read
// fails (a failed write told first, then a failed read, then ESC).
// `in_path` names the input in the end-of-file log line. The articles
// matched are credited in the loop's report.
select_end select_articles(article_loop& r, out_batch& out, const std::string& in_path);

// The same over the run's own reader and lists, in the calling thread,
// logging and showing at once; the run's tallies and the wanted entries'
// counts take the credits as soon as the call returns.
void scan_headers(run& r, article_head& head);
void match_newsgroups(run& r, article_head& head, std::string_view line);
select_end select_articles(run& r, out_batch& out, const std::string& in_path);

}  // namespace veska

#endif  // VESKA_SELECT_H_
