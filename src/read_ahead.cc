// The reader's side of the read-ahead: starting and stopping the thread,
// its blocks, and the waits for them. The thread's own loop is in
// read_ahead_thread.cc; nothing here runs in that thread.
#include "read_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/platform.h"

namespace veska {

// ---- prefetch_source ------------------------------------------------------------

namespace {

// Buffers a reader and its prefetching source pass between them; the
// reader's own is one more. A few MiB ahead smooth out the articles that
// cost the filtering more than others.
constexpr size_t kPrefetchBlocks = 12;

}  // namespace

// Buffers pass between this source and its reader, so both map them
// through the platform; each frees those it holds, and once the thread is
// stopped this source holds all but the reader's one.
prefetch_source::~prefetch_source() {
  stop();
  for (char* b : spare_) free_memory(b, block_size_);
  free_memory(notes_room_, kNotesRoom * notes_pool_.size());
}

bool prefetch_source::start(byte_source& inner, size_t block_size, const line_matcher* types) {
  stop();
  if (block_size != block_size_) {
    for (char* b : spare_) free_memory(b, block_size_);
    spare_.clear();
    block_size_ = block_size;
  }
  // The blocks are pieces of one mapping, each freed on its own by whoever
  // holds it last: the reader hands its own buffer over for each block.
  if (spare_.size() < kPrefetchBlocks) {
    const size_t stride = page_rounded(block_size);
    const size_t missing = kPrefetchBlocks - spare_.size();
    char* const room = static_cast<char*>(alloc_memory(missing * stride));
    if (room == nullptr) return false;
    for (size_t i = 0; i < missing; ++i) spare_.push_back(room + i * stride);
  }
  // Each block in the thread's or the reader's hands may have notes; their
  // room is taken here, in one mapping, so the thread never allocates.
  types_ = nullptr;
  given_notes_ = nullptr;
  spare_notes_.clear();
  if (types != nullptr) {
    try {
      if (notes_room_ == nullptr) {
        notes_pool_.resize(kPrefetchBlocks + 1);
        notes_room_ = static_cast<char*>(alloc_memory(kNotesRoom * notes_pool_.size()));
        for (size_t i = 0; notes_room_ != nullptr && i < notes_pool_.size(); ++i) {
          place_notes(notes_pool_[i], notes_room_ + i * kNotesRoom);
        }
      }
      // Without room, blocks are read without notes.
      if (notes_room_ != nullptr) {
        for (block_notes& n : notes_pool_) spare_notes_.push_back(&n);
        types_ = types;
      }
    } catch (const std::bad_alloc&) {
      // Blocks without notes are read just the same.
      spare_notes_.clear();
    }
  }
  inner_ = &inner;
  spin_ = processors_to_run_on() > 1;
  // The thread is only starting: its first block is slept for.
  sleeps_ = 1;
  ended_ = false;
  failed_ = false;
  partial_ = {nullptr, 0, nullptr};
  partial_pos_ = 0;
  quit_ = false;
  try {
    worker_ = std::thread(&prefetch_source::run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void prefetch_source::stop() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  worker_.join();
  for (const block& b : ready_) spare_.push_back(b.data);
  ready_.clear();
  ready_cnt_.store(0, std::memory_order_relaxed);
  if (partial_.data != nullptr) spare_.push_back(partial_.data);
  partial_ = {nullptr, 0, nullptr};
}

// A block comes every hundred microseconds or so while a file is read; a
// thread that sleeps for it can take tens of microseconds to be woken on a
// virtual machine, on every block. So the reader first waits awake, for at
// most 200 microseconds.
//
// Waiting awake pays only while the reading thread runs on another
// processor. With one processor to run on the reader sleeps at once. After
// a wait that ran out (the reading thread did not run meanwhile) it sleeps
// at once for the next 8 waits; after more of them, 16, 32 and so on up to
// 1024, each wait that does not run out taking one of them back.
void prefetch_source::await_block() {
  constexpr int64_t kAwakeMicroseconds = 200;
  if (!spin_) return;
  if (sleeps_ > 0) {
    --sleeps_;
    return;
  }
  const int64_t until = steady_microseconds() + kAwakeMicroseconds;
  do {
    for (int i = 0; i < 64; ++i) {
      if (ready_cnt_.load(std::memory_order_acquire) != 0) {
        if (misses_ > 0) --misses_;
        return;
      }
      pause_in_wait();
    }
  } while (steady_microseconds() < until);
  sleeps_ = 8 << std::min(misses_, 7);
  ++misses_;
}

prefetch_source::block prefetch_source::take() {
  if (ready_cnt_.load(std::memory_order_acquire) == 0) await_block();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !ready_.empty(); });
  const block b = ready_.front();
  ready_.pop_front();
  ready_cnt_.store(ready_.size(), std::memory_order_relaxed);
  return b;
}

void prefetch_source::give_back(char* data, block_notes* notes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (data != nullptr) spare_.push_back(data);
    if (notes != nullptr) spare_notes_.push_back(notes);
  }
  cv_.notify_all();
}

ssize_t prefetch_source::fill(char*& buf, size_t len) {
  // The reader is done with the block it had, and with its notes; the
  // thread waits for notes as for buffers, so every one must come back.
  block_notes* const had = given_notes_;
  given_notes_ = nullptr;
  if (len != block_size_ || partial_.data != nullptr || failed_ || ended_) {
    if (had != nullptr) give_back(nullptr, had);
    return read(buf, len);
  }
  const block b = take();
  if (b.got <= 0) {
    give_back(b.data, b.notes);
    if (had != nullptr) give_back(nullptr, had);
    (b.got < 0 ? failed_ : ended_) = true;
    return b.got;
  }
  give_back(buf, had);
  buf = b.data;
  given_notes_ = b.notes;
  return b.got;
}

ssize_t prefetch_source::read(char* buf, size_t len) {
  if (failed_) return -1;
  if (ended_) return 0;
  if (partial_.data == nullptr) {
    partial_ = take();
    partial_pos_ = 0;
    // Bytes read in pieces come without notes.
    if (partial_.notes != nullptr) give_back(nullptr, partial_.notes);
    partial_.notes = nullptr;
    if (partial_.got <= 0) {
      const ssize_t got = partial_.got;
      give_back(partial_.data);
      partial_ = {nullptr, 0, nullptr};
      (got < 0 ? failed_ : ended_) = true;
      return got;
    }
  }
  const size_t n = std::min(len, static_cast<size_t>(partial_.got) - partial_pos_);
  std::memcpy(buf, partial_.data + partial_pos_, n);
  partial_pos_ += n;
  if (partial_pos_ == static_cast<size_t>(partial_.got)) {
    give_back(partial_.data);
    partial_ = {nullptr, 0, nullptr};
  }
  return static_cast<ssize_t>(n);
}

bool prefetch_source::at_end() {
  if (failed_ || ended_) return true;
  if (partial_.data != nullptr) return false;
  if (ready_cnt_.load(std::memory_order_acquire) == 0) await_block();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !ready_.empty(); });
  const block next = ready_.front();
  if (next.got > 0) return false;
  // The end, or a failure, is all that is left.
  ready_.pop_front();
  ready_cnt_.store(ready_.size(), std::memory_order_relaxed);
  spare_.push_back(next.data);
  (next.got < 0 ? failed_ : ended_) = true;
  return true;
}

// ---- noting_source ----------------------------------------------------------------

noting_source::~noting_source() { free_memory(room_, kNotesRoom); }

bool noting_source::start(byte_source& inner, const line_matcher& types) {
  if (room_ == nullptr) {
    room_ = static_cast<char*>(alloc_memory(kNotesRoom));
    if (room_ == nullptr) return false;
    place_notes(notes_, room_);
  }
  inner_ = &inner;
  types_ = &types;
  noted_ = false;
  return true;
}

ssize_t noting_source::fill(char*& buf, size_t len) {
  const ssize_t got = inner_->read(buf, len);
  noted_ = got > 0 && static_cast<size_t>(got) <= block_notes::kMaxBlockSize;
  if (noted_) take_notes(*types_, buf, static_cast<size_t>(got), notes_);
  return got;
}

}  // namespace veska
