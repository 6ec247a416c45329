/*
 * Runs the candidate search on one rendered camera view and compares the winner, the score and the
 * printed lines with values worked out by hand or taken from direct calls of the scorers. Most
 * searches share five sets in which indices 1 and 3 are identical and best, so a tie shows whether
 * the lower index wins. The input picks the path: a loaded template leads to the batch, an empty
 * snapshot to scoring one by one, and a throwing gate to the pool. Output sinks, the traceback
 * sink and the process-wide semaphore outlive a single test, so whatever one test leaves there the
 * next one sees.
 */
#include "mivra/candidates/candidate_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <limits>
#include <stdexcept>

#include "mivra/accelerated/batch_scoring.h"
#include "mivra/candidates/check_and_evaluate.h"
#include "mivra/projection/score.h"
#include "mivra/testing/camera_view.h"
#include "mivra/testing/stop_request.h"
#include "mivra/util/batch_semaphore.h"
#include "mivra/util/output.h"

namespace mivra {
namespace {


// Scales x about 320 and then shifts it, leaving y alone. With dx -5 and scale 1.03, x = 420
// becomes 320 + 103 - 5 = 418.
Keypoints Moved(const Keypoints& k, double dx, double scale) {
  Keypoints out = k;
  for (Keypoint& p : out) {
    // A missing entry must stay exactly as it is, since a shifted marker could no longer be told
    // from a real point.
    if (!IsMissingKeypoint(p)) p = Keypoint(320 + (p.x - 320) * scale + dx, p.y);
  }
  return out;
}

// The members are initialised in the order they are declared: `view` has to come first because the
// others read it, and `three` has to precede `candidates`, which copies it.
struct Scene {
  CameraView view = RenderCameraView();
  TemplateImage image{view.template_image};
  CandidateFrame frame = CandidateFrame::Of(FrameEdges::FromFrame(view.frame));
  Keypoints three = [this] {
    Keypoints k(32, Keypoint(0, 0));
    // With 29 entries left at (0, 0), at most three points can be paired, one short of the four
    // the pre-check asks for, so this set is rejected whatever the view shows.
    for (int s : {0, 13, 9}) k[s] = view.keypoints[s];
    return k;
  }();
  // Two equal best sets (1 and 3), a rejected one, a worse one.
  std::vector<Keypoints> candidates = {Moved(view.keypoints, 8, 1.0), view.keypoints, three,
                                       view.keypoints, Moved(view.keypoints, -5, 1.03)};
};

// A search from the end that may start no later than position 0 can match only at the front, so
// this tests the prefix without scanning the rest of the line.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// In the first case 0.5 stands at indices 1 and 2 and the lower one is kept. An integer zero, a
// negative score and a NaN all fail to win, and a NaN in front of a usable score must not block
// it.
TEST(CandidateSearch, BatchedChoice) {
  const Score nan = Score::Float(std::nan(""));
  const auto f = [](double v) { return Score::Float(v); };
  const size_t all = std::numeric_limits<size_t>::max();
  struct Case {
    std::vector<Score> scores;
    size_t choosable;
    std::optional<size_t> winner;
  };
  const std::vector<Case> cases = {
      {{f(0.3), f(0.5), f(0.5)}, all, 1},
      {{f(0.0), f(0.0)}, all, std::nullopt},
      {{Score::IntegerZero(), f(-0.5), nan}, all, std::nullopt},
      {{nan, f(0.2), nan, f(0.1)}, all, 1},
      {{f(0.3), f(0.5), f(0.9)}, 2, 1},  // short metadata: the third takes no part
      {{}, all, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseBatchedWinner(c.scores, c.choosable), c.winner);
}

// For 2 processors and 10 candidates, max(2, 4) = 4 and min(4, 10) = 4. For 16 and 3 the candidate
// count is the limit, and for 1 and 1 it undoes the floor of four.
TEST(CandidateSearch, FallbackPoolSize) {
  EXPECT_EQ(FallbackPoolSize(2, 10), 4u);
  EXPECT_EQ(FallbackPoolSize(16, 10), 10u);
  EXPECT_EQ(FallbackPoolSize(16, 3), 3u);
  EXPECT_EQ(FallbackPoolSize(1, 1), 1u);
}

TEST(CandidateSearch, BatchedPathTakesTheBatchScoresBest) {
  const Scene s;
  const TemplateSnapshot tmpl = FixtureTemplate(s.view.template_image);
  std::vector<Score> scores;
  {
    // The capture ends with this block, so the lines of the direct scorer call do not mix with
    // those of the search checked below.
    CapturedLines quiet;
    BatchScoringOptions batch;
    batch.device = "cpu";
    scores = EvaluateKeypointsBatchForFrame(FrameContext{0, s.frame, tmpl, s.image}, s.candidates,
                                            batch);
  }
  const auto expected = ChooseBatchedWinner(scores, scores.size());
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*expected, 1u);  // the first of the two equal best

  CapturedLines lines;
  const CandidateSearchResult r =
      SearchBestCandidate(FrameContext{9, s.frame, tmpl, s.image}, s.candidates);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.winner, expected);
  EXPECT_EQ(r.score.value, scores[*expected].value);
  // The permit taken for the batch is back once the search has returned.
  EXPECT_EQ(ProcessBatchSemaphore().Available(), 2);
  const auto printed = lines.lines();
  EXPECT_EQ(printed[0], "[Parallel Eval] Starting evaluation for 5 candidates (frame 9)");
  // The prefix ends inside the number: a wait printed as 0.0123 matches, one of a tenth of a
  // second or more does not, so nothing else may be holding the permits.
  EXPECT_TRUE(StartsWith(printed[1], "[Parallel Eval] Got GPU semaphore in 0.0"));
  EXPECT_EQ(printed[2], "[Parallel Eval] Template available, using GPU batch evaluation");
  EXPECT_EQ(printed[3], "[Parallel Eval] Using device: cpu");
  // The closing lines are counted from the end because the scorer prints lines of its own in
  // between, whose number is not fixed here.
  const size_t n = printed.size();
  EXPECT_TRUE(StartsWith(printed[n - 3], "[Parallel Eval] Semaphore wait: "));
  EXPECT_TRUE(StartsWith(printed[n - 2], "[Parallel Eval] Find best: "));
  EXPECT_TRUE(StartsWith(printed[n - 1], "[Parallel Eval] Total function time: "));
  EXPECT_NE(printed[n - 1].find("s (lock_get: "), std::string::npos);
}

// A gate that prints as it is entered and left, as a host context manager may.
class PrintingGate : public BatchGate {
 public:
  // Silent() is not overridden and stays false, so the search may not hold the scorer's lines back
  // until the exit.
  void Enter() override { PrintLine("enter"); }
  bool Exit(std::exception_ptr) override {
    PrintLine("exit");
    return false;
  }
};

// Runs the same search twice with only the gate changed. The semaphore has a single permit, so a
// count of 1 beside a line means that nobody held it when the line was printed, and 0 would mean a
// line got out while the batch was inside.
TEST(CandidateSearch, BatchLinesWaitForTheExitOfASilentGateOnly) {
  const Scene s;
  const TemplateSnapshot tmpl = FixtureTemplate(s.view.template_image);
  BatchSemaphore semaphore(1);
  std::mutex mutex;
  std::vector<std::pair<std::string, int64_t>> printed;  // line, permits free as it came
  SetOutputSinks(
      [&](const std::string& line) {
        // Keeps the vector intact should lines arrive from more than one thread.
        std::lock_guard<std::mutex> lock(mutex);
        printed.emplace_back(line, semaphore.Available());
      },
      nullptr);
  CandidateSearchOptions silent;
  silent.gate_source = [&] { return std::make_shared<SemaphoreGate>(semaphore); };
  const CandidateSearchResult held =
      SearchBestCandidate(FrameContext{9, s.frame, tmpl, s.image}, s.candidates, silent);
  std::vector<std::string> held_lines;
  for (const auto& [line, free] : printed) {
    held_lines.push_back(line);
    EXPECT_EQ(free, 1) << line;  // none printed while the permit was held
  }
  // Only the second run's lines may remain for the comparison. The printing gate never touches the
  // semaphore, so the recorded counts no longer matter.
  printed.clear();
  CandidateSearchOptions printing;
  printing.gate_source = [] { return std::make_shared<PrintingGate>(); };
  const CandidateSearchResult direct =
      SearchBestCandidate(FrameContext{9, s.frame, tmpl, s.image}, s.candidates, printing);
  // The sink captures locals by reference, so it has to go before they do. The ASSERT lines, which
  // can leave the test early, all come after this.
  SetOutputSinks(nullptr, nullptr);

  EXPECT_EQ(held.winner, direct.winner);
  EXPECT_EQ(held.score.value, direct.score.value);
  std::vector<std::string> lines;
  for (const auto& entry : printed) lines.push_back(entry.first);
  // Inside the printing gate the scorer's lines come between its own, as they are printed.
  const auto enter = std::find(lines.begin(), lines.end(), "enter");
  const auto exit = std::find(lines.begin(), lines.end(), "exit");
  ASSERT_TRUE(enter != lines.end() && exit != lines.end());
  ASSERT_LT(enter, exit);
  EXPECT_TRUE(StartsWith(*(exit - 1), "[Batch For Frame] GPU batch call: "));
  EXPECT_TRUE(StartsWith(*(exit + 1), "[Parallel Eval] Semaphore wait: "));
  // Either way the same lines in the same order, timing values aside.
  lines.erase(exit);
  // The later element was erased first on purpose: erasing `enter` first would have invalidated
  // `exit`, while erasing `exit` leaves the earlier iterator usable.
  lines.erase(enter);
  ASSERT_EQ(lines.size(), held_lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // Cuts a line before its timing value, so "GPU batch call: 0.0123" is compared as "GPU batch
    // call". Where ": 0." does not occur, find() gives npos and the whole line is compared.
    const std::string a = lines[i].substr(0, lines[i].find(": 0."));
    const std::string b = held_lines[i].substr(0, held_lines[i].find(": 0."));
    EXPECT_EQ(a, b);
  }
}

// The source sets a flag when it is called, which shows that an empty list ends the search before
// a gate is even fetched. The start line is the only output.
TEST(CandidateSearch, EmptyListTakesNoGate) {
  const Scene s;
  bool fetched = false;
  CandidateSearchOptions options;
  options.gate_source = [&] {
    fetched = true;
    return ProcessBatchGate();
  };
  CapturedLines lines;
  const CandidateSearchResult r = SearchBestCandidate(
      FrameContext{7, s.frame, FixtureTemplate(s.view.template_image), s.image}, {}, options);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.score.value, -1.0);
  EXPECT_FALSE(r.winner);
  EXPECT_FALSE(fetched);
  EXPECT_EQ(lines.lines(),
            std::vector<std::string>{"[Parallel Eval] Starting evaluation for 0 candidates (frame 7)"});
}

TEST(CandidateSearch, SequentialPathAcceptsAValidZero) {
  const Scene s;
  CapturedLines lines;
  // Without template state every valid set scores 0.0 (the single-frame score refuses),
  // and the first valid one wins over nothing.
  const CandidateSearchResult r =
      SearchBestCandidate(FrameContext{4, s.frame, TemplateSnapshot(), s.image},
                          {s.three, s.view.keypoints, s.view.keypoints});
  EXPECT_TRUE(r.success);
  // Index 0 has too few points and is dropped. Indices 1 and 2 both score 0.0, and the later one
  // does not replace the earlier.
  EXPECT_EQ(r.winner, 1u);
  EXPECT_EQ(r.score.value, 0.0);
  EXPECT_EQ(lines.lines()[2], "[Parallel Eval] Template not available, using sequential evaluation");
}

// A gate whose exit throws after giving the permit back.
class ThrowingExit : public BatchGate {
 public:
  void Enter() override { ProcessBatchSemaphore().Acquire(); }
  bool Exit(std::exception_ptr) override {
    // The permit goes back before the throw. Otherwise it would be lost to every later search in
    // the process, and the fallback test would not find 2 permits free.
    ProcessBatchSemaphore().Release(1);
    throw std::runtime_error("exit failed");
  }
};
// Fails before any permit is taken, so there is nothing to give back.
class ThrowingEnter : public BatchGate {
 public:
  void Enter() override { throw std::runtime_error("enter failed"); }
  bool Exit(std::exception_ptr) override { return false; }
};

// A gate that counts its exits; the host's Ctrl-C arrives while it is being entered.
class StopWhileEntering : public BatchGate {
 public:
  int exits = 0;
  // Returns normally with the request pending, so it is the search's own check after entering that
  // has to throw, and the gate has to be left on the way out.
  void Enter() override { StopRequestProbe::Request(); }
  bool Exit(std::exception_ptr) override {
    ++exits;
    return false;
  }
};

TEST(CandidateSearch, StopRequestEndsTheSearchWithTheGateLeft) {
  const Scene s;
  CapturedLines quiet;
  for (bool template_loaded : {true, false}) {
    SCOPED_TRACE(template_loaded);
    StopRequestProbe probe;
    auto gate = std::make_shared<StopWhileEntering>();
    CandidateSearchOptions options;
    options.gate_source = [&] { return gate; };
    const TemplateSnapshot tmpl =
        template_loaded ? FixtureTemplate(s.view.template_image) : TemplateSnapshot();
    // Batched: stopped before the scoring, the gate exited. Sequential (no gate entered):
    // stopped before the first candidate.
    if (!template_loaded) StopRequestProbe::Request();
    EXPECT_THROW(
        SearchBestCandidate(FrameContext{5, s.frame, tmpl, s.image}, s.candidates, options),
        Interrupted);
    // The batched path entered the gate and must leave it exactly once. The sequential path never
    // enters it, so an exit there would be unmatched.
    EXPECT_EQ(gate->exits, template_loaded ? 1 : 0);
  }
}

TEST(CandidateSearch, FallbackTakesTheLowestIndexOfTheBest) {
  const Scene s;
  const TemplateSnapshot tmpl = FixtureTemplate(s.view.template_image);
  std::vector<double> checked;
  {
    CapturedLines quiet;
    for (const Keypoints& k : s.candidates) {
      const CandidateCheck c =
          CheckAndEvaluateKeypoints(FrameContext{3, s.frame, tmpl, s.image}, k);
      // An invalid set counts as 0.0 and so cannot win, which matches the fallback's rule that
      // only valid scores above zero compete.
      checked.push_back(c.is_valid ? c.score.value : 0.0);
    }
  }
  // These three establish the tie at indices 1 and 3 and that no other valid set beats it. Without
  // them, a winner of 1 would say nothing about how ties are settled.
  ASSERT_EQ(checked[1], checked[3]);
  ASSERT_GT(checked[1], checked[0]);
  ASSERT_GT(checked[1], checked[4]);

  // The gate fails once before the batch is scored and once after it. Both must end in the
  // fallback with the same winner.
  for (bool on_enter : {true, false}) {
    SCOPED_TRACE(on_enter);
    std::vector<std::string> tracebacks;
    SetTracebackSink([&](const std::exception_ptr& e) {
      // An exception_ptr gives no access to its text, so it is rethrown here to read what().
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        tracebacks.push_back(x.what());
      }
    });
    // Stays at -1 if the error line is never printed, which the check for 2 below would then
    // report.
    int64_t free_at_error_line = -1;
    CapturedLines lines;
    SetOutputSinks(
        [&](const std::string& line) {
          if (StartsWith(line, "Error in PyTorch")) {
            free_at_error_line = ProcessBatchSemaphore().Available();
          }
        },
        {});
    CandidateSearchOptions options;
    options.gate_source = [&]() -> std::shared_ptr<BatchGate> {
      if (on_enter) return std::make_shared<ThrowingEnter>();
      return std::make_shared<ThrowingExit>();
    };
    // Fixes the pool at min(max(2, 4), 5) = 4 whatever machine runs the test.
    options.processor_count = 2;
    const CandidateSearchResult r =
        SearchBestCandidate(FrameContext{3, s.frame, tmpl, s.image}, s.candidates, options);
    SetTracebackSink({});
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.winner, 1u);
    EXPECT_EQ(r.score.value, checked[1]);
    EXPECT_EQ(free_at_error_line, 2);
    const std::string text = on_enter ? "enter failed" : "exit failed";
    EXPECT_EQ(tracebacks, std::vector<std::string>{text});
  }
}

TEST(CandidateSearch, ShortMetadataLeavesTheRestOut) {
  const Scene s;
  CapturedLines quiet;
  CandidateSearchOptions options;
  // Index 1 scores higher but lies past the limit, so index 0 wins. With a limit of 0 no index may
  // be chosen and the search reports no success, although the sets themselves are fine.
  options.num_choosable = 1;  // only the worse first set may win
  const CandidateSearchResult r =
      SearchBestCandidate(FrameContext{3, s.frame, FixtureTemplate(s.view.template_image), s.image},
                          s.candidates, options);
  EXPECT_EQ(r.winner, 0u);
  options.num_choosable = 0;
  EXPECT_FALSE(
      SearchBestCandidate(FrameContext{3, s.frame, FixtureTemplate(s.view.template_image), s.image},
                          s.candidates, options)
          .success);
}

}  // namespace
}  // namespace mivra
