#include "mivra/imaging/scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mivra/testing/child_process.h"

namespace mivra {
namespace {

// A thread that ends hands its buffers to the next thread's first call, for both kinds of
// buffer: that thread finds the bytes the ended one wrote (memory the process has written
// already), where a new allocation of this size would be fresh zero pages from the system.
TEST(ThreadScratch, AnEndedThreadsBuffersServeTheNextThread) {
  const cv::Size size(6000, 6000);  // above the largest size the allocator takes from its heap
  for (const bool image : {false, true}) {
    const ScratchSlot slot = image ? ScratchSlot::kBlurred : ScratchSlot::kOpening;
    const auto scratch = [&](cv::Size s) {
      return image ? ThreadScratchImage(slot, s, CV_8UC1) : ThreadScratch(slot, s, CV_8UC1);
    };
    std::thread([&] { scratch(size).setTo(7); }).join();
    int left = -1;
    std::thread([&] { left = cv::countNonZero(scratch(size) != 7); }).join();
    EXPECT_EQ(left, 0) << image;
  }
  // A smaller image is a view of the kept buffer.
  const uchar* first = nullptr;
  const uchar* second = nullptr;
  std::thread([&] { first = ThreadScratch(ScratchSlot::kTopHat, {300, 200}, CV_8UC1).data; }).join();
  std::thread([&] { second = ThreadScratch(ScratchSlot::kTopHat, {30, 20}, CV_8UC1).data; }).join();
  EXPECT_EQ(first, second);
}

// A thread that lends its buffers while it lives hands over those that no view refers to: the
// next thread's first call takes them, and a buffer still in view stays with its thread.
TEST(ThreadScratch, LentBuffersServeTheNextThreadUnlessInView) {
  const cv::Size size(320, 240);
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;
  const uchar* lent = nullptr;
  const uchar* kept = nullptr;
  std::thread lender([&] {
    lent = ThreadScratch(ScratchSlot::kWarpedTemplate, size, CV_8UC1).data;
    const cv::Mat in_view = ThreadScratch(ScratchSlot::kGroundMask, size, CV_8UC1);
    kept = in_view.data;
    LendThreadScratch();
    std::unique_lock<std::mutex> lock(mutex);
    step = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return step == 2; });  // alive, with its view, until checked
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return step == 1; });
  }
  const uchar* taken = nullptr;
  const uchar* other = nullptr;
  std::thread([&] {
    taken = ThreadScratch(ScratchSlot::kWarpedTemplate, size, CV_8UC1).data;
    other = ThreadScratch(ScratchSlot::kGroundMask, size, CV_8UC1).data;
  }).join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    step = 2;
    changed.notify_all();
  }
  lender.join();
  EXPECT_EQ(taken, lent);
  EXPECT_NE(other, kept);
}

// Threads running at the same time never share a buffer, however many have ended before.
TEST(ThreadScratch, ThreadsAtTheSameTimeHaveTheirOwnBuffers) {
  const int n = 6;
  const cv::Size size(64, 48);
  for (int round = 0; round < 3; ++round) {
    std::mutex mutex;
    std::condition_variable all_there;
    int arrived = 0;
    std::vector<const uchar*> where(n);
    // One byte per thread: the threads write their own entries at the same time, and a
    // vector<bool> packs them into shared words.
    std::vector<char> intact(n, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
      threads.emplace_back([&, t] {
        cv::Mat m = ThreadScratch(ScratchSlot::kEdgeMap, size, CV_8UC1);
        m.setTo(t + 1);
        where[t] = m.data;
        std::unique_lock<std::mutex> lock(mutex);
        if (++arrived == n) all_there.notify_all();
        all_there.wait(lock, [&] { return arrived == n; });
        lock.unlock();
        // Every other thread has written its own buffer by now.
        intact[t] = cv::countNonZero(m != t + 1) == 0;
      });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < n; ++t) {
      EXPECT_TRUE(intact[t]) << round << " " << t;
      for (int u = 0; u < t; ++u) EXPECT_NE(where[t], where[u]) << round;
    }
  }
}

// Frames of two sizes by turns: a thread whose buffer is of the other size takes a kept one of
// the size it asks for (its own kept in its place) instead of making a new one, for whole
// images (the exact size) and for views (a buffer at least as large).
TEST(ThreadScratch, ABufferOfTheSizeAskedForIsTakenFromTheKeptOnes) {
  const cv::Size small(211, 97), large(613, 331);
  for (const bool image : {true, false}) {
    const ScratchSlot slot = image ? ScratchSlot::kFrameGrey : ScratchSlot::kWarpedTemplate;
    const auto scratch = [&](cv::Size s) {
      return image ? ThreadScratchImage(slot, s, CV_8UC1) : ThreadScratch(slot, s, CV_8UC1);
    };
    // Two threads alive at once, one with each size, end: both buffers are kept.
    std::mutex mutex;
    std::condition_variable changed;
    int holding = 0;
    const uchar* small_data = nullptr;
    const uchar* large_data = nullptr;
    const auto hold = [&](cv::Size s, uchar value, const uchar** data) {
      cv::Mat m = scratch(s);
      m.setTo(value);
      *data = m.data;
      std::unique_lock<std::mutex> lock(mutex);
      ++holding;
      changed.notify_all();
      changed.wait(lock, [&] { return holding == 2; });
    };
    std::thread a(hold, small, uchar{3}, &small_data);
    std::thread b(hold, large, uchar{5}, &large_data);
    a.join();
    b.join();
    // One thread asks for both sizes by turns.
    std::vector<const uchar*> seen;
    std::vector<int> wrong;
    std::thread([&] {
      for (const cv::Size s : {small, large, small}) {
        const cv::Mat m = scratch(s);
        seen.push_back(m.data);
        wrong.push_back(cv::countNonZero(m != (m.data == small_data ? 3 : 5)));
      }
    }).join();
    ASSERT_EQ(seen.size(), 3u);
    // (A view of the small size may start on either buffer.)
    if (image) {
      EXPECT_EQ(seen[0], small_data);
    }
    EXPECT_EQ(seen[1], large_data) << image;
    // A view of the large buffer serves the small size too; a whole image takes its own back.
    EXPECT_EQ(seen[2], image ? small_data : large_data) << image;
    EXPECT_EQ(wrong, std::vector<int>({0, 0, 0})) << image;
  }
}

// What a thread keeps through ThreadScratchValue stays within the bound once it lends its
// scratch: the largest value goes, the others keep their storage; within the bound nothing
// goes. Each use has a value of its own.
TEST(ThreadScratch, KeptValuesStayWithinTheBoundWhenLent) {
  std::thread([] {
    struct Small {};
    struct Large {};
    std::vector<char>& small = ThreadScratchValue<std::vector<char>, Small>();
    std::vector<char>& large = ThreadScratchValue<std::vector<char>, Large>();
    EXPECT_NE(&small, &large);
    EXPECT_EQ(&small, (&ThreadScratchValue<std::vector<char>, Small>()));
    small.resize(1000);
    large.resize(kMaxKeptValueBytes);
    LendThreadScratch();
    EXPECT_EQ(large.capacity(), 0u);
    EXPECT_EQ(small.size(), 1000u);
    large.resize(kMaxKeptValueBytes / 2);
    LendThreadScratch();
    EXPECT_EQ(large.size(), kMaxKeptValueBytes / 2);
  }).join();
}

// The buffers of ended threads serve a forked child's threads as they serve the parent's, and
// the kept buffers work in a child forked while another thread takes and hands on buffers all
// the time (their lock is taken and let go throughout).
TEST(ThreadScratch, AForkedChildTakesTheBuffersOfEndedThreads) {
  const cv::Size size(177, 83);  // of this test alone
  const ScratchSlot slot = ScratchSlot::kWarpedChannel2;
  const auto whole = [&] { return ThreadScratchImage(slot, size, CV_8UC3); };
  const uchar* ended = nullptr;
  std::thread([&] {
    cv::Mat m = whole();
    m.setTo(cv::Scalar::all(9));
    ended = m.data;
  }).join();
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      ThreadScratch(ScratchSlot::kLineMask, {64, 48}, CV_8UC1).setTo(1);
      LendThreadScratch();
    }
  });
  EXPECT_EQ(OutcomeOfForks(20, [&] {
              int failed = 0;
              const cv::Mat m = whole();  // on the forking thread: the child starts no thread
              if (m.data != ended || cv::countNonZero(m.reshape(1) != 9) != 0) {
                failed |= 1;
              }
              ThreadScratch(ScratchSlot::kLineMask, {64, 48}, CV_8UC1).setTo(2);
              LendThreadScratch();
              return failed;
            }),
            "exit 0");
  stop = true;
  churn.join();
  EXPECT_EQ(whole().data, ended);
}

}  // namespace
}  // namespace mivra
