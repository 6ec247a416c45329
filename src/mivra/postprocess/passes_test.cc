/*
 * Drives the two post-processing passes, adjustment and then the choice between calculated and
 * sparse keypoints, against in-memory records, and checks results, written records and printed
 * lines together. Each pass test replaces the records with a fake, takes a context either without
 * a template or with a small black one, and may swap the context's adjust function for a stub with
 * a known outcome. Output goes to a CapturedLines that has to exist before the pass runs.
 * Single-worker and multi-worker runs are held to the same results, so stubs that keep state
 * across threads use atomics or a mutex.
 */
#include "mivra/postprocess/passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"
#include "mivra/testing/captured_lines.h"
#include "mivra/testing/stop_request.h"

namespace mivra {
namespace {

// Matches the whole line exactly, so an expected text must include its numbers as formatted;
// CountPrefix is the looser check.
bool Has(const CapturedLines& out, const std::string& line) {
  return std::find(out.lines().begin(), out.lines().end(), line) != out.lines().end();
}

// rfind with position 0 can only match at the start of the line, so a prefix occurring later in a
// line does not count.
size_t CountPrefix(const CapturedLines& out, const std::string& prefix) {
  return std::count_if(out.lines().begin(), out.lines().end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

Keypoints Template() {
  Keypoints t;
  for (const cv::Point& p : TemplateKeypoints()) t.emplace_back(p.x, p.y);
  return t;
}

// Records held as int tuples; reads and writes are counted.
class FakeRecords : public FrameRecords {
 public:
  explicit FakeRecords(std::vector<IntKeypoints> keypoints) : keypoints_(std::move(keypoints)) {}
  size_t size() const override { return keypoints_.size(); }
  // Missing points stay in entries so that slot numbers keep their meaning, but original_count
  // skips a point as soon as one coordinate is 0. Square(0) therefore gives a count of 4.
  RecordKeypoints ReadForAdjustment(size_t i) override {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordKeypoints r;
    for (const IntKeypoint& k : keypoints_[i]) {
      r.entries.push_back(TupleEntry(Keypoint(k[0], k[1])));
      if (k[0] != 0 && k[1] != 0) ++r.original_count;
    }
    return r;
  }
  IntKeypoints ReadConverted(size_t i) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return keypoints_[i];
  }
  // Takes no lock of its own: WriteChosen locks the same non-recursive mutex, and locking it twice
  // on one thread would be undefined behaviour.
  void WriteAdjusted(size_t i, const IntKeypoints& k) override { WriteChosen(i, k); }
  void WriteChosen(size_t i, const IntKeypoints& k) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Throws before the assignment, so a refused record keeps its old keypoints and the write is
    // not counted.
    if (refuse_write == static_cast<int64_t>(i)) throw ValueError("record is frozen");
    keypoints_[i] = k;
    ++writes;
  }
  // Returns a reference without locking, so call it only once the pass has returned and no worker
  // can still write.
  const IntKeypoints& at(size_t i) const { return keypoints_[i]; }
  // The index whose write throws; -1 equals no index, so by default every write is accepted.
  int64_t refuse_write = -1;
  int writes = 0;

 private:
  std::mutex mutex_;
  std::vector<IntKeypoints> keypoints_;
};

// Fills four slots, just enough points for a set to be scored, and leaves the others missing. The
// shift moves x only, which makes sets easy to tell apart: Square(10) starts at (210, 200) in slot
// 9.
IntKeypoints Square(int64_t shift) {
  IntKeypoints k = MissingKeypointList();
  k[9] = {200 + shift, 200};
  k[10] = {200 + shift, 400};
  k[11] = {400 + shift, 200};
  k[12] = {400 + shift, 400};
  return k;
}

PostProcessContext NoTemplateContext() {
  TemplateSnapshot snapshot;  // nothing loaded
  return PostProcessContext::Make(snapshot, Template());
}

// A frame whose edges are never needed (no template is loaded, so nothing is scored).
BatchFrames Frames(size_t n) {
  BatchFrames frames;
  for (size_t i = 0; i < n; ++i) {
    frames.emplace_back(FrameEdges::FromError(
        cv::Size(1280, 720), std::make_exception_ptr(RuntimeError("edges asked for"))));
  }
  return frames;
}

// The cases sit on both sides of the pool's conditions: 4 frames with 2 workers use it, while 3
// frames with 8 workers, or 4 frames with 1, 0 or -1 workers, do not.
TEST(CalculateAndAdjustKeypoints, PathByFrameAndWorkerCount) {
  struct Case {
    size_t frames;
    std::optional<int64_t> workers;
    bool pool;
  };
  const std::vector<Case> cases = {{3, 8, false}, {4, 2, true},  {4, 1, false}, {4, 0, false},
                                   {4, -1, false}, {5, 100, true}, {0, 8, false}};
  for (const Case& c : cases) {
    // Dereferences workers unchecked, so every case in the table must give a count.
    SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(*c.workers) + " workers");
    CapturedLines out;
    FakeRecords records(std::vector<IntKeypoints>(c.frames, Square(0)));
    PostProcessContext context = NoTemplateContext();
    std::atomic<int> adjusted{0};
    std::set<std::thread::id> threads;
    std::mutex threads_mutex;
    // Reports failure with the keypoints unchanged, and notes the thread it ran on so that the
    // path taken can be checked apart from the printed line.
    context.adjust = [&](const FrameContext&, const Keypoints& k) {
      ++adjusted;
      std::lock_guard<std::mutex> lock(threads_mutex);
      threads.insert(std::this_thread::get_id());
      return AdjustOutcome{false, k, Score::Float(0.0)};
    };
    const auto results =
        CalculateAndAdjustKeypoints(records, Frames(c.frames), 10, c.workers, context);
    // Stops the test on a wrong size, because the loop below indexes results up to the frame
    // count.
    ASSERT_EQ(results.size(), c.frames);
    for (size_t i = 0; i < c.frames; ++i) {
      EXPECT_EQ(results[i].frame_index, static_cast<int64_t>(i));
      EXPECT_FALSE(results[i].adjusted_success);
    }
    EXPECT_EQ(adjusted, static_cast<int>(c.frames));
    // Compares presence with c.pool, so the line must also be absent on the sequential path. It
    // names the requested count, 100 even for 5 frames.
    EXPECT_EQ(Has(out, "Processing " + std::to_string(c.frames) + " frames in parallel using " +
                      std::to_string(*c.workers) + " workers..."),
              c.pool);
    // Zero frames are left out because adjust never runs and the set of threads stays empty.
    if (!c.pool && c.frames > 0) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    if (c.frames == 0) { EXPECT_TRUE(out.lines().empty()); }
  }
}

TEST(CalculateAndAdjustKeypoints, TaskLinesAndWriteBack) {
  CapturedLines out;
  // Frame 0 adjusts, frame 1 fails, frame 2 has no image, frame 3 refuses the write.
  FakeRecords records({Square(0), Square(0), Square(0), Square(0)});
  records.refuse_write = 3;
  PostProcessContext context = NoTemplateContext();
  context.adjust = [](const FrameContext& frame, const Keypoints& k) {
    Keypoints shifted = k;
    // Moves present points only, turning Square(0) into Square(1); shifting a (0, 0) entry would
    // make a missing point look present.
    for (Keypoint& p : shifted) {
      if (p != Keypoint(0, 0)) p.x += 1;
    }
    // Frame numbers start at 100 in this call, so 101 is the record at index 1.
    return AdjustOutcome{frame.frame_number != 101, shifted, Score::Float(0.87654)};
  };
  BatchFrames frames = Frames(4);
  frames[2].reset();
  const auto results = CalculateAndAdjustKeypoints(records, frames, 100, 4, context);
  EXPECT_TRUE(results[0].adjusted_success);
  // The result keeps the full score, while the printed line below rounds it to four decimals:
  // 0.87654 becomes 0.8765.
  EXPECT_EQ(results[0].score.value, 0.87654);
  EXPECT_FALSE(results[1].adjusted_success);
  EXPECT_FALSE(results[2].adjusted_success);
  // The stub reports success for this frame, but the refused write turns its result into a failure
  // without stopping the other frames.
  EXPECT_FALSE(results[3].adjusted_success);
  EXPECT_EQ(records.at(0), Square(1));
  EXPECT_EQ(records.at(1), Square(0));
  EXPECT_EQ(records.at(3), Square(0));
  EXPECT_TRUE(Has(out, 
      "Frame 103 (index 3): original_count: 4, cleaned_keypoints: 4, calculated_keypoints: 4"));
  // The prefix ends in "10" to cover frames 100 to 103, so the time line is expected even for the
  // frame without an image.
  EXPECT_EQ(CountPrefix(out, "adjust_keypoints_to_avoid_invalid_mask time for frame 10"), 4u);
  EXPECT_EQ(CountPrefix(out, "after adjustment, calculated_keypoints: [(0, 0), "), 2u);
  // The same count as for the longer prefix above shows that no adjusted list starts with anything
  // but a missing point.
  EXPECT_EQ(CountPrefix(out, "after adjustment, calculated_keypoints: "), 2u);
  // This message carries the index 3, not the absolute frame number 103.
  EXPECT_TRUE(Has(out, "Error processing frame 3: record is frozen"));
  const std::string success = "after adjustment, calculated_keypoints: " +
                              FormatIntKeypoints(Square(1)) + ", score: 0.8765";
  EXPECT_EQ(std::count(out.lines().begin(), out.lines().end(), success), 2);
}

// A stop request made inside a task has to reach the caller as Interrupted rather than become a
// per-frame error, both on a pool and on the calling thread.
TEST(CalculateAndAdjustKeypoints, InterruptStopsHandingOutTasks) {
  CapturedLines out;
  FakeRecords records(std::vector<IntKeypoints>(16, Square(0)));
  PostProcessContext context = NoTemplateContext();
  std::atomic<int> started{0};
  context.adjust = [&](const FrameContext&, const Keypoints& k) {
    ++started;
    StopRequestProbe::Request();
    // Keeps the task busy after its request, giving the pass time to notice it before a worker is
    // free for another frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return AdjustOutcome{false, k, Score::Float(0.0)};
  };
  for (int64_t workers : {2, 1}) {
    SCOPED_TRACE(workers);
    StopRequestProbe probe;
    // The counter is shared by both rounds, so it has to start again for the bound below to hold.
    started = 0;
    EXPECT_THROW(CalculateAndAdjustKeypoints(records, Frames(16), 0, workers, context),
                 Interrupted);
    // The running tasks, maybe the next ones; never all 16.
    EXPECT_LE(started.load(), 4);
  }
}

struct EvaluationCase {
  const char* name;
  std::optional<Score> pre;
  bool can_score;
  int64_t present;       // -1: counting fails
  bool sparse_raises;
  double sparse, calculated;
  // Counts sparse and calculated scoring together, but not calls that only count the present
  // points.
  int scorer_calls;
  std::vector<std::string> lines;
};

// A positive earlier score replaces counting and scoring of the calculated set. Otherwise 4
// present points are scored, 3 give -1.0, and a failed count gives 0.0 with an error line; without
// a frame neither set is scored.
TEST(EvaluationTask, Cases) {
  const std::vector<EvaluationCase> cases = {
      {"reused score, only the sparse set scored", Score::Float(0.73), true, 2, false, 0.5, 0.73, 1,
       {"Frame 7: Using pre-calculated score: 0.7300"}},
      {"reused without a frame", Score::Float(0.73), false, 2, false, 0.0, 0.73, 0,
       {"Frame 7: Using pre-calculated score: 0.7300"}},
      {"score 0.0 is not reused", Score::Float(0.0), true, 4, false, 0.5, 0.25, 2, {}},
      {"negative score is not reused", Score::Float(-0.5), true, 4, false, 0.5, 0.25, 2, {}},
      {"no score, 4 present points", std::nullopt, true, 4, false, 0.5, 0.25, 2, {}},
      {"3 present points give -1.0", std::nullopt, true, 3, false, 0.5, -1.0, 1, {}},
      {"no frame: nothing scored, no -1.0", std::nullopt, false, 3, false, 0.0, 0.0, 0, {}},
      {"counting fails", std::nullopt, true, -1, false, 0.5, 0.0, 1,
       {"Error evaluating keypoints for frame 7: tuple index out of range"}},
      {"the sparse scorer raises", std::nullopt, true, 4, true, 0.0, 0.25, 2, {}},
  };
  for (const EvaluationCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLines out;
    int calls = 0;
    KeypointSetScorer scorer;
    scorer.can_score = c.can_score;
    scorer.score_sparse = [&] {
      // Counted before the throw, so the case with a raising sparse scorer still expects 2 calls.
      ++calls;
      if (c.sparse_raises) throw InvalidMask("Projection twisted!");
      return Score::Float(0.5);
    };
    scorer.count_calculated = [&]() -> int64_t {
      if (c.present < 0) throw IndexError("tuple index out of range");
      return c.present;
    };
    scorer.score_calculated = [&] {
      ++calls;
      return Score::Float(0.25);
    };
    const FrameEvaluation r = EvaluationTask(7, c.pre, scorer);
    EXPECT_EQ(r.sparse_score.value, c.sparse);
    EXPECT_EQ(r.calculated_score.value, c.calculated);
    EXPECT_EQ(calls, c.scorer_calls);
    // Compares the whole output, so an empty list also demands that nothing is printed, as when
    // the sparse scorer raises.
    EXPECT_EQ(out.lines(), c.lines);
  }
}

// Too few points give 0.0 here, whereas EvaluationTask gives -1.0 for the same 3 points.
TEST(CalculateKeypointsScore, NeedsFourPresentPointsAndAFrame) {
  KeypointSetScorer scorer;
  scorer.can_score = true;
  int64_t present = 3;
  // Captures present by reference, so raising it to 4 below changes the answer without replacing
  // the function.
  scorer.count_calculated = [&] { return present; };
  scorer.score_calculated = [] { return Score::Float(0.6); };
  EXPECT_EQ(CalculateKeypointsScore(scorer).value, 0.0);
  present = 4;
  EXPECT_EQ(CalculateKeypointsScore(scorer).value, 0.6);
  scorer.can_score = false;
  EXPECT_EQ(CalculateKeypointsScore(scorer).value, 0.0);
  scorer.can_score = true;
  // The return type has to be written out: a lambda whose body only throws would otherwise return
  // void.
  scorer.score_calculated = []() -> Score { throw InvalidMask("No projected lines"); };
  EXPECT_EQ(CalculateKeypointsScore(scorer).value, 0.0);
}

TEST(FixKeypoints, ChoiceRules) {
  // No template: nothing is scored, so a reused positive score decides.
  CapturedLines out;
  FakeRecords records({Square(0), Square(10), Square(20), Square(30)});
  PostProcessContext context = NoTemplateContext();
  // Entries are out of frame order and repeat frames 2 and 3, so they must be matched by frame
  // index with the last one winning. Frame 3 ends on a failed adjustment, so its 0.8 is not reused
  // and 0.0 ties with 0.0.
  const std::vector<FrameAdjustResult> frame_results = {
      {0, Score::Float(0.9), true, true, {}},
      {2, Score::Float(0.8), false, true, {}},  // frame 2: the last entry counts
      {2, Score::Float(0.8), true, true, {}},
      {3, Score::Float(0.8), true, true, {}},
      {3, Score::Float(0.8), false, true, {}},
      {1, Score::Float(0.8), true, true, "'>' not supported between instances of 'str' and 'float'"},
  };
  for (int64_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    // The capture outlives both rounds; without clearing it, the first-line check would see the
    // previous round's output.
    out.clear();
    FakeRecords r({Square(0), Square(10), Square(20), Square(30)});
    FixKeypoints(r, frame_results, 1280, 720, Frames(4), workers, context);
    // Runs while output is still captured, so it must print nothing for the last-line check below
    // to hold.
    const IntKeypoints plain = GenerateFrameSparseKeypoints(1280, 720, nullptr, context);
    EXPECT_EQ(r.at(0), Square(0));
    EXPECT_EQ(r.at(1), plain);  // the evaluation failed: its sparse keypoints
    EXPECT_EQ(r.at(2), Square(20));
    EXPECT_EQ(r.at(3), plain);  // 0.0 against 0.0: sparse, with ">="
    EXPECT_TRUE(Has(out, "Frame 0: Using calculated keypoints (score: 0.9000 > sparse: 0.0000)"));
    EXPECT_TRUE(Has(out, "Frame 1: Using sparse keypoints (evaluation failed)"));
    EXPECT_TRUE(Has(out, "Frame 3: Using sparse keypoints (score: 0.0000 >= calculated: 0.0000)"));
    // The separate error line is expected only with several workers; the "evaluation failed" line
    // above is expected with either count.
    EXPECT_EQ(Has(out, "Error evaluating keypoints: '>' not supported between instances of 'str' "
                      "and 'float'"),
              workers > 1);
    EXPECT_EQ(out.lines().front(), "Generating sparse keypoints for 4 frames...");
    EXPECT_EQ(out.lines().back(), "Frame 3: Using sparse keypoints (score: 0.0000 >= calculated: 0.0000)");
  }
}

TEST(FixKeypoints, WorkDoneAheadIsEmittedOnceOnEveryPath) {
  // Frames 0, 2 and 4 reuse their adjustment's score and had their sparse set scored ahead:
  // on a pool only the others are scored there. Every frame's lines come out once, the same
  // on one worker and on four.
  TemplateSnapshot snapshot;
  // With the template marked as loaded, scoring is really attempted, unlike in the tests built on
  // NoTemplateContext.
  snapshot.keypoints_loaded = true;
  for (const cv::Point& p : TemplateKeypoints()) snapshot.keypoints.emplace_back(p.x, p.y);
  snapshot.image = cv::Mat(20, 30, CV_8UC3, cv::Scalar::all(0));
  const PostProcessContext context = PostProcessContext::Make(snapshot, Template());
  std::vector<FrameAdjustResult> frame_results;
  for (int64_t i = 0; i < 6; ++i) {
    frame_results.push_back({i, Score::Float(0.9), i % 2 == 0, true, {}});
  }
  std::vector<std::string> first_run;
  for (int64_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    // Built anew for each worker count, since the pass receives a non-const pointer to it.
    ChoiceWorkAhead ahead(6);
    for (int i = 0; i < 6; ++i) {
      ChoiceWork& w = ahead[i].emplace();
      // No record starts with this shift, so finding Square(1000) in a record proves that the set
      // made ahead was used.
      w.sparse = Square(1000);
      {
        // Lines printed while the hold is alive go to the work item's buffer. The inner block ends
        // the hold before the score line gets its own, and the capture starts later, so these
        // lines can reach it only when the pass emits them.
        HoldOutput hold(&w.sparse_output);
        PrintLine("sparse " + std::to_string(i));
      }
      w.sparse_score = Score::Float(0.5);
      {
        HoldOutput hold(&w.score_output);
        PrintLine("score " + std::to_string(i));
      }
    }
    CapturedLines out;
    FakeRecords r({Square(0), Square(10), Square(20), Square(30), Square(40), Square(50)});
    FixKeypoints(r, frame_results, 1280, 720, Frames(6), workers, context, &ahead);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(CountPrefix(out, "sparse " + std::to_string(i)), 1u);
      EXPECT_EQ(CountPrefix(out, "score " + std::to_string(i)), 1u);
      const std::string frame = "Frame " + std::to_string(i) + ": ";
      if (i % 2 == 0) {
        EXPECT_EQ(CountPrefix(out, frame + "Using pre-calculated score: 0.9000"), 1u);
        EXPECT_EQ(r.at(i), Square(10 * i));
      } else {
        EXPECT_EQ(r.at(i), Square(1000));  // its calculated set (frame i - 1's) fails to score
      }
      // Even frames match twice, with the "Using pre-calculated score" line and the choice line;
      // odd frames have only the choice line.
      EXPECT_EQ(CountPrefix(out, frame + "Using "), (i % 2 == 0 ? 2u : 1u));
    }
    std::vector<std::string> lines;
    for (const std::string& l : out.lines()) {
      // Timing lines contain durations that differ from run to run, so they are dropped before
      // comparing.
      if (l.find(" time: ") == std::string::npos) lines.push_back(l);
    }
    // Sorting removes differences in order between one worker and four while still catching a lost
    // or doubled line.
    std::sort(lines.begin(), lines.end());
    if (first_run.empty()) {
      first_run = lines;
    } else {
      EXPECT_EQ(lines, first_run);
    }
  }
}

// Records are written in frame order and the first refusal ends the pass: frame 0 already holds
// its sparse set, frame 1 keeps its old points and frame 2 is never reached.
TEST(FixKeypoints, WriteFailurePropagatesAndLeavesLaterFrames) {
  CapturedLines out;
  FakeRecords records({Square(0), Square(10), Square(20)});
  records.refuse_write = 1;
  EXPECT_THROW(FixKeypoints(records, {}, 1280, 720, {}, std::nullopt, NoTemplateContext()),
               ValueError);
  EXPECT_NE(records.at(0), Square(0));
  EXPECT_EQ(records.at(1), Square(10));
  EXPECT_EQ(records.at(2), Square(20));
}

}  // namespace
}  // namespace mivra
