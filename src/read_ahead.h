// The read-ahead: a thread that reads the batch file ahead of the
// filtering in blocks, takes the head notes of each, and hands the blocks
// to the reader in order.
#ifndef VESKA_READ_AHEAD_H_
#define VESKA_READ_AHEAD_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "batch.h"
#include "head_notes.h"

namespace veska {

class line_matcher;  // lists.h

// Reads another source ahead of the reader, in a thread of its own, so
// that a batch file is read (and unpacked) while its articles are
// filtered. The blocks reach the reader in order, a failure where it
// happened in the bytes, so nothing the program does or logs changes.
class prefetch_source final : public byte_source {
 public:
  prefetch_source() = default;
  ~prefetch_source();
  prefetch_source(const prefetch_source&) = delete;
  prefetch_source& operator=(const prefetch_source&) = delete;

  // Starts reading `inner` ahead in blocks of `block_size` bytes, the size
  // of the reader's buffer (kFeedReadSize for the program's): fill() hands
  // a block over whole only in exchange for a buffer of its size, and
  // copies it out, without notes, into any other. With `types`, each block
  // is handed over with its notes, its heads classed by `types`, which the
  // thread only reads and which must stay as it is until stop(). False,
  // with nothing started, when no thread or memory could be had: `inner`
  // is then to be read directly. Takes back any notes the reader was given
  // before.
  bool start(byte_source& inner, size_t block_size, const line_matcher* types = nullptr);
  // Ends the reading thread and waits for it; `inner` is the caller's again.
  void stop();

  ssize_t read(char* buf, size_t len) override;
  ssize_t fill(char*& buf, size_t len) override;
  const block_notes* notes() const override { return given_notes_; }
  bool at_end() override;
  bool failed() const override { return failed_; }

 private:
  struct block {
    char* data;
    ssize_t got;         // what the inner source's read gave: bytes, 0 or -1
    block_notes* notes;  // nullptr when not taken
  };
  void run();
  // The next block in order, waiting for it; the caller owns its data.
  block take();
  // Waits a little while, without sleeping, for a block to be ready.
  void await_block();
  // Hands an emptied buffer, and the notes that came with it, back to the
  // thread.
  void give_back(char* data, block_notes* notes = nullptr);

  byte_source* inner_ = nullptr;
  size_t block_size_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char*> spare_;               // empty buffers for the thread, under mu_
  const line_matcher* types_ = nullptr;    // classes the noted heads; nullptr: no notes
  std::vector<block_notes> notes_pool_;    // as many as buffers, with their room
  char* notes_room_ = nullptr;             // the notes' room, one mapping
  std::vector<block_notes*> spare_notes_;  // for the thread, under mu_
  block_notes* given_notes_ = nullptr;     // the reader's block's notes
  std::deque<block> ready_;                // filled blocks in order, under mu_
  std::atomic<size_t> ready_cnt_{0};       // blocks in ready_, for waiting without mu_
  bool spin_ = false;                      // the reader may wait awake for a block
  int sleeps_ = 0;                         // waits left to sleep through after one ran out
  int misses_ = 0;                         // waits in a row that ran out
  bool quit_ = false;                      // the thread is to end, under mu_
  std::thread worker_;
  block partial_{nullptr, 0, nullptr};  // a block read() is handing out bit by bit
  size_t partial_pos_ = 0;
  bool ended_ = false;   // the reader reached the end
  bool failed_ = false;  // the reader reached a failure
};

// Takes the notes of each block in the reader's own thread, right after it
// is read and while it is still in the processor's cache: for a worker that
// reads its batch file itself, with no thread ahead of it.
class noting_source final : public byte_source {
 public:
  noting_source() = default;
  ~noting_source();
  noting_source(const noting_source&) = delete;
  noting_source& operator=(const noting_source&) = delete;

  // Reads `inner`, noting each block that fill() hands over, its heads
  // classed by `types`, which must stay as it is while the source is read.
  // False, with nothing started, when the notes' room cannot be had:
  // `inner` is then to be read directly.
  bool start(byte_source& inner, const line_matcher& types);

  ssize_t read(char* buf, size_t len) override { return inner_->read(buf, len); }
  ssize_t fill(char*& buf, size_t len) override;
  const block_notes* notes() const override { return noted_ ? &notes_ : nullptr; }
  bool at_end() override { return inner_->at_end(); }
  bool failed() const override { return inner_->failed(); }

 private:
  byte_source* inner_ = nullptr;
  const line_matcher* types_ = nullptr;
  block_notes notes_;
  char* room_ = nullptr;  // the notes' room, kNotesRoom bytes, one mapping
  bool noted_ = false;    // the last block filled has notes
};

}  // namespace veska

#endif  // VESKA_READ_AHEAD_H_
