// The batch reader: conf_page reads the current input batch file from a
// byte source through one buffer, a block at a time, and finds its batch
// lines, copies article text and reads lines, exactly wherever the reads
// happen to fall. It finds batch lines through a cursor over the head
// notes its fill came with (head_notes.h), which searches for them where
// there are none; the header scan takes the heads' notes from that cursor.
#ifndef VESKA_BATCH_H_
#define VESKA_BATCH_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "batch_format.h"
#include "head_notes.h"

namespace veska {

// Where copy_batch sends article text. The sink owns error handling: a
// failed write is its own to remember and report.
class batch_sink {
 public:
  virtual void put(const char* data, size_t len) = 0;

 protected:
  ~batch_sink() = default;
};

// Where the reader's bytes come from: the batch file itself, or the batch
// unpacked from a compressed file.
class byte_source {
 public:
  // Reads up to `len` bytes into `buf`: the number read, 0 at the end of
  // the bytes, -1 when reading failed (the source then stays failed).
  virtual ssize_t read(char* buf, size_t len) = 0;
  // True when no byte is left, known without a read that would find none.
  // A source that fails while finding out answers true and is failed.
  virtual bool at_end() = 0;
  // True once reading failed: the bytes ended early.
  virtual bool failed() const = 0;
  // Fills the reader's buffer `buf` of `len` bytes: reads into it, or hands
  // over a buffer of the same size already filled in exchange for it.
  // Returns what read() would.
  virtual ssize_t fill(char*& buf, size_t len) { return read(buf, len); }
  // The notes of the block the last fill handed over, or nullptr.
  virtual const block_notes* notes() const { return nullptr; }

 protected:
  ~byte_source() = default;
};

// A batch file read from its handle: as many bytes as it held when it was
// opened, so no read is ever made at its end and a file that grows while
// it is read is taken as it was. A file that proves shorter than that
// (cut short while it was read) is a failed read.
class file_source final : public byte_source {
 public:
  // Reads `fd` from its current position (its start) up to `size` bytes.
  void reset(int fd, int64_t size);
  // Reads the file's first bytes, up to `len` (fewer only where the file
  // ends first), which later reads hand out first, so that how the file is
  // packed is told from the read that begins it. Returns them; a failed
  // read leaves the source failed, with the bytes read before it.
  std::string_view read_head(size_t len);
  ssize_t read(char* buf, size_t len) override;
  bool at_end() override { return failed_ || (done_ >= size_ && head_pos_ == head_.size()); }
  bool failed() const override { return failed_; }
  // The system's error number of the read that failed; 0 when the file
  // was cut short.
  int error() const { return error_; }
  int fd() const { return fd_; }
  // Bytes read so far; equal to the size once the whole file was read.
  int64_t bytes_read() const { return done_; }
  int64_t size() const { return size_; }

 private:
  int fd_ = -1;
  int64_t size_ = 0;  // the file's length when it was opened
  int64_t done_ = 0;  // bytes read so far
  bool failed_ = false;
  int error_ = 0;
  std::string head_;     // the first bytes, read by read_head
  size_t head_pos_ = 0;  // of them, those handed out
};

class conf_page {
 public:
  // Obtains a buffer of `buf_size` bytes, each read's size; on failure
  // prints the message and ends the program with exit status -1. The
  // buffer is mapped by the platform, which leaves the handler of failed
  // allocations out of it, so that this failure keeps its own message.
  explicit conf_page(size_t buf_size = kBagBufSize);
  // The same, without ending the program: ok() says whether the buffer
  // was had.
  conf_page(size_t buf_size, std::nothrow_t);
  ~conf_page();
  bool ok() const { return buf_ != nullptr; }
  conf_page(const conf_page&) = delete;
  conf_page& operator=(const conf_page&) = delete;

  // Binds the reader to `src`, which it reads until its end. Reads
  // nothing; discards whatever of the previous input was unread.
  void attach(byte_source& src);
  // Binds the reader to the file `fh`, open for reading at its start, as
  // long as it is now. A file whose length cannot be learned fails at once.
  void attach(int fh);

  // Bytes asked of each read: the size of the buffer, and of the blocks
  // a source that hands over filled buffers must fill.
  size_t read_size() const { return buf_size_; }

  // True when every byte of the attached file has been consumed.
  bool at_end();

  // True after a read of the input failed and every byte before the
  // failure was consumed; the input ended there.
  bool read_failed() const {
    return src_ == nullptr || (src_->failed() && ahead_drained() && exhausted());
  }

  // The offset in the input of the next byte to examine.
  int64_t offset() const { return base_ + static_cast<int64_t>(pos_); }

  // Moves to the next batch line and reads it into `line` (without its LF).
  // Returns 1 when one was found, 0 when the input ended first (`line`
  // unchanged).
  //
  // `body_end` is where the current article ends by its byte count (the
  // offset of the first byte after its batch line, plus the count), or -1.
  // The count checks out when it ends at or past the reader's position and
  // there the input ends or a batch line begins ("#! rnews " right after a
  // LF); then every byte up to it is article text, a line beginning
  // "#! rnews " in the body included. Any other count is passed over: the
  // next batch line ends the article.
  int next_batch(std::string& line, int64_t body_end = -1);

  // Writes the article text up to and including the LF before the next
  // batch line to `out`, then reads that batch line into `line` and
  // returns 1. At the end of the input, writes the rest and returns 0
  // (`line` unchanged). The article ends by `body_end` as for next_batch.
  int copy_batch(std::string& line, batch_sink& out, int64_t body_end = -1);

  // When the next line lies whole in the current fill, points `line` at it
  // there (without its LF), moves past it and returns true. Otherwise
  // (the line goes on past the fill, or the fill is used up) moves nowhere
  // and returns false: read_line then reads it. `line` stays valid until
  // the next operation that reads from the input.
  bool next_line_in_fill(std::string_view& line);

  // Reads the next line into `line`, without its LF, every other byte kept.
  // Returns 1 when more input follows, 0 when the input is used up after
  // this line (an empty line when nothing was left).
  int read_line(std::string& line);

  // True when the last line read stopped after kMaxLineLen bytes, before
  // its LF: the next line read is the rest of it.
  bool line_cut() const { return line_cut_; }

  // What the head notes (head_notes.h) need of the reader: the notes that
  // came with the current fill, and the position in it.
  fill_notes& notes() { return notes_; }
  size_t fill_pos() const { return pos_; }
  // The bytes of the current fill.
  size_t fill_size() const { return buf_cnt_ > 0 ? static_cast<size_t>(buf_cnt_) : 0; }
  // Moves on to offset `end` of the current fill, where a line begins, and
  // returns the bytes passed.
  std::string_view pass_to(size_t end) {
    const size_t start = pos_;
    pos_ = end;
    line_start_ = true;
    return std::string_view(buf_ + start, end - start);
  }
  // Moves past the line whose LF lies at offset `lf` of the current fill,
  // and returns it from the position on, without its LF.
  std::string_view pass_line(size_t lf) {
    const size_t start = pos_;
    pos_ = lf + 1;
    line_start_ = true;
    return std::string_view(buf_ + start, lf - start);
  }

 private:
  // Refills an exhausted buffer; true when the input has ended instead
  // (end of file, or a read failed now or earlier).
  bool input_ended();
  // True when no byte read ahead is waiting for a fill.
  bool ahead_drained() const { return ahead_pos_ == ahead_.size(); }
  // True when nothing more comes: no byte read ahead, and the source at its end.
  bool source_done() { return ahead_drained() && src_->at_end(); }
  // Whether at offset `at` of the input, past the reader's position, the
  // input ends or a batch line begins: whether a count ending there checks
  // out. Reads ahead as far as it needs, up to kMaxCountReach past the fill.
  bool batch_line_at(int64_t at);
  // Reads ahead until the bytes before offset `end` are in the fill or
  // read ahead, or the input ends.
  void read_ahead_to(int64_t end);
  // The byte at offset `at`, in the fill or read ahead.
  char byte_at(int64_t at) const;
  // Hands the bytes up to offset `end` to `out`, or passes over them
  // without one; false when the input ended first.
  bool pass_until(int64_t end, batch_sink* out);
  // Reads the next chunk into buf_ from its first byte; false when nothing
  // came.
  bool refill();
  bool exhausted() const { return static_cast<int64_t>(pos_) >= buf_cnt_; }
  // read_line's result once a line is complete: 1 when more input follows.
  int more_follows();
  // Appends the rest of the current line to `line`, up to kMaxLineLen bytes.
  int read_rest(std::string& line);
  // The scan behind next_batch (out null: pass over) and copy_batch.
  int scan(std::string& line, batch_sink* out, int64_t body_end);

  size_t buf_size_;             // bytes asked of each read
  byte_source* src_ = nullptr;  // the attached input; not owned
  file_source own_src_;         // the source attach(int) reads through
  char* buf_ = nullptr;         // buf_size_ bytes, owned
  int64_t buf_cnt_ = -1;        // valid bytes in buf_; -1 when nothing read yet
  size_t pos_ = 0;              // offset of the next byte to examine
  bool line_start_ = true;      // the byte at pos_ begins a line
  bool line_cut_ = false;       // the last line read stopped before its LF
  bool ended_ = false;          // the source gave no more bytes
  fill_notes notes_;            // the fill's notes, and how far they were taken
  int64_t base_ = 0;            // offset in the input of buf_'s first byte
  int64_t next_at_ = 0;         // offset in the input of the next byte a fill brings
  std::string ahead_;           // bytes read ahead to check a count, for the next fills
  size_t ahead_pos_ = 0;        // of them, those already filled
};

}  // namespace veska

#endif  // VESKA_BATCH_H_
