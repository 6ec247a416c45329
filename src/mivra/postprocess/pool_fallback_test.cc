// The passes when their pool cannot start: one fallback line, and every frame runs once on
// the calling thread (no task was handed out before the pool failed).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mivra/postprocess/passes.h"
#include "mivra/records/pitch.h"
#include "mivra/testing/captured_lines.h"
#include "mivra/testing/failing_thread_start.h"
#include "mivra/util/pooled_thread.h"

namespace mivra {
namespace {

class Records : public FrameRecords {
 public:
  explicit Records(size_t n) : keypoints_(n, IntKeypoints{{100, 100}, {300, 200}}) {}
  size_t size() const override { return keypoints_.size(); }
  RecordKeypoints ReadForAdjustment(size_t i) override {
    RecordKeypoints r;
    for (const IntKeypoint& k : keypoints_[i]) r.entries.push_back(TupleEntry(Keypoint(k[0], k[1])));
    return r;
  }
  IntKeypoints ReadConverted(size_t i) override { return keypoints_[i]; }
  void WriteAdjusted(size_t i, const IntKeypoints& k) override { keypoints_[i] = k; }
  void WriteChosen(size_t i, const IntKeypoints& k) override { keypoints_[i] = k; }

 private:
  std::vector<IntKeypoints> keypoints_;
};

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

TEST(Passes, PoolThatCannotStartFallsBackOnce) {
  Keypoints table;
  for (const cv::Point& p : TemplateKeypoints()) table.emplace_back(p.x, p.y);
  // A loaded template: the choice pass has scores to make, so each of its phases asks for
  // its pool too.
  TemplateSnapshot snapshot;
  snapshot.keypoints_loaded = true;
  snapshot.keypoints.assign(table.begin(), table.end());
  snapshot.image = cv::Mat(20, 30, CV_8UC3, cv::Scalar::all(0));
  PostProcessContext context = PostProcessContext::Make(snapshot, table);
  std::mutex mutex;
  std::map<int64_t, int> adjusted;
  context.adjust = [&](const FrameContext& frame, const Keypoints& k) {
    std::lock_guard<std::mutex> lock(mutex);
    ++adjusted[frame.frame_number];
    return AdjustOutcome{false, k, Score::Float(0.0)};
  };
  BatchFrames frames;
  for (int i = 0; i < 6; ++i) {
    frames.emplace_back(FrameEdges::FromError(cv::Size(1280, 720), nullptr));
  }
  Records records(6);
  CapturedLines out;
  OverrideAvailableCores(64);  // every pool tries its four workers, on any machine
  FailThreadCreation(3);  // two workers start, the third cannot
  const std::vector<FrameAdjustResult> results =
      CalculateAndAdjustKeypoints(records, frames, 0, 4, context);
  FixKeypoints(records, results, 1280, 720, frames, 4, context);
  FailThreadCreation(0);
  OverrideAvailableCores(0);

  ASSERT_EQ(results.size(), 6u);
  for (int64_t i = 0; i < 6; ++i) {
    EXPECT_EQ(results[i].frame_index, i);
    EXPECT_EQ(adjusted[i], 1) << "frame " << i;
  }
  const std::vector<std::string>& lines = out.lines();
  EXPECT_EQ(Count(lines, "Processing 6 frames in parallel using 4 workers..."), 1u);
  EXPECT_EQ(Count(lines, "Parallel processing failed: can't start new thread, falling back to "
                         "sequential"), 1u);
  EXPECT_EQ(Count(lines, "Parallel processing failed for sparse generation: can't start new "
                         "thread, falling back to sequential"), 1u);
  EXPECT_EQ(Count(lines, "Threading failed for evaluation: can't start new thread, falling "
                         "back to sequential"), 1u);
  // Two keypoints: too few to score as the calculated set.
  EXPECT_EQ(Count(lines, "Frame 5: Using sparse keypoints (score: 0.0000 >= calculated: -1.0000)"),
            1u);
}

}  // namespace
}  // namespace mivra
