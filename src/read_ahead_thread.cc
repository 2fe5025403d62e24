// The read-ahead thread's loop: it reads the inner source a block at a
// time and takes each block's notes, touching only what start() handed
// it and the hand-over lists under the lock. Everything here runs in that
// thread.
#include <algorithm>
#include <mutex>

#include "batch_format.h"
#include "head_notes.h"
#include "platform/platform.h"
#include "read_ahead.h"

namespace veska {

void prefetch_source::run() {
  // Signals are the main thread's to handle.
  block_signals_in_thread();
  // The first block is a small one, so that the filtering of the input
  // can begin at once; the reading keeps ahead of it from then on.
  size_t want = std::min(block_size_, kFirstRead);
  for (;;) {
    char* data;
    block_notes* notes = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] {
        return quit_ || (!spare_.empty() && (types_ == nullptr || !spare_notes_.empty()));
      });
      if (quit_) return;
      data = spare_.back();
      spare_.pop_back();
      if (types_ != nullptr) {
        notes = spare_notes_.back();
        spare_notes_.pop_back();
      }
    }
    // The end is known before a read would find it, so none is made.
    const ssize_t got = inner_->at_end() ? (inner_->failed() ? -1 : 0) : inner_->read(data, want);
    want = block_size_;
    if (notes != nullptr && got > 0 && static_cast<size_t>(got) <= block_notes::kMaxBlockSize) {
      take_notes(*types_, data, static_cast<size_t>(got), *notes);
    } else if (notes != nullptr) {
      std::lock_guard<std::mutex> lock(mu_);
      spare_notes_.push_back(notes);
      notes = nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready_.push_back({data, got, notes});
      ready_cnt_.store(ready_.size(), std::memory_order_release);
    }
    cv_.notify_all();
    if (got <= 0) return;
  }
}

}  // namespace veska
