#include "workers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace veska {
namespace {

// Work that ends out of order: later items are quicker than earlier ones.
void uneven_work(size_t index, size_t& out) {
  std::this_thread::sleep_for(std::chrono::microseconds(((index * 7) % 5) * 200));
  out = index * 2;
}

TEST(OrderedWorkTest, ResultsComeInTheWalksOrderWhateverOrderTheyEndIn) {
  for (const int workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    constexpr size_t kItems = 40;
    ordered_work<size_t> work(kItems, 4, [](int, size_t i, size_t& out) { uneven_work(i, out); });
    work.start(workers);
    EXPECT_EQ(workers > 1 ? static_cast<size_t>(workers) : 0u, work.threads());
    std::vector<size_t> got;
    while (work.more()) {
      size_t* r = work.next();
      ASSERT_NE(nullptr, r);
      got.push_back(*r);
      work.release();
    }
    EXPECT_EQ(nullptr, work.next());
    ASSERT_EQ(kItems, got.size());
    for (size_t i = 0; i < kItems; ++i) EXPECT_EQ(i * 2, got[i]);
  }
}

// Stopped while the caller holds item `at`: each item begun after it is
// handed to the discard once, in order, and none before it.
TEST(OrderedWorkTest, StopHandsTheWorkAfterTheHeldItemToTheDiscard) {
  for (const size_t at : {0u, 3u, 9u}) {
    SCOPED_TRACE(at);
    ordered_work<size_t> work(100, 8, [](int, size_t i, size_t& out) { uneven_work(i, out); });
    work.start(3);
    for (size_t i = 0; i < at; ++i) {
      ASSERT_NE(nullptr, work.next());
      work.release();
    }
    ASSERT_EQ(at * 2, *work.next());
    std::vector<size_t> discarded;
    work.stop([&](size_t& r) { discarded.push_back(r); });
    for (size_t i = 0; i < discarded.size(); ++i) EXPECT_EQ((at + 1 + i) * 2, discarded[i]);
    EXPECT_LE(discarded.size(), 8u) << "no more than the window is begun ahead";
  }
}

// A worker that gives its item up never ends; the caller is given every
// item before it, then none, and stopping does not wait for that worker.
TEST(OrderedWorkTest, ItemGivenUpEndsTheWalkThereAndStopLeavesItsWorker) {
  EXPECT_FALSE(ordered_work<size_t>::give_up_here()) << "the caller's thread is no worker";
  constexpr size_t kLost = 5;
  ordered_work<size_t> work(20, 4, [](int, size_t i, size_t& out) {
    if (i == kLost && ordered_work<size_t>::give_up_here()) {
      for (;;) pause();
    }
    uneven_work(i, out);
  });
  work.start(2);
  for (size_t i = 0; i < kLost; ++i) {
    size_t* r = work.next();
    ASSERT_NE(nullptr, r) << "item " << i;
    EXPECT_EQ(i * 2, *r);
    work.release();
  }
  EXPECT_EQ(nullptr, work.next());
  size_t discarded = 0;
  work.stop([&](size_t&) { ++discarded; });
  EXPECT_LE(discarded, 4u);
}

// Nor does stopping wait for a worker that gives its item up only once
// the work is stopping.
TEST(OrderedWorkTest, ItemGivenUpWhileTheWorkStopsLeavesItsWorkerToo) {
  const std::atomic<bool>* stopping = nullptr;
  ordered_work<size_t> work(20, 4, [&stopping](int, size_t i, size_t& out) {
    if (i == 1) {
      while (!stopping->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (ordered_work<size_t>::give_up_here()) {
        for (;;) pause();
      }
    }
    out = i;
  });
  stopping = &work.stopping();
  work.start(2);
  ASSERT_NE(nullptr, work.next());
  work.stop([](size_t&) {});
}

}  // namespace
}  // namespace veska
