// Workers that take the walk's files in order, each doing all of one file
// in one thread, and hand their results back in the same order: the work
// runs side by side, what it leads to is done by one owner, one file after
// the other.
#ifndef VESKA_WORKERS_H_
#define VESKA_WORKERS_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace veska {

template <typename Result>
class ordered_work {
 public:
  // Does item `index` in worker `worker` (0 to workers - 1), into `out`.
  using work_fn = std::function<void(int worker, size_t index, Result& out)>;

  // Items 0 to `count` - 1. At most `window` items are done or under way
  // ahead of the one the caller holds, so their results hold little memory
  // however long the walk.
  ordered_work(size_t count, size_t window, work_fn work)
      : count_(count), window_(window < 1 ? 1 : window), work_(std::move(work)),
        slots_(window_), ready_(window_, false) {}

  // Starts `workers` workers, each a thread of its own; with one worker,
  // or when no thread can be had, each item is done in the caller's thread
  // when next() asks for it. The work blocks every signal in its threads,
  // which leaves them to the caller's.
  void start(int workers) {
    if (workers <= 1 || count_ <= 1) return;
    parked_.assign(static_cast<size_t>(workers), false);
    ended_.assign(static_cast<size_t>(workers), false);
    for (int w = 0; w < workers; ++w) {
      try {
        threads_.emplace_back([this, w] { work_loop(w); });
      } catch (const std::system_error&) {
        // Fewer workers do the same work; none leaves it to the caller.
        break;
      }
    }
  }
  ~ordered_work() { stop(); }
  ordered_work(const ordered_work&) = delete;
  ordered_work& operator=(const ordered_work&) = delete;

  // The number of threads doing the work: 0 when it is done in the caller's.
  size_t threads() const { return threads_.size(); }

  // True while an item is left for next() to give.
  bool more() const { return given_ < count_; }

  // The result of the next item in order, waiting for it; nullptr once
  // every item was given, or when the worker doing it gave it up
  // (give_up_here). The caller holds a result until release().
  Result* next() {
    if (given_ == count_) return nullptr;
    Result& slot = slots_[given_ % window_];
    if (threads_.empty()) {
      work_(0, given_, slot);
      return &slot;
    }
    std::unique_lock<std::mutex> lock(mu_);
    ready_cv_.wait(lock, [&] { return ready_[given_ % window_] || given_ >= lost_from_; });
    return ready_[given_ % window_] ? &slot : nullptr;
  }

  // Called in a worker that cannot go on with its item (it found no
  // memory): the item is given up, and the thread is left to wait for the
  // caller to end the process when it comes to it, as the items before it
  // are done in order meanwhile. False in any other thread, which is to
  // end the process itself.
  static bool give_up_here() {
    if (current_ == nullptr) return false;
    ordered_work& w = *current_;
    // Told under the lock: the caller that sees the item given up may end
    // the work, and the condition with it, as soon as it has the lock.
    std::lock_guard<std::mutex> lock(w.mu_);
    w.lost_from_ = std::min(w.lost_from_, current_index_);
    w.parked_[static_cast<size_t>(current_worker_)] = true;
    w.ready_cv_.notify_all();
    return true;
  }

  // The caller is done with the result next() gave.
  void release() {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready_[given_ % window_] = false;
      ++given_;
      // Workers that found no room are woken once half the window is free
      // again, not for each slot, and the worker whose turn has come.
      wake = (room_waiters_ > 0 && given_ + window_ - taken_ >= (window_ + 1) / 2) ||
             turn_waiters_ > 0;
    }
    if (wake) room_cv_.notify_all();
  }

  // Waits, in a worker, until item `index` is the next the caller takes:
  // every item before it was given and released, so the caller does
  // nothing but wait for it. True then; false when the work is stopping.
  bool await_turn(size_t index) {
    std::unique_lock<std::mutex> lock(mu_);
    ++turn_waiters_;
    room_cv_.wait(lock,
                  [&] { return given_ == index || stopping_.load(std::memory_order_relaxed); });
    --turn_waiters_;
    return given_ == index && !stopping_.load(std::memory_order_relaxed);
  }

  // True once a worker gave an item up (give_up_here).
  bool gave_up() {
    std::lock_guard<std::mutex> lock(mu_);
    return lost_from_ != SIZE_MAX;
  }

  // Set once stop() is asked: the work under way may end early on it.
  const std::atomic<bool>& stopping() const { return stopping_; }

  // Asked while the caller holds a result: no further item is begun; waits
  // for the workers to end theirs, and hands each result done after the
  // one the caller holds to `discard`, in order.
  template <typename Discard>
  void stop(Discard&& discard) {
    stop();
    for (size_t i = given_ + 1; i < taken_; ++i) discard(slots_[i % window_]);
    taken_ = given_ + 1;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_.store(true, std::memory_order_relaxed);
    }
    room_cv_.notify_all();
    ready_cv_.notify_all();
    // A worker that gave its item up never ends, even one that gives it up
    // while the others end theirs: it is left to the end of the process.
    std::unique_lock<std::mutex> lock(mu_);
    ready_cv_.wait(lock, [&] {
      for (size_t w = 0; w < threads_.size(); ++w) {
        if (!ended_[w] && !parked_[w]) return false;
      }
      return true;
    });
    lock.unlock();
    for (size_t w = 0; w < threads_.size(); ++w) {
      if (parked_[w]) {
        threads_[w].detach();
      } else {
        threads_[w].join();
      }
    }
    threads_.clear();
  }

 private:
  void work_loop(int worker) {
    block_signals_in_thread();
    std::unique_lock<std::mutex> lock(mu_);
    take_items(worker, lock);
    ended_[static_cast<size_t>(worker)] = true;
    ready_cv_.notify_all();
  }

  // Does items until none is left or the work stops, with `lock` held
  // between them.
  void take_items(int worker, std::unique_lock<std::mutex>& lock) {
    for (;;) {
      ++room_waiters_;
      room_cv_.wait(lock, [&] {
        return stopping_.load(std::memory_order_relaxed) || taken_ == count_ ||
               taken_ < given_ + window_;
      });
      --room_waiters_;
      if (stopping_.load(std::memory_order_relaxed) || taken_ == count_) return;
      const size_t index = taken_++;
      lock.unlock();
      current_ = this;
      current_index_ = index;
      current_worker_ = worker;
      work_(worker, index, slots_[index % window_]);
      current_ = nullptr;
      lock.lock();
      ready_[index % window_] = true;
      if (index == given_) ready_cv_.notify_one();
    }
  }

  const size_t count_;
  const size_t window_;
  const work_fn work_;
  std::mutex mu_;
  std::condition_variable ready_cv_;  // the caller waits here for its next result
  std::condition_variable room_cv_;   // workers wait here for room, or for their turn
  int room_waiters_ = 0;              // workers waiting for room, under mu_
  int turn_waiters_ = 0;              // workers waiting for their turn, under mu_
  std::vector<Result> slots_;  // item i's result in slot i % window_
  std::vector<bool> ready_;    // a slot's result is done, under mu_
  size_t taken_ = 0;           // items begun by a worker, under mu_
  size_t given_ = 0;           // items given to the caller and released, under mu_
  size_t lost_from_ = SIZE_MAX;  // the first item given up, under mu_
  std::vector<bool> parked_;    // a worker gave its item up, under mu_
  std::vector<bool> ended_;     // a worker's thread is ending, under mu_
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;

  // Of the calling thread, while it is a worker doing an item:
  static inline thread_local ordered_work* current_ = nullptr;
  static inline thread_local size_t current_index_ = 0;
  static inline thread_local int current_worker_ = 0;
};

}  // namespace veska

#endif  // VESKA_WORKERS_H_
