/*
 * Exercises the corner check and the repair through their public functions, mostly on 32-slot
 * lists in which (0, 0) stands for an undetected point. The helpers build such lists and a loaded
 * template snapshot, and the tests then follow the repair's stages: input that passes,
 * relabelling, rebuilding, and input it must leave alone.
 */
#include "mivra/adjust/corners.h"

#include <gtest/gtest.h>

#include <limits>


namespace mivra {
namespace {

// Holds the standard table, so the check uses the same template here as with an unset snapshot;
// what differs is that a rebuild becomes possible.
TemplateSnapshot Loaded() {
  TemplateSnapshot snapshot;
  snapshot.keypoints_loaded = true;
  snapshot.keypoints = StandardTemplateKeypoints();
  snapshot.image = cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(90));
  return snapshot;
}

// Slots that aren't listed stay undetected. The index is unchecked, so each slot must lie in
// 0..31.
Keypoints List32(std::initializer_list<std::pair<int, Keypoint>> points) {
  Keypoints out(32, Keypoint(0, 0));
  for (const auto& [slot, p] : points) out[slot] = p;
  return out;
}

// The corners go clockwise from top-left, as in kRepairCornerOrder, and base needs at least 30
// entries because slot 29 is written.
Keypoints Corners(Keypoint tl, Keypoint tr, Keypoint br, Keypoint bl, Keypoints base) {
  base[0] = tl;
  base[24] = tr;
  base[29] = br;
  base[5] = bl;
  return base;
}

TEST(ValidateKeypointsCorners, Table) {
  const Keypoints tmpl = StandardTemplateKeypoints();
  Keypoints mirrored = tmpl;
  // Mirroring flips the pitch without making its outline cross itself, so this set is expected to
  // pass.
  for (Keypoint& p : mirrored) p.x = 1050 - p.x;
  Keypoints three(32, Keypoint(0, 0));
  three[8] = {100, 100};
  three[13] = {400, 100};
  three[21] = {700, 300};
  // Four good points plus points on the left and top borders that must not take part.
  Keypoints with_border_points = List32({{9, {165, 140}}, {17, {888, 140}}, {19, {888, 410}},
                                         {11, {165, 410}}, {14, {0, 350}}, {15, {640, 0}}});
  // Each added point has one zero coordinate, so the count stays at three pairs, below the four
  // needed.
  Keypoints three_and_border = three;
  three_and_border[14] = {0, 350};
  three_and_border[15] = {640, 0};
  struct Case {
    const char* name;
    Keypoints frame;
    Keypoints tmpl;
    bool expected;
  };
  // The 20-entry template still has slots 0 and 5 but lacks 24 and 29. The 10-entry frame list
  // passes because its slots 0..9 suffice for the fit, while the corners come from the whole
  // template.
  const Case cases[] = {
      {"template itself", tmpl, tmpl, true},
      {"mirrored", mirrored, tmpl, true},
      {"three points", three, tmpl, false},
      {"border points skipped", with_border_points, tmpl, true},
      {"border points do not count", three_and_border, tmpl, false},
      {"template without corner slots", tmpl, Keypoints(tmpl.begin(), tmpl.begin() + 20), false},
      {"short frame list pairs its own slots", Keypoints(tmpl.begin(), tmpl.begin() + 10), tmpl, true},
      {"swapped top corners",
       Corners({900, 100}, {100, 120}, {950, 600}, {80, 620}, Keypoints(32, Keypoint(0, 0))), tmpl,
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateKeypointsCorners(c.frame, c.tmpl), c.expected) << c.name;
}

TEST(CornerRepair, PassingInputComesBackUnchanged) {
  const Keypoints in = StandardTemplateKeypoints();
  const CornerRepair repair = AdjustKeypointsToPassValidation(in, Loaded());
  EXPECT_EQ(repair.kind, CornerRepairKind::kUnchanged);
  EXPECT_EQ(repair.keypoints, in);
}

TEST(CornerRepair, RelabelsSwappedCorners) {
  // The mean y is 360, so (900, 100) and (100, 120) are the upper pair, and sorting by x swaps
  // their slots.
  const Keypoints in =
      Corners({900, 100}, {100, 120}, {950, 600}, {80, 620}, Keypoints(32, Keypoint(0, 0)));
  const CornerRepair repair = AdjustKeypointsToPassValidation(in, Loaded());
  ASSERT_EQ(repair.kind, CornerRepairKind::kRelabelled);
  EXPECT_EQ(repair.keypoints,
            Corners({100, 120}, {900, 100}, {950, 600}, {80, 620}, Keypoints(32, Keypoint(0, 0))));
  // Slot 0 now holds the point that came from slot 24 and the reverse; the lower two stayed in
  // place.
  EXPECT_EQ(repair.source_slots, (std::array<int, 4>{24, 0, 29, 5}));
  // With the template state unset the standard table serves the checks.
  EXPECT_EQ(AdjustKeypointsToPassValidation(in, TemplateSnapshot()).keypoints, repair.keypoints);
}

TEST(CornerRepair, MeanYTieCountsAsUpper) {
  // y 50, 200, 250, 300: mean 200, the corner at 200 is upper. Top labels swapped.
  const Keypoints in =
      Corners({600, 50}, {100, 200}, {650, 300}, {80, 250}, Keypoints(32, Keypoint(0, 0)));
  // Were the tie counted as lower, the split would be one and three. With no other detected points
  // to rebuild from, the input would then come back unchanged.
  const CornerRepair repair = AdjustKeypointsToPassValidation(in, Loaded());
  ASSERT_EQ(repair.kind, CornerRepairKind::kRelabelled);
  EXPECT_EQ(repair.keypoints[0], Keypoint(100, 200));
  EXPECT_EQ(repair.keypoints[24], Keypoint(600, 50));
}

// Other detected points at slot 8 (55, 170) and slot 22 (499, 125): both scales 0.5.
Keypoints RebuildBase() { return List32({{8, {55, 170}}, {22, {499, 125}}}); }

TEST(CornerRepair, RebuildWhenTheCornersDoNotSplitTwoAndTwo) {
  // One expected result serves both cases, because the rebuild takes its scale from slots 8 and 22
  // and ignores where the old corners lay.
  const Keypoints rebuilt = Corners({2, 2}, {522, 2}, {522, 338}, {2, 338}, RebuildBase());
  struct Case {
    const char* name;
    Keypoints in;
  };
  const Case cases[] = {
      // equal y: all four upper
      {"equal y", Corners({900, 300}, {100, 300}, {950, 300}, {80, 300}, RebuildBase())},
      // three upper, one lower
      {"3 + 1", Corners({900, 100}, {100, 110}, {950, 120}, {80, 620}, RebuildBase())},
  };
  for (const Case& c : cases) {
    // Guards the premise: an input that already passed would come back unchanged and never reach
    // the rebuild.
    ASSERT_FALSE(ValidateKeypointsCorners(c.in, StandardTemplateKeypoints())) << c.name;
    const CornerRepair repair = AdjustKeypointsToPassValidation(c.in, Loaded());
    EXPECT_EQ(repair.kind, CornerRepairKind::kRebuilt) << c.name;
    EXPECT_EQ(repair.keypoints, rebuilt) << c.name;
  }
  // The rebuild needs the template state and two other detected points.
  const Keypoints in = cases[1].in;
  EXPECT_EQ(AdjustKeypointsToPassValidation(in, TemplateSnapshot()).kind, CornerRepairKind::kUnchanged);
  Keypoints one_other = in;
  // Clearing slot 22 leaves slot 8 as the one other detected point, below the minimum of two.
  one_other[22] = {0, 0};
  EXPECT_EQ(AdjustKeypointsToPassValidation(one_other, Loaded()).keypoints, one_other);
}

TEST(CornerRepair, FewerThanFourDetectedCornersLeaveTheInput) {
  const Keypoints base = Corners({900, 100}, {100, 120}, {950, 600}, {80, 620}, RebuildBase());
  Keypoints zero_x = base;
  // An x of 0 makes slot 5 undetected although its y is positive.
  zero_x[5] = {0, 310};
  // Ends at slot 28, so the bottom-right corner is absent. Both inputs are left with three
  // corners, which stops the repair before either variant is tried.
  const Keypoints short_list(base.begin(), base.begin() + 29);
  for (const Keypoints& in : {zero_x, short_list}) {
    const CornerRepair repair = AdjustKeypointsToPassValidation(in, Loaded());
    EXPECT_EQ(repair.kind, CornerRepairKind::kUnchanged);
    EXPECT_EQ(repair.keypoints, in);
  }
}

}  // namespace
}  // namespace mivra
