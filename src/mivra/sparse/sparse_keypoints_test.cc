/*
 * Checks plain scaling, the snapshot conversion and the keypoint search against exact pixel
 * values, with the analysis path run on a drawn pitch. StandardScene draws the template and warps
 * it into a 1280 x 720 frame; the analysis tests use that scene as it is or spoil one part of it,
 * wrap the frame in FrameEdges and call GenerateSparseTemplateKeypoints. The outcomes of that call
 * differ in the printed lines as well as in the points, so CapturedLines is opened before it. The
 * last test compares a shared ground with one projected per frame, serially and on four threads.
 */
#include "mivra/sparse/sparse_keypoints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "mivra/records/pitch.h"
#include "mivra/testing/captured_lines.h"
#include "mivra/util/errors.h"
#include "mivra/util/output.h"

namespace mivra {
namespace {

SourceKeypoints StandardTemplate() { return SourceKeypoints::FromTable(TemplateKeypoints()); }
SourceKeypoints Football() { return SourceKeypoints::FromTable(FootballKeypoints()); }

// The entry (0, 0) stands for a keypoint that was not placed, so this is both the result without a
// dense band and the start value for plain scaling, which writes only the entries it scales.
std::vector<PixelPoint> AllZero(size_t n) { return std::vector<PixelPoint>(n, PixelPoint(0, 0)); }

TEST(ScaleTemplatePlainly, StandardTemplateTo1280x720) {
  std::vector<PixelPoint> scaled = AllZero(32);
  ScaleTemplatePlainly(StandardTemplate(), SparseScaleFactor(1280, 1045),
                       SparseScaleFactor(720, 675), &scaled);
  EXPECT_EQ(scaled[0], PixelPoint(6, 5));       // 5 * 1280 / 1045 = 6.12
  // Keypoint 30 lies at the template extent (1045, 675), so it must land exactly on the frame
  // size.
  EXPECT_EQ(scaled[29], PixelPoint(1280, 720));
  EXPECT_EQ(scaled[13], PixelPoint(646, 5));    // 527 * 1280 / 1045 = 645.51
}

TEST(ScaleTemplatePlainly, HalvesGoToEvenAndAbsentPointsStay) {
  // sx = 3 / 2 = 1.5: x 1 -> 1.5 -> 2, 3 -> 4.5 -> 4, 5 -> 7.5 -> 8.
  const SourceKeypoints source(std::vector<TemplatePoint>{
      {1, 2}, {3, 2}, {5, 2}, {0, 4}, {4, -1}, {-3, -3}, {NAN, 2}});
  // The start value (-9, -9) cannot come out of this scaling, so an entry that still holds it was
  // left alone and not scaled to some other value.
  std::vector<PixelPoint> scaled(7, PixelPoint(-9, -9));
  // sy is 5 / 2 = 2.5, so y 2 becomes 5. The NaN entry fails the test x > 0 and is skipped before
  // any rounding, which is why nothing is thrown here.
  ScaleTemplatePlainly(source, SparseScaleFactor(3, 2), SparseScaleFactor(5, 2), &scaled);
  const std::vector<PixelPoint> expected = {{2, 5}, {4, 5}, {8, 5},  {-9, -9},
                                            {-9, -9}, {-9, -9}, {-9, -9}};
  EXPECT_EQ(scaled, expected);
}

TEST(SparseScaleFactor, ZeroTemplateExtentCountsAsOne) {
  EXPECT_EQ(SparseScaleFactor(1280, 0.0), 1280.0);
  EXPECT_EQ(SparseScaleFactor(1280, 1045.0), 1280.0 / 1045.0);
}

TEST(GenerateSparseTemplateKeypoints, PlainPathWithoutFrameOrTemplate) {
  SparseTemplateState state;
  state.football_keypoints = Football();
  // Template state unset: the football table is the source, the frame does not matter.
  const FrameEdges never = FrameEdges::FromError(
      cv::Size(1280, 720), std::make_exception_ptr(RuntimeError("line detection ran")));
  // Only entries 14, 15, 30 and 31 of the football table give points; the others stay (0, 0).
  // Entry 14 has x 527, and 527 * 1280 / 1045 = 645.51 rounds to 646.
  std::vector<PixelPoint> expected = AllZero(32);
  expected[14] = {646, 302};
  expected[15] = {646, 430};
  expected[30] = {496, 363};
  expected[31] = {790, 363};
  EXPECT_EQ(GenerateSparseTemplateKeypoints(1280, 720, &never, state), expected);
  // Template keypoints set, no frame: the whole template scaled.
  state.template_keypoints = StandardTemplate();
  state.template_image = cv::Mat(680, 1050, CV_8UC3, cv::Scalar::all(90));
  // The null frame alone selects the plain path here, since both the template keypoints and the
  // image are set.
  const std::vector<PixelPoint> plain = GenerateSparseTemplateKeypoints(1280, 720, nullptr, state);
  ASSERT_EQ(plain.size(), 32u);
  EXPECT_EQ(plain[0], PixelPoint(6, 5));
  EXPECT_EQ(plain[29], PixelPoint(1280, 720));
  // Template keypoints set, no image: plain as well.
  state.template_image.reset();
  EXPECT_EQ(GenerateSparseTemplateKeypoints(1280, 720, &never, state), plain);
  // An empty source gives an empty result.
  state.template_keypoints = SourceKeypoints();
  // The result takes its length from the source, not from a fixed 32.
  EXPECT_TRUE(GenerateSparseTemplateKeypoints(1280, 720, nullptr, state).empty());
}

TEST(SparseStateFromSnapshot, UnsetAndLoadedState) {
  TemplateSnapshot snapshot;
  SparseTemplateState state = SparseStateFromSnapshot(snapshot);
  EXPECT_FALSE(state.template_keypoints.has_value());
  EXPECT_FALSE(state.template_image.has_value());
  EXPECT_EQ(state.football_keypoints.size(), 32u);
  EXPECT_EQ(state.football_keypoints[14].x, 527.0);

  snapshot.keypoints_loaded = true;
  for (const auto& p : TemplateKeypoints()) snapshot.keypoints.emplace_back(p.x, p.y);
  // A fraction in one x must clear the integer mark of that entry alone; entry 13 keeps its whole
  // 527 and is checked beside it below.
  snapshot.keypoints[24].x = 1045.5;
  snapshot.image = cv::Mat(680, 1050, CV_8UC3, cv::Scalar::all(90));
  // A zero extent is carried into the state unchanged and is only replaced by 1 inside
  // SparseScaleFactor, which gives 1280 / 1 at the end of this test.
  snapshot.max_x = 0;
  state = SparseStateFromSnapshot(snapshot);
  ASSERT_TRUE(state.template_keypoints.has_value());
  EXPECT_EQ(state.template_keypoints->size(), 32u);
  EXPECT_TRUE((*state.template_keypoints)[13].x_is_int);
  EXPECT_FALSE((*state.template_keypoints)[24].x_is_int);
  ASSERT_TRUE(state.template_image.has_value());
  EXPECT_EQ(state.template_image->image().cols, 1050);
  EXPECT_EQ(SparseScaleFactor(1280, state.template_max_x), 1280.0);
}

TEST(GenerateBasicSparseTemplateKeypoints, ScalesTheFootballTable) {
  std::vector<PixelPoint> expected = AllZero(32);
  expected[14] = {646, 302};
  expected[15] = {646, 430};
  expected[30] = {496, 363};
  expected[31] = {790, 363};
  EXPECT_EQ(GenerateBasicSparseTemplateKeypoints(1280, 720, Football()), expected);

  // At 1045 x 675 both factors are exactly 1, so the table must come back unchanged.
  std::vector<PixelPoint> same = AllZero(32);
  for (int i : {14, 15, 30, 31}) same[i] = {FootballKeypoints()[i].x, FootballKeypoints()[i].y};
  EXPECT_EQ(GenerateBasicSparseTemplateKeypoints(1045, 675, Football()), same);

  const auto zero_width = GenerateBasicSparseTemplateKeypoints(0, 720, Football());
  for (const auto& p : zero_width) EXPECT_EQ(p.x, 0);
  // A negative width is not refused: the factor turns negative and 645.51 becomes -645.51, rounded
  // to -646.
  const auto negative = GenerateBasicSparseTemplateKeypoints(-1280, 720, Football());
  EXPECT_EQ(negative[14], PixelPoint(-646, 302));
}

TEST(GenerateBasicSparseTemplateKeypoints, ScalesNegativePointsAndNeedsThirtyTwo) {
  // Negative coordinates separate this variant from ScaleTemplatePlainly, which would skip them.
  // Both factors are 2 here (2090 / 1045 and 1350 / 675), so (-10, 20) becomes (-20, 40).
  std::vector<TemplatePoint> table(32, TemplatePoint{-10, 20});
  const auto scaled = GenerateBasicSparseTemplateKeypoints(2090, 1350, SourceKeypoints(table));
  EXPECT_EQ(scaled[0], PixelPoint(-20, 40));
  // One entry fewer than the 32 that are read, so the access to index 31 must throw.
  table.resize(31);
  try {
    GenerateBasicSparseTemplateKeypoints(1280, 720, SourceKeypoints(table));
    FAIL() << "short table accepted";
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "list index out of range");
  }
}

// ---------------------------------------------------------------------------------------
// The analysis path on a synthetic pitch: the template drawn from its keypoints, and a frame
// that is the template warped to 1280 x 720 on a dark background.

cv::Mat DrawTemplate() {
  // The image is 5 pixels larger each way than the extent 1045 x 675, so the outermost lines still
  // fit inside it.
  cv::Mat image(680, 1050, CV_8UC3, cv::Scalar::all(90));
  // The pairs are keypoint numbers counted from 1, so the drawing loop subtracts 1 to index the
  // table; {14, 17} joins entries 13 and 16.
  const int segments[][2] = {{1, 6},   {25, 30}, {1, 25},  {6, 30},  {14, 17}, {2, 10},
                             {10, 13}, {5, 13},  {3, 7},   {7, 8},   {4, 8},   {18, 26},
                             {18, 21}, {21, 29}, {23, 27}, {23, 24}, {24, 28}};
  const PitchTable& kp = TemplateKeypoints();
  for (const auto& s : segments) {
    cv::line(image, kp[s[0] - 1], kp[s[1] - 1], cv::Scalar::all(255), 3);
  }
  cv::circle(image, {527, 340}, 90, cv::Scalar::all(255), 3);
  return image;
}

// The template state and the frame are separate members so that a test can spoil one and leave the
// other intact.
struct Scene {
  SparseTemplateState state;
  cv::Mat frame;
};

Scene StandardScene() {
  Scene scene;
  scene.state.template_keypoints = StandardTemplate();
  scene.state.template_image = DrawTemplate();
  scene.state.football_keypoints = Football();
  // The frame shows the template on grass (grey 90 is bright enough for the ground cut),
  // scaled the way the analysis scales it, inset so that the lines are not at the border.
  cv::Mat warp = (cv::Mat_<double>(3, 3) << 1100.0 / 1050, 0, 90, 0, 560.0 / 680, 80, 0, 0, 1);
  // The matrix maps x to x * 1100 / 1050 + 90 and y to y * 560 / 680 + 80, so the template fills
  // columns 90 to 1190 and rows 80 to 640. Pixels outside it take the default border value, black,
  // and form the dark background.
  cv::warpPerspective(scene.state.template_image->image(), scene.frame, warp, cv::Size(1280, 720));
  return scene;
}

std::vector<PixelPoint> Plain1280x720() {
  std::vector<PixelPoint> plain = AllZero(32);
  ScaleTemplatePlainly(StandardTemplate(), 1280.0 / 1045, 720.0 / 675, &plain);
  return plain;
}

TEST(GenerateSparseTemplateKeypoints, PlacesFourKeypointsFromTheDensestBand) {
  Scene scene = StandardScene();
  CapturedLines printed;
  // The edges are built from the finished frame; a change to the frame belongs before this line.
  const FrameEdges edges = FrameEdges::FromFrame(scene.frame);
  const auto result = GenerateSparseTemplateKeypoints(1280, 720, &edges, scene.state);
  // Silence shows that neither the missing band nor the fallback was reached, as each of those
  // prints a line.
  EXPECT_TRUE(printed.lines().empty());
  ASSERT_EQ(result.size(), 32u);
  for (size_t i = 0; i < result.size(); ++i) {
    // Indexes are one below the keypoint numbers, so 14, 18, 25 and 26 are entries 13, 17, 24 and
    // 25.
    const bool placed = i == 13 || i == 17 || i == 24 || i == 25;
    EXPECT_EQ(result[i] != PixelPoint(0, 0), placed) << i;
  }
}

TEST(GenerateSparseTemplateKeypoints, NoDenseLine) {
  Scene scene = StandardScene();
  scene.frame.setTo(cv::Scalar::all(90));  // no edges at all
  CapturedLines printed;
  const FrameEdges edges = FrameEdges::FromFrame(scene.frame);
  // A frame without a band is a normal outcome, not a failure: the result is all zeros and not the
  // plainly scaled template.
  EXPECT_EQ(GenerateSparseTemplateKeypoints(1280, 720, &edges, scene.state), AllZero(32));
  EXPECT_EQ(printed.lines(), std::vector<std::string>{"No dense line found"});
}

TEST(GenerateSparseTemplateKeypoints, FailedAnalysisFallsBackToPlainScaling) {
  const std::string prefix = "Line density analysis failed: ";
  const std::string suffix = ", using simple scaling";
  struct Case {
    const char* what;
    // Changes a fresh scene before the edges are taken from it, so no case sees the damage of
    // another.
    std::function<void(Scene*)> spoil;
    std::string text;  // empty: only the frame of the line is checked
  } cases[] = {
      {"equal y of keypoints 14 and 18",
       [](Scene* s) {
         std::vector<TemplatePoint> points;
         for (const auto& p : TemplateKeypoints()) points.push_back({double(p.x), double(p.y)});
         // Entries 13 and 17 are keypoints 14 and 18; with the same y their difference is 0, and
         // the analysis divides by it.
         points[17].y = points[13].y;
         s->state.template_keypoints = SourceKeypoints(points);
       },
       "float division by zero"},
      {"template too short for the corner check",
       [](Scene* s) {
         std::vector<TemplatePoint> points;
         // Entries 0 to 28 remain, so index 29, keypoint 30, is missing.
         for (int i = 0; i < 29; ++i) {
           points.push_back({double(TemplateKeypoints()[i].x), double(TemplateKeypoints()[i].y)});
         }
         s->state.template_keypoints = SourceKeypoints(points);
       },
       "list index out of range"},
      {"frame of the wrong depth", [](Scene* s) { s->frame.convertTo(s->frame, CV_64F); }, ""},
      {"grey frame", [](Scene* s) { cv::cvtColor(s->frame, s->frame, cv::COLOR_BGR2GRAY); }, ""},
      {"frame of another size", [](Scene* s) { cv::resize(s->frame, s->frame, {640, 360}); }, ""},
  };
  for (const auto& c : cases) {
    Scene scene = StandardScene();
    c.spoil(&scene);
    CapturedLines printed;
    // A spoiled frame must not throw here, outside the fallback; its error has to appear inside
    // the call below, where it is caught and printed.
    const FrameEdges edges = FrameEdges::FromFrame(scene.frame);
    const auto result = GenerateSparseTemplateKeypoints(1280, 720, &edges, scene.state);
    // The fallback scales the spoiled template, not the standard one, so the expected size follows
    // it: 29 entries in the short case.
    std::vector<PixelPoint> expected = AllZero(scene.state.template_keypoints->size());
    ScaleTemplatePlainly(*scene.state.template_keypoints, 1280.0 / 1045, 720.0 / 675, &expected);
    EXPECT_EQ(result, expected) << c.what;
    ASSERT_EQ(printed.lines().size(), 1u) << c.what;
    const std::string& line = printed.lines()[0];
    if (!c.text.empty()) {
      EXPECT_EQ(line, prefix + c.text + suffix) << c.what;
    } else {
      // With start position 0, rfind can match only at the beginning, so a result of 0 means the
      // line starts with the prefix.
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
    }
  }
  // The standard template after a failure: all 32 points scaled.
  Scene scene = StandardScene();
  scene.frame.convertTo(scene.frame, CV_64F);
  CapturedLines printed;
  const FrameEdges edges = FrameEdges::FromFrame(scene.frame);
  EXPECT_EQ(GenerateSparseTemplateKeypoints(1280, 720, &edges, scene.state), Plain1280x720());
}

// Sizes the frame does not have end at the ground cut, as the plain sequence does (fit,
// warp, masks, then the cut refuses a mask of another size), without the warp to that size:
// 2^31 - 1 rows would be gigabytes and minutes of work for the same line.
TEST(GenerateSparseTemplateKeypoints, SizesTheFrameDoesNotHaveFailAtTheCut) {
  Scene scene = StandardScene();
  const FrameEdges edges = FrameEdges::FromFrame(scene.frame);
  std::string cut_error;
  try {
    // A mask one column wider than the frame provokes the refusal directly, which yields the
    // message text to compare with instead of a copy written into the test.
    PredictedLines(edges, cv::Mat::zeros(720, 1281, CV_8U));
  } catch (const cv::Exception& e) {
    cut_error = e.what();
  }
  // Without a caught message the expected line below would have an empty text and the comparison
  // would lose its meaning.
  ASSERT_FALSE(cut_error.empty());
  const std::vector<std::string> expected = {"Line density analysis failed: " + cut_error +
                                             ", using simple scaling"};
  // One message is expected for all sizes: one column too wide, a negative width, and extreme
  // values on either axis or both.
  for (const auto& [width, height] : std::vector<std::pair<int64_t, int64_t>>{
           {1281, 720}, {-1280, 720}, {1, 2147483647}, {2147483647, 1}, {2147483647, 2147483647}}) {
    CapturedLines printed;
    const auto result = GenerateSparseTemplateKeypoints(width, height, &edges, scene.state);
    EXPECT_EQ(printed.lines(), expected) << width << " x " << height;
    // Only the length is checked, since the scaled values differ with each size.
    EXPECT_EQ(result.size(), 32u);
  }
}

// The ground a call's frames share (projected by the first frame of a size) against a ground
// projected for every frame: frames of two sizes, with and without a dense band, a frame the
// detector refuses and a template whose projection fails, each frame's result and printed
// lines the same; and on several threads at once, the same results.
TEST(GenerateSparseTemplateKeypoints, SharedGroundSameAsProjectingEveryFrame) {
  const Scene scene = StandardScene();
  struct Frame {
    cv::Mat image;
    int64_t width, height;
  };
  std::vector<Frame> frames;
  // Moves the picture 37 pixels left and 61 down, giving a frame of the same size whose lines lie
  // elsewhere.
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, -37, 0, 1, 61);
  cv::Mat shifted, small, grey;
  cv::warpAffine(scene.frame, shifted, shift, scene.frame.size());
  cv::resize(scene.frame, small, {960, 540});
  cv::cvtColor(scene.frame, grey, cv::COLOR_BGR2GRAY);
  for (const cv::Mat& image : {scene.frame, shifted, small, cv::Mat(scene.frame.size(), CV_8UC3,
                                                                    cv::Scalar::all(90)), grey}) {
    frames.push_back({image, image.cols, image.rows});
  }
  // Repeated sizes, and here repeated images, make later frames take a ground that is already in
  // the cache.
  frames.push_back({scene.frame, 1280, 720});
  frames.push_back({small, 960, 540});
  frames.push_back({scene.frame, 1281, 720});  // a size the frame does not have

  std::vector<TemplatePoint> short_points;
  for (int i = 0; i < 29; ++i) {
    short_points.push_back({double(TemplateKeypoints()[i].x), double(TemplateKeypoints()[i].y)});
  }
  for (const bool failing_template : {false, true}) {
    // This copy has no ground cache, so every frame projects its own ground and its results serve
    // as the reference.
    SparseTemplateState each = scene.state;
    if (failing_template) each.template_keypoints = SourceKeypoints(short_points);
    SparseTemplateState shared = each;
    // A cache belongs to one template, so each pass of the loop needs its own.
    shared.ground_cache = NewSparseGroundCache();
    std::vector<std::vector<PixelPoint>> expected;
    std::vector<std::vector<std::string>> expected_lines;
    for (const Frame& f : frames) {
      CapturedLines printed;
      const FrameEdges edges = FrameEdges::FromFrame(f.image);
      expected.push_back(GenerateSparseTemplateKeypoints(f.width, f.height, &edges, each));
      expected_lines.push_back(printed.lines());
    }
    // Each frame's ground projected by the first frame of its size.
    shared.ground_cache = NewSparseGroundCache();
    for (size_t i = 0; i < frames.size(); ++i) {
      CapturedLines printed;
      const FrameEdges edges = FrameEdges::FromFrame(frames[i].image);
      EXPECT_EQ(
          GenerateSparseTemplateKeypoints(frames[i].width, frames[i].height, &edges, shared),
          expected[i])
          << i;
      EXPECT_EQ(printed.lines(), expected_lines[i]) << i;
    }
    // With the failing template, frames 0, 1 and 3 all fall back to the same scaling of the same
    // size and are equal, so the difference is only required of the working template.
    if (!failing_template) {
      EXPECT_NE(expected[0], expected[3]);  // a band found, and none
      EXPECT_NE(expected[0], expected[1]);
    }

    // Starts empty again, so that the threads compete for the first projection of each size.
    shared.ground_cache = NewSparseGroundCache();
    // The outer vector gets its full size before any thread starts and thread t appends only to
    // got[t], so the results need no lock.
    std::vector<std::vector<std::vector<PixelPoint>>> got(4);
    {
      // Printed lines from several threads may mix, so they are captured but not compared. The
      // capture is declared before the threads and outlives them, because they are joined inside
      // this block.
      CapturedLines quiet;
      std::vector<std::thread> threads;
      for (size_t t = 0; t < got.size(); ++t) {
        // The index is captured by value, since the loop changes t while the thread runs.
        threads.emplace_back([&, t] {
          for (size_t k = 0; k < frames.size(); ++k) {
            // Each thread starts at a different frame: threads 0, 1 and 3 begin with 1280 x 720
            // frames and meet at the same ground, while thread 2 begins with 960 x 540.
            const Frame& f = frames[(k + t) % frames.size()];
            const FrameEdges edges = FrameEdges::FromFrame(f.image);
            got[t].push_back(GenerateSparseTemplateKeypoints(f.width, f.height, &edges, shared));
          }
        });
      }
      for (std::thread& t : threads) t.join();
    }
    for (size_t t = 0; t < got.size(); ++t) {
      for (size_t k = 0; k < frames.size(); ++k) {
        // Undoes the rotation: with 8 frames, the result 6 of thread 3 belongs to frame (6 + 3) %
        // 8 = 1.
        EXPECT_EQ(got[t][k], expected[(k + t) % frames.size()]) << t << " " << k;
      }
    }
  }
}

}  // namespace
}  // namespace mivra
